#!/usr/bin/env bash
# Runs every libFuzzer target of the asan build (`cmake --build --preset fuzz` builds them) over
# its seed corpus, as many at once as the machine has cores (each target is one process), then
# prints each target's coverage: the edges (cov) and features (ft) libFuzzer reached by its last
# input. A target whose edges hardly exceed its harness's own is fuzzing the harness, not the
# parser behind it.
#   scripts/fuzz.sh [--runs N] [--jobs N] [target ...]
set -euo pipefail
cd "$(dirname "$0")/.."
runs=100000
jobs=$(nproc)
while (($#)); do
  case $1 in
    --runs) runs=$2; shift 2 ;;
    --jobs) jobs=$2; shift 2 ;;
    *) break ;;
  esac
done
dir=build/asan
[ -d "$dir" ] || { echo "fuzz: configure the asan preset and build the fuzz preset first" >&2; exit 1; }
targets=("$@")
if ((${#targets[@]} == 0)); then
  mapfile -t targets < <(find "$dir" -maxdepth 4 -type f -name 'fuzz-*' -perm -u+x -printf '%f\n' | sort)
fi
((${#targets[@]})) || { echo "fuzz: no fuzz target in $dir" >&2; exit 1; }
bins=()
for t in "${targets[@]}"; do
  bin=$(find "$dir" -maxdepth 4 -type f -name "$t" -perm -u+x | head -n 1)
  [ -n "$bin" ] || { echo "fuzz: $t is not built in $dir" >&2; exit 1; }
  bins+=("$bin")
done

work=$(mktemp -d)
trap 'kill $(jobs -p) 2>/dev/null || true; rm -rf "$work"' EXIT

# One target: its output goes to $work/<target>.out, its exit status to $work/<target>.status.
run_one() {
  local t=$1 bin=$2 corpus=$work/$1.corpus
  mkdir -p "$corpus"
  local seeds=tests/fuzz/corpus/${t#fuzz-}
  [ -d "$seeds" ] && cp -r "$seeds"/. "$corpus"/
  local status=0
  "$bin" -runs="$runs" -max_len=65536 -print_final_stats=0 "$corpus" >"$work/$t.out" 2>&1 || status=$?
  echo "$status" >"$work/$t.status"
}

# Each finished target is reported as soon as it ends; the first failure stops the others.
failed=""
report_finished() {
  local t
  for t in "${targets[@]}"; do
    [ -f "$work/$t.status" ] && [ ! -f "$work/$t.reported" ] || continue
    touch "$work/$t.reported"
    local status
    status=$(<"$work/$t.status")
    echo "fuzz: $t, $runs runs"
    tail -n 2 "$work/$t.out"
    if ((status != 0)); then
      tail -n 60 "$work/$t.out" >&2
      echo "fuzz: $t failed (exit $status)" >&2
      failed=$status
    fi
  done
}

running=0
for i in "${!targets[@]}"; do
  if ((running >= jobs)); then
    wait -n || true
    running=$((running - 1))
    report_finished
    [ -z "$failed" ] || exit "$failed"
  fi
  run_one "${targets[$i]}" "${bins[$i]}" &
  running=$((running + 1))
done
wait || true
report_finished
[ -z "$failed" ] || exit "$failed"

summary=()
for t in "${targets[@]}"; do
  # The last status line libFuzzer printed carries the coverage at the end of the run.
  last=$(grep -E '^#[0-9]+.*cov: [0-9]+' "$work/$t.out" | tail -n 1 || true)
  cov=$(sed -nE 's/.*cov: ([0-9]+).*/\1/p' <<<"$last")
  ft=$(sed -nE 's/.*ft: ([0-9]+).*/\1/p' <<<"$last")
  summary+=("$(printf '%-28s %8s %8s' "$t" "${cov:-?}" "${ft:-?}")")
done
printf '\nfuzz: coverage after %s runs each\n%-28s %8s %8s\n' "$runs" "target" "edges" "features"
printf '%s\n' "${summary[@]}"
