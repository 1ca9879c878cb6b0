#!/usr/bin/env bash
# Installs the build into a temporary prefix and builds a tiny C program
# against it twice, once with pkg-config and once with find_package(txaudio);
# each must link and run.  Usage: install_test.sh BUILD_DIR C_COMPILER "C_FLAGS"
set -euo pipefail
build=$1 cc=$2 cflags=${3:-}
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d "${TMPDIR:-/tmp}/txaudio-install.XXXXXX")
trap 'rm -rf "$work"' EXIT
prefix=$work/prefix

echo "== cmake --install into $prefix"
cmake --install "$build" --prefix "$prefix" >"$work/install.log"
libdir=$(dirname "$(find "$prefix" -name libtxaudio.so -print -quit)")
test -e "$libdir/libtxaudio.so"
test -L "$libdir/libportaudio.so" && test -e "$libdir/libportaudio.so"
test -x "$prefix/bin/txaudio"
if find "$prefix" -name 'libportaudio*' ! -name libportaudio.so | grep -q .; then
  echo "a stand-in PortAudio was installed" >&2; exit 1
fi

echo "== pkg-config"
export PKG_CONFIG_PATH=$libdir/pkgconfig
# shellcheck disable=SC2046,SC2086
"$cc" $cflags "$here/consumer/consumer.c" -o "$work/by-pkg-config" \
  $(pkg-config --cflags --libs txaudio)
LD_LIBRARY_PATH=$libdir "$work/by-pkg-config"

echo "== find_package(txaudio)"
cmake -S "$here/consumer" -B "$work/consumer" -DCMAKE_PREFIX_PATH="$prefix" \
  -DCMAKE_C_COMPILER="$cc" -DCMAKE_C_FLAGS="$cflags" >"$work/configure.log"
cmake --build "$work/consumer" >"$work/build.log"
"$work/consumer/consumer"

echo "== a stale libportaudio.so link is replaced, a file is kept"
link=$libdir/libportaudio.so
wanted=$(readlink -f "$link")
: >"$work/other.so"
for stale in "$work/gone.so" "$work/other.so"; do
  rm "$link" && ln -s "$stale" "$link"
  cmake --install "$build" --prefix "$prefix" >"$work/reinstall.log"
  grep -q "Replacing .*: $link -> $stale, now -> " "$work/reinstall.log"
  test "$(readlink -f "$link")" = "$wanted"
done
cmake --install "$build" --prefix "$prefix" >"$work/reinstall.log"
grep -q "Up-to-date: $link" "$work/reinstall.log"
rm "$link" && cp "$wanted" "$link"
cmake --install "$build" --prefix "$prefix" >"$work/reinstall.log" 2>&1
grep -q "Keeping $link" "$work/reinstall.log"
test -f "$link" && test ! -L "$link"
