#!/usr/bin/env bash
# Runs a command inside a private JACK session: a JACK server with the dummy
# driver (no realtime, synchronous, 512-frame periods) and the virtual card on
# it, both stopped by process id when the command ends, fails or is killed.
# Exits with the command's status.
#
#   virtual-card.sh [options] -- command [args...]
#     --rate HZ          server sample rate (48000)
#     --channels N       capture and playback ports (8); --captures/--playbacks
#                        set them apart
#     --mode MODE        signal or loopback (signal)
#     --name NAME        device name ("USB VODevar 8x8"); PortAudio finds a
#                        device's ports by a pattern made from the name, so
#                        keep regular-expression characters out of it
#     --no-card          the server alone
#     --bin DIR          where virtual-card and portaudio-devices are built
#     --timeout SECONDS  the command's limit (120)
#
# A user's sessions take turns: JACK names a client's notification socket after
# the client and the user alone (/dev/shm/jack_<client>_<uid>_0), not after the
# server, so two sessions opening clients of the same name at once (every
# PortAudio program's client is "PortAudio", and every card has the same name)
# break each other's opens.  A session waits up to 10 minutes for the one
# before it.
#
# The command sees JACK_DEFAULT_SERVER (the private server), JACK_NO_START_SERVER
# and TXAUDIO_CARD_LOG (the card's playback log file; see playback_log.h).
set -euo pipefail

rate=48000 captures=8 playbacks=8 mode=signal name="USB VODevar 8x8" card=1 limit=120
bin="$(cd "$(dirname "$0")/../.." && pwd)/build/native/tools/virtual-card"
while (($#)); do
  case $1 in
    --rate) rate=$2; shift 2 ;;
    --channels) captures=$2; playbacks=$2; shift 2 ;;
    --captures) captures=$2; shift 2 ;;
    --playbacks) playbacks=$2; shift 2 ;;
    --mode) mode=$2; shift 2 ;;
    --name) name=$2; shift 2 ;;
    --no-card) card=0; shift ;;
    --bin) bin=$2; shift 2 ;;
    --timeout) limit=$2; shift 2 ;;
    --) shift; break ;;
    *) echo "virtual-card.sh: unknown option $1" >&2; exit 2 ;;
  esac
done
if (($# == 0)); then echo "virtual-card.sh: no command given" >&2; exit 2; fi
for tool in virtual-card portaudio-devices; do
  [[ -x $bin/$tool ]] || { echo "virtual-card.sh: $bin/$tool not built" >&2; exit 2; }
done

lock_file=/dev/shm/txaudio-virtual-card-$(id -u).lock
exec {lock_fd}>>"$lock_file"
if ! flock -n "$lock_fd"; then
  echo "virtual-card.sh: waiting for the other virtual-card session to end" >&2
  flock -w 600 "$lock_fd" || { echo "virtual-card.sh: gave up waiting for $lock_file" >&2; exit 2; }
fi

session=$(mktemp -d "${TMPDIR:-/tmp}/txaudio-jack.XXXXXX")
export JACK_DEFAULT_SERVER="txaudio-$$-${session##*.}"
export JACK_NO_START_SERVER=1
export TXAUDIO_CARD_LOG="$session/playback.log"

server_pid="" card_pid="" command_pid=""

# Sends TERM, waits up to 5 s, then KILL.
stop() {
  local pid=$1
  [[ -n $pid ]] && kill -0 "$pid" 2>/dev/null || return 0
  kill -TERM "$pid" 2>/dev/null || true
  for _ in $(seq 50); do
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
  done
  kill -KILL "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
}

cleanup() {
  stop "$command_pid"
  stop "$card_pid"
  stop "$server_pid"
  rm -rf "$session"
}
trap cleanup EXIT
trap 'exit 143' TERM
trap 'exit 130' INT

# The server's and the card's logs, on stderr: where a failed session's cause
# shows.
show_logs() {
  echo "virtual-card.sh: the server's log:" >&2
  cat "$session/jackd.log" >&2
  if [[ -f $session/card.log ]]; then
    echo "virtual-card.sh: the card's log:" >&2
    cat "$session/card.log" >&2
  fi
}

# Waits up to 10 s for PortAudio to list a device line matching $1, while
# the processes $2... live.
wait_for_device() {
  local pattern=$1 deadline=$((SECONDS + 10))
  shift
  while ((SECONDS < deadline)); do
    if "$bin/portaudio-devices" 2>/dev/null | grep -qE "$pattern"; then return 0; fi
    for pid; do kill -0 "$pid" 2>/dev/null || break 2; done
    sleep 0.1
  done
  echo "virtual-card.sh: PortAudio does not list $pattern" >&2
  show_logs
  return 1
}

# The processes started here do not inherit the lock, so a straggler cannot hold
# it after the session.
jackd --no-realtime -n "$JACK_DEFAULT_SERVER" -S -d dummy -r "$rate" -p 512 \
  >"$session/jackd.log" 2>&1 {lock_fd}>&- &
server_pid=$!
wait_for_device $'^[0-9]+\tsystem\t' "$server_pid"

if ((card)); then
  "$bin/virtual-card" --name "$name" --captures "$captures" --playbacks "$playbacks" \
    --mode "$mode" --log "$TXAUDIO_CARD_LOG" >"$session/card.log" 2>&1 {lock_fd}>&- &
  card_pid=$!
  wait_for_device "^[0-9]+"$'\t'"$(printf '%s' "$name" | sed 's/[][\.*^$+?(){}|]/\\&/g')"$'\t'"$captures"$'\t'"$playbacks"$'\t' \
    "$server_pid" "$card_pid"
fi

timeout -k 5 "$limit" "$@" {lock_fd}>&- &
command_pid=$!
status=0
wait "$command_pid" || status=$?
command_pid=""
if ((status != 0)); then
  echo "virtual-card.sh: the command failed ($status)" >&2
  show_logs
fi
exit "$status"
