#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test: the default build, the same tests under
# AddressSanitizer + UndefinedBehaviorSanitizer, the concurrency tests under ThreadSanitizer, and
# a short run of every fuzz target. After the default tests, the tray icon on an X server (Xvfb).
# At the end it prints how long each step took, so a change that slows the run shows where.
#
# With CI set, every build is a unity build (a target's sources compile in batches), the default
# build carries no debug information (no debugger runs there, and the crash reporter's backtraces
# come from the symbol table), and its test sources under tests/ build at -O1 (the code they test
# keeps -O2). The sanitizer presets always build at -O1 with line tables, for the file and line
# of each frame in a report; the asan preset compiles the test sources at -O0 without debug
# information and leaves out the slow tests, which it does not run.
# The fuzz targets are built in the asan build, beside its tests.
set -euo pipefail
cd "$(dirname "$0")/.."

steps=()
step_name=""
step_start=$SECONDS
run_start=$SECONDS
step() {
  end_step
  step_name=$1
  step_start=$SECONDS
  printf '\n== %s (%s)\n' "$1" "$(date +%T)"
}
end_step() {
  [ -n "$step_name" ] && steps+=("$(printf '%-36s %4d:%02d' "$step_name" $(((SECONDS - step_start) / 60)) $(((SECONDS - step_start) % 60)))")
  step_name=""
}
report() {
  local status=$?
  end_step
  printf '\n== step durations (min:s)\n'
  printf '%s\n' "${steps[@]}"
  printf '%-36s %4d:%02d\n' "total" $(((SECONDS - run_start) / 60)) $(((SECONDS - run_start) % 60))
  exit $status
}
trap report EXIT

step "setup"
scripts/setup.sh

jobs=$(nproc)
# A compiler cache (when ccache is there and not disabled) hits across clones of the repository on
# one machine only when it hashes paths relative to the source root.
export CCACHE_BASEDIR=${CCACHE_BASEDIR:-$PWD} CCACHE_NOHASHDIR=${CCACHE_NOHASHDIR:-1}
# The tests share a precompiled header; ccache caches what includes one only when told to.
export CCACHE_SLOPPINESS=${CCACHE_SLOPPINESS:-pch_defines,time_macros}
default_flags=()
ci_flags=()
if [ -n "${CI:-}" ]; then
  # Unity builds: each target's sources compile in batches, reading their headers once per batch.
  ci_flags=(-DCMAKE_UNITY_BUILD=ON)
  default_flags=("${ci_flags[@]}" -DCMAKE_C_FLAGS_RELWITHDEBINFO="-O2 -g0 -DNDEBUG"
    -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O2 -g0 -DNDEBUG" -DSV_TEST_COMPILE_OPTIONS="-O1")
fi

step "default build"
cmake --preset default "${default_flags[@]}" >/dev/null
cmake --build --preset default -j "$jobs"

step "default tests"
ctest --preset default -j "$jobs"

step "tray icon under Xvfb"
timeout 120 xvfb-run -a -s "-screen 0 1280x800x24" scripts/tray_smoke.sh

step "asan build"
cmake --preset asan "${ci_flags[@]}" >/dev/null
cmake --build --preset asan -j "$jobs" --target sv_tests

step "asan tests"
ctest --preset asan -j "$jobs" -LE slow

step "tsan build (concurrency tests)"
cmake --preset tsan "${ci_flags[@]}" >/dev/null
cmake --build --preset tsan -j "$jobs" --target sv_tests

step "tsan tests"
ctest --preset tsan -j "$jobs"

# The fuzz targets link the asan build's libraries; those they reach carry the fuzzer's coverage.
step "fuzz build"
cmake --build --preset fuzz -j "$jobs"

step "fuzz runs"
scripts/fuzz.sh --runs "${SV_FUZZ_RUNS:-100000}"

end_step
