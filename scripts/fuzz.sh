#!/usr/bin/env bash
# Runs every libFuzzer target of the fuzz build over its seed corpus, then prints each target's
# coverage: the edges (cov) and features (ft) libFuzzer reached by its last input. A target whose
# edges hardly exceed its harness's own is fuzzing the harness, not the parser behind it.
#   scripts/fuzz.sh [--runs N] [target ...]
set -euo pipefail
cd "$(dirname "$0")/.."
runs=100000
if [ "${1:-}" = "--runs" ]; then runs=$2; shift 2; fi
dir=build/fuzz
[ -d "$dir" ] || { echo "fuzz: configure and build the fuzz preset first" >&2; exit 1; }
targets=("$@")
if ((${#targets[@]} == 0)); then
  mapfile -t targets < <(find "$dir" -maxdepth 4 -type f -name 'fuzz-*' -perm -u+x -printf '%f\n' | sort)
fi
((${#targets[@]})) || { echo "fuzz: no fuzz target in $dir" >&2; exit 1; }
summary=()
for t in "${targets[@]}"; do
  bin=$(find "$dir" -maxdepth 4 -type f -name "$t" -perm -u+x | head -n 1)
  [ -n "$bin" ] || { echo "fuzz: $t is not built in $dir" >&2; exit 1; }
  corpus=$(mktemp -d)
  out=$(mktemp)
  seeds=tests/fuzz/corpus/${t#fuzz-}
  [ -d "$seeds" ] && cp -r "$seeds"/. "$corpus"/
  echo "fuzz: $t, $runs runs"
  status=0
  "$bin" -runs="$runs" -max_len=65536 -print_final_stats=0 "$corpus" >"$out" 2>&1 || status=$?
  tail -n 2 "$out"
  if ((status != 0)); then
    tail -n 60 "$out" >&2
    rm -rf "$corpus" "$out"
    echo "fuzz: $t failed (exit $status)" >&2
    exit "$status"
  fi
  # The last status line libFuzzer printed carries the coverage at the end of the run.
  last=$(grep -E '^#[0-9]+.*cov: [0-9]+' "$out" | tail -n 1 || true)
  cov=$(sed -nE 's/.*cov: ([0-9]+).*/\1/p' <<<"$last")
  ft=$(sed -nE 's/.*ft: ([0-9]+).*/\1/p' <<<"$last")
  summary+=("$(printf '%-28s %8s %8s' "$t" "${cov:-?}" "${ft:-?}")")
  rm -rf "$corpus" "$out"
done
printf '\nfuzz: coverage after %s runs each\n%-28s %8s %8s\n' "$runs" "target" "edges" "features"
printf '%s\n' "${summary[@]}"
