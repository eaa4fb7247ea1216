#!/usr/bin/env bash
# Live end to end on a private sound server: a PulseAudio of its own (private HOME and runtime
# folder, a socket in a temporary folder, anonymous clients) whose default sink, the "speaker",
# is a float32 stereo null sink at 48 kHz. paplay plays the headless runner's demo clip as
# another program would; marlo-live-headless --backend pulse turns Live on over it and records
# the speaker's monitor; marlo-live-verify checks that recording against the clip.
#
#   pulse_live_run.sh TOOLS_DIR [runner options...]
#
# TOOLS_DIR holds marlo-live-headless and marlo-live-verify. SV_SOUND_SERVER=pipewire runs the same
# on PipeWire's pulse server instead (private_pipewire.sh). Exit status: the verifier's (0 every
# check passed), 77 when the server is not installed, 2 when the run itself failed.
set -uo pipefail
tools=$1
shift
server=${SV_SOUND_SERVER:-pulseaudio}
if [ "$server" = pipewire ]; then
  for p in pipewire wireplumber dbus-daemon paplay; do command -v $p >/dev/null || { echo "$p not installed: skipped"; exit 77; }; done
else
command -v pulseaudio >/dev/null && command -v paplay >/dev/null || { echo "pulseaudio/paplay not installed: skipped"; exit 77; }
fi
dir=$(mktemp -d /tmp/marlo-live-pulse-XXXXXX)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null; done
  wait 2>/dev/null
  [ -n "${MARLO_KEEP_RUN:-}" ] && echo "kept $dir" || rm -rf "$dir"
}
trap cleanup EXIT

if [ "$server" = pipewire ]; then
  . "$(dirname "$0")/private_pipewire.sh"
  start_private_pipewire "$dir" || exit 2
else
mkdir -p "$dir/home" "$dir/run" && chmod 700 "$dir/run"
export HOME=$dir/home XDG_RUNTIME_DIR=$dir/run PULSE_SERVER=unix:$dir/native

[ "$(id -u)" = 0 ] && echo "note: running pulseaudio as root (it warns, and works)"
pulseaudio -n --daemonize=no --exit-idle-time=-1 --use-pid-file=no --log-target=stderr \
  -L "module-native-protocol-unix socket=$dir/native auth-anonymous=1" \
  -L "module-null-sink sink_name=speaker rate=48000 format=float32le channels=2" 2>"$dir/server.log" &
pids+=($!)
for _ in $(seq 100); do pactl info >/dev/null 2>&1 && break; sleep 0.1; done
pactl info >/dev/null 2>&1 || { echo "pulseaudio did not come up:"; cat "$dir/server.log"; exit 2; }
fi

before=3 seconds=12 after=3
"$tools/marlo-live-headless" --demo "$dir/source.wav" --demo-only --before $before --seconds $seconds --after $after \
  || exit 2

# One run: paplay plays the clip from its start, Live runs over it, the verifier checks it.
attempt() {
  paplay "$dir/source.wav" &
  local player=$! status=0
  pids+=($player)
  "$tools/marlo-live-headless" --backend pulse --speaker "$dir/speaker.wav" --snapshots "$dir/snapshots.jsonl" \
    --before $before --seconds $seconds --after $after "$@" || status=$?
  kill $player 2>/dev/null
  wait $player 2>/dev/null
  if [ "$status" -ne 0 ]; then
    echo "marlo-live-headless ended with status $status: no verdict"
    return 2
  fi
  "$tools/marlo-live-verify" --source "$dir/source.wav" --speaker "$dir/speaker.wav" --snapshots "$dir/snapshots.jsonl"
}

# The separation runs in real time: on a machine busy with other work it can fall behind, which
# the verifier rightly fails. The snapshots show it: the engine recovered from an output underrun,
# the capture dropped input it could not hand on in time, or an inference took longer than its
# budget (the hop it has before the next one is due). Such a run is retried once; any other
# failure stands.
fellBehind() {
  grep -q '"phase":"recovering"' "$1" && { echo "an output underrun recovery"; return 0; }
  grep -q '"droppedInputFrames":[1-9]' "$1" && { echo "dropped input frames"; return 0; }
  awk '{
    if (match($0, /"maximumInferenceMs":[0-9.eE+-]+/)) { m = substr($0, RSTART + 21, RLENGTH - 21) + 0 } else next
    if (match($0, /"inferenceBudgetMs":[0-9.eE+-]+/)) { b = substr($0, RSTART + 20, RLENGTH - 20) + 0 } else next
    if (b > 0 && m > b) { found = 1; exit }
  } END { exit !found }' "$1" && { echo "an inference longer than its budget"; return 0; }
  return 1
}
status=0
attempt "$@" || status=$?
if [ "$status" -eq 1 ] && why=$(fellBehind "$dir/snapshots.jsonl"); then
  echo "the run fell behind real time ($why): once more"
  status=0
  attempt "$@" || status=$?
fi
exit $status
