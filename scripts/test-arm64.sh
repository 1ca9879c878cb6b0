#!/usr/bin/env bash
# Cross-builds the library and its tests for 64-bit ARM (preset arm64) and
# runs the tests under qemu-aarch64.  Tests that need a live audio server
# (label jack) or run long (label soak) are left out by the preset.  Fails
# when the build or any test fails, or when the library is not an ARM64 file.
set -euo pipefail
cd "$(dirname "$0")/.."

for tool in aarch64-linux-gnu-g++ qemu-aarch64 file; do
  if ! command -v "$tool" >/dev/null; then
    echo "$tool is missing: run scripts/install-deps.sh" >&2
    exit 1
  fi
done

start=$SECONDS
jobs=$(nproc)
cmake --preset arm64 >/dev/null
cmake --build --preset arm64 -j "$jobs"

library=build/arm64/lib/libtxaudio.so
description=$(file -L "$library")
echo "$description"
if [[ $description != *"ARM aarch64"* ]]; then
  echo "$library is not built for ARM aarch64" >&2
  exit 1
fi

ctest --preset arm64 -j "$jobs"
echo "arm64: configured, built and tested in $((SECONDS - start)) s"
