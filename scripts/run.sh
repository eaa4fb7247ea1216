#!/usr/bin/env bash
# Installs what is missing and builds. With a display (DISPLAY or WAYLAND_DISPLAY set) it then
# starts the tray application from its bundle, on the desktop's sound server
# (MARLO_AUDIO_BACKEND=sim picks the simulated one); MARLO_RUN_HEADLESS=1 runs the headless job
# below instead.
#
# Without a display it runs Live end to end headless: marlo-live-headless plays a demo clip as the system's audio through
# the simulated audio server, turns Live on, runs, turns it off, and records what the speaker
# heard; marlo-live-verify checks that recording against the clip and the snapshots.
#  1. the fake session on virtual time (deterministic, as fast as the machine allows);
#  2. the real-time core calibrates the karaoke development model and recommends a chunk mode;
#  3. the karaoke development model in real time, vocals at 0, in that mode (skipped when no
#     mode passes calibration on this machine).
# Both verdicts are printed at the end; the script fails when one of them does.
#
# It builds only what it runs (the target marlo_live_run: the application's bundle, the headless
# runner and verifier, the calibration table and the development models), not the tests:
# scripts/test.sh builds everything.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
cmake --preset default >/dev/null
cmake --build --preset default -j "$(nproc)" --target marlo_live_run

build=build/default
if [ -n "${DISPLAY:-}${WAYLAND_DISPLAY:-}" ] && [ -z "${MARLO_RUN_HEADLESS:-}" ]; then
  export SONARVELLE_SDK_ROOT="${SONARVELLE_SDK_ROOT:-$PWD/$build/dev-sdk/SonarvelleSDK_Apple}"
  exec "$build/MarloLive.app/Contents/MacOS/MarloLiveMacOS" "$@"
fi

export SONARVELLE_SDK_ROOT="$PWD/$build/dev-sdk/SonarvelleSDK_Apple"
models=$SONARVELLE_SDK_ROOT/models
headless=$build/tools/headless
demo=$build/demo
mkdir -p "$demo"

# Runs one headless session and verifies it: run NAME OPTIONS...; the verdict goes to
# $demo/NAME-verdict.txt and its exit status to the variable NAME_status.
run() {
  local name=$1
  shift
  local status=0
  "$headless/marlo-live-headless" --demo "$demo/$name-source.wav" --speaker "$demo/$name-speaker.wav" \
    --snapshots "$demo/$name-snapshots.jsonl" "$@" || status=$?
  if [ "$status" -eq 0 ]; then
    "$headless/marlo-live-verify" --source "$demo/$name-source.wav" --speaker "$demo/$name-speaker.wav" \
      --snapshots "$demo/$name-snapshots.jsonl" >"$demo/$name-verdict.txt" || status=$?
  else
    echo "marlo-live-headless ended with status $status: no verdict" >"$demo/$name-verdict.txt"
  fi
  cat "$demo/$name-verdict.txt"
  printf -v "${name}_status" '%s' "$status"
}

echo; echo "== Live on the fake session, virtual time"
run fake --session fake --clock virtual --model karaoke --gain vocals=0 --aggregate-buffer 64 --seconds 6

echo; echo "== calibrating the karaoke model for a live session"
calibration=$("$build/bench/session/live-bench-session-calibration" --first-only "$models/vocals16cm17.crypt:1")
echo "$calibration"
mode=$(sed -n 's/^ *a session would start in: \(chunk[0-9A-Za-z]*\)$/\1/p' <<<"$calibration")

karaoke_status=skipped
if [ -z "$mode" ]; then
  echo "calibration found no passing chunk mode on this machine: the real-time run is skipped"
else
  echo; echo "== Live on the karaoke development model, real time, $mode, vocals at 0"
  # Twelve seconds: creating and calibrating the session and filling the playout buffer take
  # several of them before Live is live.
  run karaoke --session core --clock realtime --model karaoke --gain vocals=0 --chunk "$mode" --seconds 12
fi

echo; echo "== verdicts"
echo "fake session, virtual time:"
cat "$demo/fake-verdict.txt"
echo "karaoke model, real time:"
if [ "$karaoke_status" = skipped ]; then echo "skipped (no chunk mode passes calibration)"; else cat "$demo/karaoke-verdict.txt"; fi
[ "$fake_status" -eq 0 ] && { [ "$karaoke_status" = skipped ] || [ "$karaoke_status" -eq 0 ]; }
