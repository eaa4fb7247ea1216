#!/usr/bin/env bash
# Runs every libFuzzer target of the fuzz build over its seed corpus.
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
for t in "${targets[@]}"; do
  bin=$(find "$dir" -maxdepth 4 -type f -name "$t" -perm -u+x | head -n 1)
  corpus=$(mktemp -d)
  seeds=tests/fuzz/corpus/${t#fuzz-}
  [ -d "$seeds" ] && cp -r "$seeds"/. "$corpus"/
  echo "fuzz: $t, $runs runs"
  "$bin" -runs="$runs" -max_len=65536 -print_final_stats=0 "$corpus" 2>&1 | tail -n 2
  rm -rf "$corpus"
done
