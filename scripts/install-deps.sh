#!/usr/bin/env bash
# Installs every Debian package the project needs to build, test and run the
# demo.  Installs only what is missing, so it is cheap to run again.
set -euo pipefail

packages=(
  build-essential cmake pkg-config file python3
  libgtest-dev libgmock-dev googletest libbenchmark-dev
  libportaudio2 portaudio19-dev
  jackd2 libjack-jackd2-dev libasound2-plugins
  libsndfile1-dev libcli11-dev nlohmann-json3-dev help2man
  g++-aarch64-linux-gnu qemu-user
  valgrind clang-format doxygen
  clang-14 libclang-rt-14-dev
  python3 python3-numpy python3-pytest
)

missing=()
for package in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed" ||
    missing+=("$package")
done
if ((${#missing[@]} == 0)); then
  exit 0
fi

sudo=""
if [[ $(id -u) -ne 0 ]]; then sudo="sudo"; fi
echo "Installing: ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
# jackd2 asks whether to enable realtime scheduling; the answer is no.
echo "jackd2 jackd/tweak_rt_limits boolean false" | $sudo debconf-set-selections
$sudo apt-get update
$sudo apt-get install -y --no-install-recommends "${missing[@]}"
