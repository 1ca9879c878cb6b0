#!/usr/bin/env bash
# Runs the docs target's Doxygen configuration over copies of the public
# header: the header as it is must pass, and a copy with one undocumented
# name of each kind must fail and name it.  Guards the configuration: a
# setting such as EXTRACT_ALL would silently document every name.
# Usage: undocumented_name_test.sh DOXYGEN DOXYFILE HEADER
set -euo pipefail
doxygen=$1 doxyfile=$2 header=$3
work=$(mktemp -d "${TMPDIR:-/tmp}/txaudio-docs.XXXXXX")
trap 'rm -rf "$work"' EXIT

# Runs Doxygen on $work/txaudio.h; its messages land in $work/log.
run_doxygen() {
  { cat "$doxyfile"
    echo "INPUT = $work/txaudio.h"
    echo "OUTPUT_DIRECTORY = $work/out"; } | "$doxygen" - >"$work/log" 2>&1
}

cp "$header" "$work/txaudio.h"
if ! run_doxygen; then
  echo "the header itself fails:" >&2; cat "$work/log" >&2; exit 1
fi

# name | sed expression that adds it without a comment.  Not enum values:
# Doxygen does not warn about those (they are constants, not symbols).
cases=(
  "UndocumentedCall|/^\/\* ---- Exported state/i TXAUDIO_API int32_t UndocumentedCall(void);"
  "undocumentedState|/^\/\* ---- Exported state/i TXAUDIO_API extern int32_t undocumentedState;"
  "undocumentedField|/^  int32_t length;/a \  int32_t undocumentedField;"
)
failed=0
for entry in "${cases[@]}"; do
  name=${entry%%|*} edit=${entry#*|}
  sed -e "$edit" "$header" >"$work/txaudio.h"
  grep -q "$name" "$work/txaudio.h" || { echo "$name: the edit did not apply" >&2; exit 1; }
  if run_doxygen; then
    echo "FAIL: undocumented $name passed" >&2; failed=1
  elif ! grep -q "$name.*not documented" "$work/log"; then
    echo "FAIL: undocumented $name failed without naming it:" >&2; cat "$work/log" >&2; failed=1
  else
    echo "ok: undocumented $name fails"
  fi
done
exit $failed
