#!/usr/bin/env bash
# Times the CPU engine and the PyTorch reference on the same layer file and thread count, in
# one run, and prints the ratio. PyTorch is set up at its best: the frequency mix as a 1x1
# convolution (cpu_reference.py), OpenBLAS single-threaded underneath instead of the system's
# reference BLAS (Debian's libopenblas0-pthread, by library path only: the system's BLAS
# alternative is left alone), and glibc told not to re-map activations on every call. With
# several threads it is timed with OpenMP's default wait (spin, then sleep) and with passive
# waits, and the faster counts: on a shared or virtual machine the spinning barrier can be
# ten times slower.
#
#   bench/cpu/torch_ratio.sh [--build DIR] [--frames N] [--heads H] [--threads "1 8"] [--runs R]
set -euo pipefail
cd "$(dirname "$0")/../.."
build=build/default frames=128 heads=3 threads="1 $(nproc)" runs=5
while (($#)); do
  case $1 in
    --build) build=$2; shift 2 ;;
    --frames) frames=$2; shift 2 ;;
    --heads) heads=$2; shift 2 ;;
    --threads) threads=$2; shift 2 ;;
    --runs) runs=$2; shift 2 ;;
    *) echo "usage: $0 [--build DIR] [--frames N] [--heads H] [--threads \"1 8\"] [--runs R]" >&2; exit 2 ;;
  esac
done
bench=$build/bench/cpu/sv-bench-cpu
maker=$build/tools/cpumodel/sv-make-cpu-model
[ -x "$bench" ] && [ -x "$maker" ] || { echo "build sv-bench-cpu and sv-make-cpu-model first" >&2; exit 1; }
/usr/bin/python3 -c 'import torch' 2>/dev/null || { echo "no torch for /usr/bin/python3 (SV_SETUP_TORCH=1 scripts/setup.sh)" >&2; exit 1; }
openblas=/usr/lib/x86_64-linux-gnu/openblas-pthread
[ -e "$openblas/libblas.so.3" ] || echo "warning: $openblas missing (SV_SETUP_TORCH=1 scripts/setup.sh): torch falls back to the reference BLAS" >&2

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
"$maker" --heads "$heads" --seed 3 -o "$tmp/layers.bin" >/dev/null

for t in $threads; do
  engine=$("$bench" --layers "$tmp/layers.bin" --frames "$frames" --heads "$heads" --threads "$t" --runs "$runs")
  torchRun() {
    env "$@" LD_LIBRARY_PATH=$openblas OPENBLAS_NUM_THREADS=1 \
        MALLOC_MMAP_THRESHOLD_=1000000000 MALLOC_TRIM_THRESHOLD_=1000000000 \
        /usr/bin/python3 tools/cpumodel/cpu_reference.py --layers "$tmp/layers.bin" --frames "$frames" \
        --threads "$t" --time "$runs"
  }
  torch=$(torchRun)
  if [ "$t" -gt 1 ]; then
    passive=$(torchRun OMP_WAIT_POLICY=PASSIVE)
    echo "$torch (OpenMP default wait)"
    echo "$passive (OpenMP passive wait)"
    a=$(echo "$torch" | sed -n 's/.*median_ms=\([0-9.]*\).*/\1/p')
    b=$(echo "$passive" | sed -n 's/.*median_ms=\([0-9.]*\).*/\1/p')
    if awk -v a="$a" -v b="$b" 'BEGIN { exit !(b < a) }'; then torch=$passive; fi
  fi
  echo "$engine"
  echo "$torch"
  e=$(echo "$engine" | sed -n 's/.*median_ms=\([0-9.]*\).*/\1/p')
  p=$(echo "$torch" | sed -n 's/.*median_ms=\([0-9.]*\).*/\1/p')
  awk -v e="$e" -v p="$p" -v t="$t" 'BEGIN { printf "threads=%s engine/torch time ratio = %.2f\n\n", t, e / p }'
done
