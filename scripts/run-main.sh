#!/usr/bin/env bash
# The main job: installs what is missing and builds the library.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
cmake --preset native >/dev/null
cmake --build --preset native -j "$(nproc)"
echo "Built: $(pwd)/build/native/lib/libtxaudio.so"
