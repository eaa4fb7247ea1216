#!/usr/bin/env bash
# Installs what is missing, builds, and runs the most complete end-to-end job the code allows
# today: it writes a development model container with the build's key and prints what the
# framework reads from it.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
cmake --preset default >/dev/null
cmake --build --preset default -j "$(nproc)"

bin=build/default/tools/container
demo=build/default/demo
mkdir -p "$demo"
cat > "$demo/description.json" <<'JSON'
{"numChannels":2,"chunkSize":15360,"samplerate":44100,"stftFrames":16,"numBins":2049,"stemNames":["vocals"]}
JSON
head -c 4096 /dev/urandom > "$demo/payload.bin"
"$bin/sv-make-container" "$demo/description.json" "$demo/payload.bin" "$demo/demo.crypt"
"$bin/sv-inspect-container" "$demo/demo.crypt"
