#!/usr/bin/env bash
# Runs a command inside a private JACK session: a JACK server with the dummy
# driver (synchronous, 512-frame periods) and the virtual card on it, both
# stopped by process id when the command ends, fails or is killed.  Exits with
# the command's status.
#
#   virtual-card.sh [options] -- command [args...]
#   virtual-card.sh [options] --interactive   a shell with the card up; the
#                                             session ends when the shell does
#   virtual-card.sh start NAME [options]      the session in the background,
#   virtual-card.sh exec NAME -- command...   a command inside it,
#   virtual-card.sh stop NAME                 and its end
#
#     --rate HZ          server sample rate (48000)
#     --channels N       capture and playback ports (8); --captures/--playbacks
#                        set them apart
#     --mode MODE        signal or loopback (signal)
#     --name NAME        device name ("USB VODevar 8x8"); PortAudio finds a
#                        device's ports by a pattern made from the name, so
#                        keep regular-expression characters out of it
#     --no-card          the server alone
#     --host-api API     jack or alsa (jack): with alsa the card is also an
#                        ALSA PCM named "NAME (ALSA)", made by the ALSA JACK
#                        plugin (libasound2-plugins) on the card's ports, which
#                        PortAudio lists under ALSA ahead of its JACK devices
#                        and the library therefore opens
#     --bin DIR          where virtual-card and portaudio-devices are built
#     --timeout SECONDS  the command's limit (120; 0: none)
#     --stall-ms MS      how long the card's process cycle sleeps on SIGUSR1 (100)
#     --lock-wait SECONDS
#                        how long to wait for another session where sessions
#                        must take turns (600; see below)
#     --realtime auto|on|off
#                        run the server's and its clients' audio threads with
#                        realtime priority (auto: where the system allows it),
#                        so that a busy machine does not make the card miss
#                        periods; the default is $TXAUDIO_REALTIME, or auto
#                        (TXAUDIO_REALTIME=off ctest ... runs a suite as on a
#                        machine without realtime priority)
#
# Sessions do not see each other: each runs in a mount namespace of its own
# with a private /dev/shm (unshare; as root, or through a user namespace where
# the system allows one).  JACK keeps its shared memory and its clients'
# sockets there, and names a client's socket after the client and the user
# alone (/dev/shm/jack_<client>_<uid>_0), not after the server: two sessions
# sharing /dev/shm and opening clients of the same name at once (every
# PortAudio program's client is "PortAudio", and every card has the same
# name) break each other's opens.  Where no namespace can be made, a user's
# sessions take turns through a lock in /dev/shm instead, and a session waits
# up to --lock-wait seconds for the one before it.
#
# The command sees JACK_DEFAULT_SERVER (the private server), JACK_NO_START_SERVER,
# TXAUDIO_CARD_LOG (the card's playback log file; see playback_log.h),
# TXAUDIO_HOST_API (jack or alsa) and ALSA_CONFIG_PATH: the session's own ALSA
# configuration, in place of the system's and the user's, which stay as they
# are.  It holds the card's PCM with --host-api alsa and nothing else but an
# unusable "default" (PortAudio 19.6 fails an assertion when ALSA lists
# neither "default" nor "dmix").
#
# Faults on request, for tests: TXAUDIO_SESSION_PIDS names a file of lines
# "server PID" and "card PID"; the command may kill either.  SIGUSR1 to the
# card makes it overrun once (see virtual_card.cpp).  SIGUSR1 to this script
# (its PID is TXAUDIO_SESSION_PID) starts again whichever of the two is gone,
# with the same settings, and rewrites the file once PortAudio lists them.
#
# With --host-api alsa and realtime on, the command runs with a realtime
# priority below the server's: PortAudio's ALSA callback thread takes its
# creator's scheduling, and at normal priority on a busy machine it misses
# periods of the plugin's two-period buffer (JACK gives its own clients'
# threads realtime priority itself).
set -euo pipefail

script=$(readlink -f "$0")
sessions_dir=${TXAUDIO_SESSIONS_DIR:-/tmp/txaudio-virtual-card-$(id -u)}

# ---- Named background sessions ---------------------------------------------

# The session file of NAME: its process id, whether it has a namespace of its
# own, and its environment, one line each.
session_file() { printf '%s/%s.session' "$sessions_dir" "$1"; }

named_session_alive() {
  local file pid
  file=$(session_file "$1")
  [[ -f $file ]] || return 1
  pid=$(sed -n 's/^pid=//p' "$file")
  [[ -n $pid ]] && kill -0 "$pid" 2>/dev/null
}

start_named() {
  local name=$1 file pid
  shift
  [[ $name =~ ^[A-Za-z0-9._-]+$ ]] || { echo "virtual-card.sh: bad session name $name" >&2; exit 2; }
  mkdir -p "$sessions_dir"
  file=$(session_file "$name")
  if named_session_alive "$name"; then
    echo "virtual-card.sh: session $name is already running" >&2
    exit 2
  fi
  rm -f "$file"
  # A session of its own, out of this terminal's reach; it writes the session
  # file once the card is up, and lives until stopped.
  setsid "$script" "$@" --timeout 0 --session-file "$file" -- sleep infinity \
    </dev/null >"$sessions_dir/$name.log" 2>&1 &
  pid=$!
  for _ in $(seq 300); do
    if [[ -s $file ]]; then
      echo "virtual-card.sh: session $name is up; run commands in it with" >&2
      echo "  $script exec $name -- COMMAND" >&2
      echo "and end it with $script stop $name" >&2
      exit 0
    fi
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
  done
  echo "virtual-card.sh: session $name did not start:" >&2
  cat "$sessions_dir/$name.log" >&2
  kill -TERM "$pid" 2>/dev/null || true
  exit 1
}

exec_named() {
  local name=$1 file pid private
  shift
  [[ ${1:-} == -- ]] && shift
  (($#)) || { echo "virtual-card.sh: no command given" >&2; exit 2; }
  named_session_alive "$name" || { echo "virtual-card.sh: no session $name" >&2; exit 2; }
  file=$(session_file "$name")
  pid=$(sed -n 's/^pid=//p' "$file")
  private=$(sed -n 's/^private=//p' "$file")
  local environment=() prefix=()
  mapfile -t environment < <(sed -n 's/^env://p' "$file")
  mapfile -t prefix < <(sed -n 's/^prefix://p' "$file")
  set -- "${prefix[@]}" "$@"
  if [[ $private == user ]]; then
    exec nsenter --target "$pid" --user --mount --preserve-credentials --wd="$PWD" -- env "${environment[@]}" "$@"
  elif [[ $private == root ]]; then
    exec nsenter --target "$pid" --mount --wd="$PWD" -- env "${environment[@]}" "$@"
  fi
  exec env "${environment[@]}" "$@"
}

stop_named() {
  local name=$1 file pid
  file=$(session_file "$name")
  if ! named_session_alive "$name"; then
    rm -f "$file"
    echo "virtual-card.sh: no session $name" >&2
    exit 2
  fi
  pid=$(sed -n 's/^pid=//p' "$file")
  kill -TERM "$pid"
  for _ in $(seq 150); do
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
  done
  if kill -0 "$pid" 2>/dev/null; then
    echo "virtual-card.sh: session $name (process $pid) did not end" >&2
    exit 1
  fi
  rm -f "$file"
}

case ${1:-} in
  start) (($# >= 2)) || { echo "virtual-card.sh: start NAME [options]" >&2; exit 2; }
    shift; start_named "$@" ;;
  exec) (($# >= 2)) || { echo "virtual-card.sh: exec NAME -- command" >&2; exit 2; }
    shift; exec_named "$@" ;;
  stop) (($# == 2)) || { echo "virtual-card.sh: stop NAME" >&2; exit 2; }
    stop_named "$2"; exit 0 ;;
esac

# ---- A private /dev/shm ----------------------------------------------------

# Runs this script again in a new mount namespace, where it mounts a tmpfs of
# its own on /dev/shm first.  The first of these that works on this system is
# used: a plain mount namespace (root), or one inside a user namespace.
if [[ ${1:-} == --in-namespace ]]; then
  private=$2
  shift 2
  mount -t tmpfs -o mode=1777,size=512m txaudio-shm /dev/shm ||
    { echo "virtual-card.sh: cannot mount a private /dev/shm" >&2; exit 2; }
else
  private=""
  for kind in root user; do
    namespace=(unshare --mount --propagation private)
    [[ $kind == user ]] && namespace=(unshare --user --map-root-user --mount --propagation private)
    if "${namespace[@]}" mount -t tmpfs -o size=1m txaudio-probe /dev/shm 2>/dev/null; then
      exec "${namespace[@]}" "$BASH" "$script" --in-namespace "$kind" "$@"
    fi
  done
fi

# ---- The session -----------------------------------------------------------

rate=48000 captures=8 playbacks=8 mode=signal name="USB VODevar 8x8" card=1 limit=120
lock_wait=600 interactive=0 session_file="" realtime=${TXAUDIO_REALTIME:-auto} host_api=jack stall_ms=100
bin="$(cd "$(dirname "$script")/../.." && pwd)/build/native/tools/virtual-card"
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
    --lock-wait) lock_wait=$2; shift 2 ;;
    --stall-ms) stall_ms=$2; shift 2 ;;
    --realtime) realtime=$2; shift 2 ;;
    --host-api) host_api=$2; shift 2 ;;
    --interactive) interactive=1; limit=0; shift ;;
    --session-file) session_file=$2; shift 2 ;;
    --) shift; break ;;
    *) echo "virtual-card.sh: unknown option $1" >&2; exit 2 ;;
  esac
done
case $host_api in
  jack | alsa) ;;
  *) echo "virtual-card.sh: --host-api is jack or alsa" >&2; exit 2 ;;
esac
if ((interactive)); then
  (($# == 0)) || { echo "virtual-card.sh: --interactive takes no command" >&2; exit 2; }
  set -- "${SHELL:-/bin/bash}"
fi
if (($# == 0)); then echo "virtual-card.sh: no command given" >&2; exit 2; fi
for tool in virtual-card portaudio-devices; do
  [[ -x $bin/$tool ]] || { echo "virtual-card.sh: $bin/$tool not built" >&2; exit 2; }
done

lock_fd=""
if [[ -z $private ]]; then
  lock_file=/dev/shm/txaudio-virtual-card-$(id -u).lock
  exec {lock_fd}>>"$lock_file"
  if ! flock -n "$lock_fd"; then
    echo "virtual-card.sh: waiting for the other virtual-card session to end" >&2
    flock -w "$lock_wait" "$lock_fd" ||
      { echo "virtual-card.sh: gave up waiting for $lock_file" >&2; exit 2; }
  fi
fi

session=$(mktemp -d "${TMPDIR:-/tmp}/txaudio-jack.XXXXXX")
export JACK_DEFAULT_SERVER="txaudio-$$-${session##*.}"
export JACK_NO_START_SERVER=1
export TXAUDIO_CARD_LOG="$session/playback.log"
export TXAUDIO_HOST_API=$host_api
export ALSA_CONFIG_PATH="$session/asound.conf"
export TXAUDIO_SESSION_PIDS="$session/pids" TXAUDIO_SESSION_PID=$$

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

# A server killed by the command keeps its entry in JACK's registry of
# servers in /dev/shm, which has room for eight: where sessions share
# /dev/shm (no namespace), every later session of the machine would lose one.
# A new server of the same name takes the entry over; stopped properly, it
# gives it back.
release_killed_server() {
  [[ -n $server_pid ]] || return 0
  kill -0 "$server_pid" 2>/dev/null && return 0
  in_background jackd --no-realtime -n "$JACK_DEFAULT_SERVER" -d dummy -r "$rate" -p 512 \
    >>"$session/jackd.log" 2>&1
  server_pid=$!
  wait_for_device $'^[0-9]+\tsystem\t' "$server_pid" || true
}

cleanup() {
  stop "$command_pid"
  stop "$card_pid"
  release_killed_server
  stop "$server_pid"
  # What clients of a killed server leave behind, named after this session's
  # server alone.
  rm -f /dev/shm/jack_sem.*_"$JACK_DEFAULT_SERVER"_*
  rm -rf "$session"
  [[ -z $session_file ]] || rm -f "$session_file"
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

# Waits up to 20 s for PortAudio to list a device line matching $1, while
# the processes $2... live.
wait_for_device() {
  local pattern=$1 deadline=$((SECONDS + 20))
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

# The session's ALSA configuration: with --host-api alsa, the card as a PCM
# of the ALSA JACK plugin, channel i on the card's port i.
write_alsa_config() {
  local i
  {
    echo "# PortAudio 19.6 asserts unless ALSA lists \"default\" or \"dmix\"."
    echo "pcm.default { type null }"
    if [[ $host_api == alsa ]] && ((card)); then
      echo "pcm.\"$name (ALSA)\" {"
      echo "  type jack"
      echo "  capture_ports {"
      for ((i = 0; i < captures; ++i)); do echo "    $i \"$name:capture_$((i + 1))\""; done
      echo "  }"
      echo "  playback_ports {"
      for ((i = 0; i < playbacks; ++i)); do echo "    $i \"$name:playback_$((i + 1))\""; done
      echo "  }"
      echo "}"
    fi
  } >"$ALSA_CONFIG_PATH"
}
write_alsa_config

# Runs "$@" in the background with the lock (if any) closed, so that a
# straggler cannot hold it after the session.
in_background() {
  if [[ -n $lock_fd ]]; then
    "$@" {lock_fd}>&- &
  else
    "$@" &
  fi
}

# JACK gives its clients' process threads (the card's, PortAudio's) the
# server's realtime priority too.
if [[ $realtime == auto ]]; then
  realtime=off
  chrt -f 10 true 2>/dev/null && realtime=on
fi
priority=(--no-realtime)
[[ $realtime == on ]] && priority=(--realtime -P 10)
start_server() {
  in_background jackd "${priority[@]}" -n "$JACK_DEFAULT_SERVER" -S -d dummy -r "$rate" -p 512 \
    >>"$session/jackd.log" 2>&1
  server_pid=$!
  wait_for_device $'^[0-9]+\tsystem\t' "$server_pid"
}

start_card() {
  ((card)) || return 0
  in_background "$bin/virtual-card" --name "$name" --captures "$captures" \
    --playbacks "$playbacks" --mode "$mode" --stall-ms "$stall_ms" --log "$TXAUDIO_CARD_LOG" \
    >>"$session/card.log" 2>&1
  card_pid=$!
  pattern=$(printf '%s' "$name" | sed 's/[][\.*^$+?(){}|]/\\&/g')
  # The card is ready once PortAudio lists it under JACK; the plugin's PCM
  # is listed as soon as the configuration names it, card or not.
  wait_for_device "^[0-9]+"$'\t'"$pattern"$'\t'"$captures"$'\t'"$playbacks"$'\t'".*"$'\t'"JACK" \
    "$server_pid" "$card_pid"
  if [[ $host_api == alsa ]]; then
    wait_for_device "^[0-9]+"$'\t'"$pattern \(ALSA\)"$'\t'"$captures"$'\t'"$playbacks"$'\t' \
      "$server_pid" "$card_pid"
  fi
}

write_pids() {
  printf 'server %s\ncard %s\n' "$server_pid" "${card_pid:-0}" >"$session/pids.new"
  mv "$session/pids.new" "$TXAUDIO_SESSION_PIDS"
}

# SIGUSR1: start again what is gone.  A card outlives no server, so a new
# server always gets a new card.
restart() {
  if ! kill -0 "$server_pid" 2>/dev/null; then
    wait "$server_pid" 2>/dev/null || true
    stop "$card_pid"
    start_server || return 0
  fi
  if ((card)) && ! kill -0 "$card_pid" 2>/dev/null; then
    wait "$card_pid" 2>/dev/null || true
    start_card || return 0
  fi
  write_pids
}
restart_requested=0
trap 'restart_requested=1' USR1

start_server
start_card
write_pids

if [[ -n $session_file ]]; then
  {
    echo "pid=$$"
    echo "private=$private"
    if [[ $host_api == alsa && $realtime == on ]]; then printf 'prefix:%s\n' chrt -f 5; fi
    for variable in JACK_DEFAULT_SERVER JACK_NO_START_SERVER TXAUDIO_CARD_LOG TXAUDIO_HOST_API \
      ALSA_CONFIG_PATH TXAUDIO_SESSION_PIDS TXAUDIO_SESSION_PID; do
      echo "env:$variable=${!variable}"
    done
  } >"$session_file.new"
  mv "$session_file.new" "$session_file"
fi

status=0
if ((interactive)); then
  echo "virtual-card.sh: the card is up on JACK server $JACK_DEFAULT_SERVER;" \
    "the session ends with this shell" >&2
  # The shell runs in the foreground, on this terminal; an interrupt is the
  # shell's to handle, not the session's end.
  trap ':' INT
  if [[ -n $lock_fd ]]; then
    "$@" {lock_fd}>&- || status=$?
  else
    "$@" || status=$?
  fi
  exit "$status"
fi
if [[ $host_api == alsa && $realtime == on ]]; then set -- chrt -f 5 "$@"; fi
if ((limit > 0)); then
  in_background timeout -k 5 "$limit" "$@"
else
  in_background "$@"
fi
command_pid=$!
while :; do
  status=0
  wait "$command_pid" || status=$?
  # A signal ends the wait early; the command still runs (or is yet unreaped).
  if ((restart_requested)); then restart_requested=0; restart; fi
  kill -0 "$command_pid" 2>/dev/null || break
done
command_pid=""
if ((status != 0)); then
  echo "virtual-card.sh: the command failed ($status)" >&2
  show_logs
fi
exit "$status"
