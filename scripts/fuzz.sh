#!/usr/bin/env bash
# Builds the call-sequence fuzzer (preset `fuzz`: clang, ASan + UBSan, the
# library instrumented for coverage) and runs it for a bounded time, starting
# from the committed seed corpus.  New inputs go to a scratch directory, so
# the committed corpus stays as it is; a crash is kept there and fails the
# script.
#   scripts/fuzz.sh [seconds]     (default 60, or $FUZZ_SECONDS)
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=${1:-${FUZZ_SECONDS:-60}}
cmake --preset fuzz >/dev/null
cmake --build --preset fuzz -j "$(nproc)"

work=$(mktemp -d /tmp/txaudio-fuzz.XXXXXX)
mkdir "$work/corpus"
cp fuzz/corpus/* "$work/corpus/"
log="$work/fuzz.log"
status=0
# Absolute path: the library finds the stand-in PortAudio beside the file
# that holds it, here the fuzzer executable.
"$PWD/build/fuzz/lib/call_sequence_fuzzer" -max_total_time="$seconds" -max_len=512 \
  -print_final_stats=1 -artifact_prefix="$work/" "$work/corpus" >"$log" 2>&1 || status=$?

grep -E '^#[0-9]+[[:space:]]+INITED' "$log" | tail -1 || true
grep -E '^#[0-9]+[[:space:]]+(DONE|pulse|NEW|REDUCE)' "$log" | tail -1 || true
grep -E '^stat::(number_of_executed_units|average_exec_per_sec|peak_rss_mb)' "$log" || true
if ((status != 0)); then
  tail -n 60 "$log"
  echo "fuzz: FAILED (exit $status); inputs and log kept in $work"
  exit "$status"
fi
echo "fuzz: no crash, no sanitizer report in ${seconds} s"
rm -rf "$work"
