#!/usr/bin/env bash
# The project's test command: installs what is missing, builds the header's
# reference documentation, then builds and runs every test suite (native,
# AddressSanitizer + UBSan, ThreadSanitizer, and the others the project has).
# Fails when any test fails or any exported name is undocumented.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh

jobs=$(nproc)
echo "==== docs ===="
# The header's reference; fails on any undocumented exported name.
cmake --preset native >/dev/null
cmake --build --preset native --target docs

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
