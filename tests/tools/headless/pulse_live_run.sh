#!/usr/bin/env bash
# Live end to end on a private sound server: a PulseAudio of its own (private HOME and runtime
# folder, a socket in a temporary folder, anonymous clients) whose default sink, the "speaker",
# is a float32 stereo null sink at 48 kHz. paplay plays the headless runner's demo clip as
# another program would; marlo-live-headless --backend pulse turns Live on over it and records
# the speaker's monitor; marlo-live-verify checks that recording against the clip.
#
#   pulse_live_run.sh TOOLS_DIR [--skip-when-behind] [--before S] [--seconds N] [--after S]
#                     [runner options...]
#
# TOOLS_DIR holds marlo-live-headless and marlo-live-verify. --before, --seconds and --after set
# the clip and the run alike (3, 12 and 3 by default). A run that failed as falling behind real
# time explains (see fell_behind.sh) is tried once more. SV_SOUND_SERVER=pipewire runs the same
# on PipeWire's pulse server instead (private_pipewire.sh). Exit status: the verifier's (0 every
# check passed), 77 when the server is not installed or, with --skip-when-behind, when both
# attempts failed in what falling behind real time explains (what fell behind and its figures
# printed), 2 when the run itself failed.
set -uo pipefail
tools=$1
shift
skipWhenBehind=0 before=3 seconds=12 after=3
runnerOptions=()
while [ $# -gt 0 ]; do
  case $1 in
    --skip-when-behind) skipWhenBehind=1 ;;
    --before) before=$2; shift ;;
    --seconds) seconds=$2; shift ;;
    --after) after=$2; shift ;;
    *) runnerOptions+=("$1") ;;
  esac
  shift
done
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
  if [ "$PIPEWIRE_REALTIME" != 1 ]; then
    echo "PipeWire could not run its graph at real-time priority here (no right to it), as a desktop's does:"
    echo "without it its graph misses cycles on a busy machine, which the verifier rightly fails: skipped"
    exit 77
  fi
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

"$tools/marlo-live-headless" --demo "$dir/source.wav" --demo-only --before $before --seconds $seconds --after $after \
  || exit 2

# One run: paplay plays the clip from its start, Live runs over it, the verifier checks it.
attempt() {
  # Without shared memory, as the tests' other players (see pulse_fixture.h): PulseAudio 16 may
  # abort when paplay ends while the runner still records what it played.
  paplay --property=context.force.disable.shm=yes "$dir/source.wav" &
  local player=$! status=0
  pids+=($player)
  "$tools/marlo-live-headless" --backend pulse --speaker "$dir/speaker.wav" --snapshots "$dir/snapshots.jsonl" \
    --before $before --seconds $seconds --after $after "$@" 2>"$dir/runner.err" || status=$?
  cat "$dir/runner.err" >&2
  kill $player 2>/dev/null
  wait $player 2>/dev/null
  : >"$dir/verdict.txt"
  if [ "$status" -ne 0 ]; then
    echo "marlo-live-headless ended with status $status: no verdict"
    return 2
  fi
  "$tools/marlo-live-verify" --source "$dir/source.wav" --speaker "$dir/speaker.wav" --snapshots "$dir/snapshots.jsonl" \
    | tee "$dir/verdict.txt"
}

# The separation runs in real time: on a machine busy with other work it can fall behind, which
# the verifier rightly fails. fell_behind.sh says whether an attempt's failure is one that
# falling behind explains (a live mix or its delay broken by a recovery, an adjusted processing
# delay or dropped input, or a start too slow to leave enough live), and prints what fell behind
# with its figures, or why the failure is not that.
behind() {
  "$(dirname "$0")/fell_behind.sh" "$1" "$dir/runner.err" "$dir/verdict.txt" "$dir/snapshots.jsonl"
}
# Whether the attempt that ended with status $1 fell behind real time; what fell behind, or why
# the failure is not that, in $why.
why=
laggedBehind() {
  [ "$1" != 0 ] || return 1
  why=$(behind "$1") && return 0
  echo "not a lag: $why"
  return 1
}
# Even at real-time priority, PipeWire's graph now and then misses a cycle (about one attempt in
# five here, at any point of the run, before Live as during it): every stream of that cycle plays
# zeros in its place and keeps its timing, which the verifier names as dropouts of digital
# silence. Live dropping an output buffer looks the same, so an attempt is tried again only when
# Live's own accounting explains none of it: the runner says its output ran dry no time (no
# underflow: no buffer written late or not at all) and it made no recovery. Such an attempt whose
# every failed check names a dropout (and so holds no other fault the verifier could see) is
# tried again, up to four attempts; a dropout in every one of them fails.
serverDropped() {
  [ "$server" = pipewire ] && [ "$1" = 1 ] || return 1
  local failed
  failed=$(grep -E '^\[[0-9]+\] .* FAIL$' "$dir/verdict.txt")
  [ -n "$failed" ] && ! grep -qv 'dropout' <<<"$failed" || return 1
  if ! grep -q 'with 0 recoveries; its output ran dry 0 times' "$dir/runner.err"; then
    echo "not tried again: Live's own accounting explains the dropouts ($(grep -o 'with [0-9]* recover[a-z]*; its output ran dry [0-9]* times\?' "$dir/runner.err"))"
    return 1
  fi
}
status=0
attempt "${runnerOptions[@]}" || status=$?
for _ in 1 2 3; do
  serverDropped $status || break
  echo "the sound server dropped audio: $(grep -o '[0-9]* dropouts\? of digital silence ([^)]*)' "$dir/verdict.txt" | paste -sd';'). Once more"
  status=0
  attempt "${runnerOptions[@]}" || status=$?
done
if laggedBehind $status; then
  first=$why
  echo "the run fell behind real time: $first. Once more"
  status=0
  attempt "${runnerOptions[@]}" || status=$?
  if laggedBehind $status && [ "$skipWhenBehind" = 1 ]; then
    echo "skipped: both attempts fell behind real time on this machine, which had too little CPU to spare"
    echo "  first attempt: $first"
    echo "  second attempt: $why"
    exit 77
  fi
fi
exit $status
