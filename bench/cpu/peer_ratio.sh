#!/usr/bin/env bash
# The CPU engine beside its peers on the same layer file, in one run: ONNX Runtime (CPU
# execution provider, an ONNX export of the network made by cpu_reference.py) and PyTorch tuned
# (OpenBLAS by library path instead of the reference BLAS, glibc keeping its mappings). For both
# development shapes (four stems: frames 128, 3 heads; karaoke: frames 16, 1 head) and 1, 2 and
# all threads, in interleaved rounds; each figure is the median of the rounds, each round the
# median of --runs runs. Each peer runs with its spinning and its passive wait and counts with
# the faster of the two (a spinning barrier can be far slower on a shared machine). Prints one
# line per shape and thread count with the three times and the engine's time over the faster
# peer's, then the kernel set, the resident size of a loaded four-stem separator and which chunk
# modes each development model passes in calibration.
#
#   bench/cpu/peer_ratio.sh [--build DIR] [--rounds R] [--runs N] [--threads "1 2 8"]
#                           [--shapes "four karaoke"] [--no-calibration]
#
# Needs SV_SETUP_TORCH=1 and SV_SETUP_ORT=1 scripts/setup.sh, and the default build of
# sv-bench-cpu, sv-make-cpu-model and live-bench-session-calibration.
set -euo pipefail
cd "$(dirname "$0")/../.."
build=build/default rounds=3 runs=5 threads="1 2 $(nproc)" shapes="four karaoke" calibration=1
while (($#)); do
  case $1 in
    --build) build=$2; shift 2 ;;
    --rounds) rounds=$2; shift 2 ;;
    --runs) runs=$2; shift 2 ;;
    --threads) threads=$2; shift 2 ;;
    --shapes) shapes=$2; shift 2 ;;
    --no-calibration) calibration=0; shift ;;
    *) sed -n '2,/^set -e/p' "$0" | sed 's/^# \{0,1\}//' | head -n -1 >&2; exit 2 ;;
  esac
done
bench=$build/bench/cpu/sv-bench-cpu
maker=$build/tools/cpumodel/sv-make-cpu-model
calib=$build/bench/session/live-bench-session-calibration
models=$build/dev-sdk/SonarvelleSDK_Apple/models
for tool in "$bench" "$maker"; do
  [ -x "$tool" ] || { echo "build $(basename "$tool") first (cmake --build --preset default)" >&2; exit 1; }
done
/usr/bin/python3 -c 'import torch' 2>/dev/null || { echo "no torch for /usr/bin/python3: SV_SETUP_TORCH=1 scripts/setup.sh" >&2; exit 1; }
[ -d bench/cpu/ort/node_modules/onnxruntime-node ] || { echo "no onnxruntime-node: SV_SETUP_ORT=1 scripts/setup.sh" >&2; exit 1; }
openblas=/usr/lib/x86_64-linux-gnu/openblas-pthread
[ -e "$openblas/libblas.so.3" ] || echo "warning: $openblas missing: torch falls back to the reference BLAS" >&2

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
reference=tools/cpumodel/cpu_reference.py
median() { sort -g | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }
field() { sed -n "s/.*$1=\([0-9.]*\).*/\1/p"; }
min2() { awk -v a="$1" -v b="$2" 'BEGIN { print (a < b ? a : b) }'; }

declare -A frames heads
frames[four]=128 heads[four]=3 frames[karaoke]=16 heads[karaoke]=1
echo "preparing: layer files and their ONNX exports"
for s in $shapes; do
  "$maker" --heads "${heads[$s]}" --seed 3 -o "$tmp/$s.layers" >/dev/null
  /usr/bin/python3 "$reference" --layers "$tmp/$s.layers" --frames "${frames[$s]}" --export-onnx "$tmp/$s.onnx" \
    2>/dev/null
  # The export computes what the reference computes (so the peers run the same network).
  /usr/bin/python3 -c "import numpy as n; n.random.default_rng(5).uniform(-.5,.5,4*${frames[$s]}*2048).astype('<f4').tofile('$tmp/$s.in')"
  /usr/bin/python3 "$reference" --layers "$tmp/$s.layers" --frames "${frames[$s]}" --input "$tmp/$s.in" \
    --output "$tmp/$s.torch" --threads 2
  node bench/cpu/ort/time_ort.js "$tmp/$s.onnx" "${frames[$s]}" 2 1 spin --check "$tmp/$s.in" "$tmp/$s.ort" >/dev/null
  /usr/bin/python3 -c "
import numpy as n
a, b = n.fromfile('$tmp/$s.ort', '<f4'), n.fromfile('$tmp/$s.torch', '<f4')
e = float(n.linalg.norm(a - b) / n.linalg.norm(b))
print(f'  $s: ONNX Runtime against PyTorch, relative L2 {e:.1e}')
assert e < 1e-4, 'the ONNX export does not compute the reference network'"
done

torchRun() {  # shape threads [env...]
  local s=$1 t=$2
  shift 2
  env "$@" LD_LIBRARY_PATH=$openblas OPENBLAS_NUM_THREADS=1 \
    MALLOC_MMAP_THRESHOLD_=1000000000 MALLOC_TRIM_THRESHOLD_=1000000000 \
    /usr/bin/python3 "$reference" --layers "$tmp/$s.layers" --frames "${frames[$s]}" --threads "$t" --time "$runs" |
    field median_ms
}

kernels=""
for ((r = 1; r <= rounds; ++r)); do
  echo "round $r of $rounds"
  for s in $shapes; do
    for t in $threads; do
      line=$("$bench" --layers "$tmp/$s.layers" --frames "${frames[$s]}" --heads "${heads[$s]}" --threads "$t" --runs "$runs")
      kernels=$(echo "$line" | sed -n 's/.*kernels=\([a-z0-9]*\).*/\1/p')
      echo "$line" | field median_ms >>"$tmp/$s.$t.engine"
      a=$(node bench/cpu/ort/time_ort.js "$tmp/$s.onnx" "${frames[$s]}" "$t" "$runs" spin | field median_ms)
      b=$(node bench/cpu/ort/time_ort.js "$tmp/$s.onnx" "${frames[$s]}" "$t" "$runs" nospin | field median_ms)
      min2 "$a" "$b" >>"$tmp/$s.$t.ort"
      a=$(torchRun "$s" "$t")
      b=$([ "$t" -gt 1 ] && torchRun "$s" "$t" OMP_WAIT_POLICY=PASSIVE || echo "$a")
      min2 "$a" "$b" >>"$tmp/$s.$t.torch"
    done
  done
done

echo
echo "engine kernel set: $kernels; medians of $rounds rounds of $runs runs each (ms)"
printf "%-8s %7s %10s %10s %10s %18s\n" shape threads engine onnxrt torch "engine/best peer"
for s in $shapes; do
  for t in $threads; do
    e=$(median <"$tmp/$s.$t.engine") o=$(median <"$tmp/$s.$t.ort") p=$(median <"$tmp/$s.$t.torch")
    awk -v s="$s" -v t="$t" -v e="$e" -v o="$o" -v p="$p" \
      'BEGIN { b = o < p ? o : p; printf "%-8s %7s %10.1f %10.1f %10.1f %18.2f\n", s, t, e, o, p, e / b }'
  done
done

echo
[ -f "$models/4stems128cm17.crypt" ] && "$bench" --separator-rss "$models/4stems128cm17.crypt"
if [ "$calibration" = 1 ] && [ -x "$calib" ]; then
  echo
  echo "calibration of the development models (all threads):"
  "$calib" "$models/vocals16cm17.crypt:1" "$models/4stems128cm17.crypt:0"
fi
