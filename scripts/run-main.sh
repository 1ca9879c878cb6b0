#!/usr/bin/env bash
# The main job, the first run on a fresh machine: installs what is missing,
# builds the library and the txaudio tool, then shows them working against
# the virtual card (a JACK client that PortAudio lists as the card, on a
# private JACK server with no sound hardware):
#   txaudio info; a 2 s recording of all 8 inputs; a test tone played; in
#   loopback mode, the tone played and its response recorded in one aligned
#   take (playrec, with its JSON result) and a loopback measurement.  The
#   server and the card are stopped at the end.
#
#   scripts/run-main.sh [--host-api jack|alsa]
# The card reaches PortAudio through its JACK host API (the default), or
# through its ALSA one (the ALSA JACK plugin), the path a USB card takes.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
build=$root/build/native
txaudio=$build/tools/txaudio/deploy/bin/txaudio
session=(tools/virtual-card/virtual-card.sh --bin "$build/tools/virtual-card")
out=$build/first-run

step() { printf '\n==> %s\n' "$*"; }

# Inside the signal-mode session (the card plays a ramp on every input).
if [[ ${1:-} == --signal-steps ]]; then
  step "The library reaches the card through PortAudio's ${TXAUDIO_HOST_API^^} host API"
  step "txaudio info: the library sets up the card and describes it"
  "$txaudio" info
  step "txaudio record: 2 s of all 8 input channels to $out/recording.wav"
  "$txaudio" record "$out/recording.wav" --seconds 2
  step "txaudio tone + play: a 1 kHz test tone, 2 s, on output ports 0 and 1"
  "$txaudio" tone "$out/tone.wav" --seconds 2 --channels 2 --rate 48000
  "$txaudio" play "$out/tone.wav" --ports 0,1
  exit 0
fi

# Inside the loopback-mode session (each output comes back on its input).
if [[ ${1:-} == --loopback-steps ]]; then
  step "txaudio playrec: the tone out of ports 0,1 and back in on inputs 0,1, one aligned take"
  "$txaudio" playrec "$out/tone.wav" "$out/response.wav" --out-ports 0,1 --in-ports 0,1 --json \
    | tee "$out/playrec.json"
  step "txaudio loopback: test signal on output 3, measured on input 3"
  "$txaudio" loopback --out 3 --in 3
  exit 0
fi

host_api=jack
if [[ ${1:-} == --host-api ]]; then host_api=$2; fi
case $host_api in
  jack) api_name="JACK" ;;
  alsa) api_name="ALSA (the ALSA JACK plugin)" ;;
  *) echo "run-main.sh: --host-api is jack or alsa" >&2; exit 2 ;;
esac
session+=(--host-api "$host_api")

step "Installing the Debian packages that are missing (scripts/install-deps.sh)"
scripts/install-deps.sh

step "Configuring and building the library, the tool and the virtual card (build/native)"
cmake --preset native >/dev/null
cmake --build --preset native -j "$(nproc)" --target txaudio txaudio_tool txaudio_man virtual-card portaudio-devices
mkdir -p "$out"

step "Starting a private JACK server with the virtual card \"USB VODevar 8x8\" (signal mode, 8x8), reached through PortAudio's $api_name host API"
"${session[@]}" --mode signal --channels 8 -- "$0" --signal-steps 2> >(grep -v -E '^ALSA lib|^Cannot connect|^jack server is not|^JackShm' >&2)
step "Stopped the server and the card"

step "Starting the server and the card again in loopback mode (each output comes back on its input)"
"${session[@]}" --mode loopback --channels 8 -- "$0" --loopback-steps 2> >(grep -v -E '^ALSA lib|^Cannot connect|^jack server is not|^JackShm' >&2)
step "Stopped the server and the card"

step "Done, through PortAudio's $api_name host API.  The recording is $out/recording.wav, the playrec response $out/response.wav"
echo "    Tool:    $txaudio (txaudio --help)"
echo "    Library: $build/tools/txaudio/deploy/lib/libtxaudio.so (the system's PortAudio beside it)"
