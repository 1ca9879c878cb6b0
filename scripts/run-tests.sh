#!/usr/bin/env bash
# The project's test command: installs what is missing, then builds and runs
# every test suite (native, AddressSanitizer + UBSan, ThreadSanitizer, and
# the others the project has).  Fails when any test fails.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh

jobs=$(nproc)
for preset in native asan tsan; do
  echo "==== $preset ===="
  cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset" -j "$jobs"
  ctest --preset "$preset" -j "$jobs"
done

echo "==== fuzz ===="
scripts/fuzz.sh 60

echo "==== native soak ===="
ctest --test-dir build/native -L soak --output-on-failure --no-tests=error

echo "==== arm64 ===="
scripts/test-arm64.sh
