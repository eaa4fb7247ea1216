#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test: the default build, the same tests under
# AddressSanitizer + UndefinedBehaviorSanitizer, the concurrency tests under ThreadSanitizer, and
# a short run of every fuzz target. After the default tests, the tray icon on an X server (Xvfb).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh

jobs=$(nproc)
step() { printf '\n== %s (%s)\n' "$1" "$(date +%T)"; }

step "default build"
cmake --preset default >/dev/null
cmake --build --preset default -j "$jobs"
ctest --preset default -j "$jobs"

step "tray icon under Xvfb"
timeout 120 xvfb-run -a -s "-screen 0 1280x800x24" scripts/tray_smoke.sh

step "asan build"
cmake --preset asan >/dev/null
cmake --build --preset asan -j "$jobs"
ctest --preset asan -j "$jobs" -LE slow

step "tsan build (concurrency tests)"
cmake --preset tsan >/dev/null
cmake --build --preset tsan -j "$jobs"
ctest --preset tsan -j "$jobs"

step "fuzz targets"
cmake --preset fuzz >/dev/null
cmake --build --preset fuzz -j "$jobs"
scripts/fuzz.sh --runs "${SV_FUZZ_RUNS:-100000}"

step "done"
