#!/usr/bin/env bash
# Installs the build into a temporary prefix and checks that Debian's python3
# imports the installed package from there and that the package finds the
# installed libtxaudio.so by itself.  Usage: install_test.sh BUILD_DIR PYTHON
set -euo pipefail
build=$1 python=$2
work=$(mktemp -d "${TMPDIR:-/tmp}/txaudio-python-install.XXXXXX")
trap 'rm -rf "$work"' EXIT
prefix=$work/prefix

cmake --install "$build" --prefix "$prefix" >"$work/install.log"
installed=$(find "$prefix" -path '*/dist-packages/txaudio/_installed.py' -print -quit)
[[ -n $installed ]] || { echo "the package was not installed" >&2; cat "$work/install.log" >&2; exit 1; }
packages=${installed%/txaudio/_installed.py}
library=$(find "$prefix" -name libtxaudio.so -print -quit)

cd "$work"  # away from the sources, whose package must not be the one imported
PYTHONPATH=$packages "$python" - "$prefix" "$library" <<'PY'
import os, sys
import txaudio
from txaudio import _native
prefix, library = sys.argv[1:]
assert txaudio.__file__.startswith(prefix), txaudio.__file__
assert _native.candidates()[0] == library, (_native.candidates(), library)
assert _native.load().path == library
print("installed package:", os.path.dirname(txaudio.__file__), "finds", library)
PY
PYTHONPATH=$packages "$python" -m txaudio --version
