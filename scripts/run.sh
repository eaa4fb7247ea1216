#!/usr/bin/env bash
# Installs what is missing, builds, and runs the most complete end-to-end job the code allows
# today (there is no application yet):
#  1. the simulated audio server plays a tone as the system's audio while a muting tap holds it
#     for two seconds: the speaker file is silent exactly then, the capture file holds the audio;
#  2. the separation library separates that capture with both development models, through its
#     exported class only, into one WAV per stem;
#  3. the real-time core calibrates the karaoke model chunk mode by chunk mode on this machine
#     and prints which mode a live session would start in.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
cmake --preset default >/dev/null
cmake --build --preset default -j "$(nproc)"

build=build/default
models=$build/dev-sdk/SonarvelleSDK_Apple/models
demo=$build/demo
mkdir -p "$demo"

echo; echo "== the development models"
"$build/tools/container/sv-inspect-container" "$models/vocals16cm17.crypt"

echo; echo "== system audio through a muting tap (simulated audio server)"
"$build/tools/simaudio/simaudio-play" --tone 440 --seconds 4 --mute 1:3 \
  --speaker "$demo/speaker.wav" --capture "$demo/capture.wav"

echo; echo "== separating the capture"
"$build/tools/separate/sv-separate" "$models/vocals16cm17.crypt" "$demo/capture.wav" "$demo/karaoke" --karaoke
"$build/tools/separate/sv-separate" "$models/4stems128cm17.crypt" "$demo/capture.wav" "$demo/four-stems" --chunk 2X

echo; echo "== calibrating the karaoke model for a live session"
"$build/bench/session/live-bench-session-calibration" "$models/vocals16cm17.crypt:1"
