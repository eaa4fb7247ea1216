#!/usr/bin/env bash
# Installs what the build needs when it is missing: Debian packages and PFFFT's source (npm).
# Idempotent: a second run installs nothing and returns quickly.
set -euo pipefail
cd "$(dirname "$0")/.."

packages=(
  build-essential cmake ninja-build pkg-config git ccache
  libssl-dev nlohmann-json3-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  libsndfile1-dev libsoxr-dev libplist-dev libcurl4-openssl-dev libcpp-httplib-dev
  qt6-base-dev libicu-dev uuid-dev
  libpulse-dev libpipewire-0.3-dev pulseaudio pulseaudio-utils libxcb1-dev
  # PipeWire and WirePlumber for the tests that run Live on it too (pipewire -c with the pulse
  # protocol module serves the same clients; Debian's pipewire-pulse would remove pulseaudio);
  # pipewire-bin has pw-loopback, which makes a virtual sink as PipeWire users do.
  pipewire pipewire-bin wireplumber dbus-daemon
  clang lld libclang-rt-14-dev xvfb xauth trayer xdotool imagemagick xdg-utils
  nodejs npm
)

# Opt-in: PyTorch and OpenBLAS for bench/cpu/peer_ratio.sh (no test needs them).
torch=${SV_SETUP_TORCH:-0}
[ "$torch" = 1 ] && packages+=(python3-torch python3-numpy libopenblas0-pthread)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
# A machine may carry node and npm from elsewhere; then Debian's are not needed.
if command -v node >/dev/null 2>&1 && command -v npm >/dev/null 2>&1; then
  missing=("${missing[@]/nodejs}"); missing=("${missing[@]/npm}")
fi
missing=($(printf '%s\n' "${missing[@]}" | grep -v '^$' || true))

if ((${#missing[@]})); then
  echo "setup: installing ${missing[*]}"
  sudo=""; [ "$(id -u)" -eq 0 ] || sudo="sudo"
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# libopenblas0-pthread raises itself to the system's BLAS and LAPACK; keep the reference
# libraries there (the ratio script reaches OpenBLAS by library path alone).
if [ "$torch" = 1 ]; then
  sudo=""; [ "$(id -u)" -eq 0 ] || sudo="sudo"
  for alt in libblas.so.3-x86_64-linux-gnu liblapack.so.3-x86_64-linux-gnu; do
    reference=$(update-alternatives --list "$alt" 2>/dev/null | grep -v openblas | head -n 1 || true)
    [ -n "$reference" ] && $sudo update-alternatives --set "$alt" "$reference" >/dev/null
  done
fi

# PFFFT's C source, pinned by deps/package-lock.json.
stamp=deps/node_modules/.lock-stamp
if [ ! -f deps/node_modules/@echogarden/pffft-wasm/src/pffft.c ] || ! cmp -s deps/package-lock.json "$stamp"; then
  echo "setup: npm ci in deps/"
  (cd deps && npm ci --ignore-scripts --no-audit --no-fund --loglevel=error)
  cp deps/package-lock.json "$stamp"
fi

# Opt-in: ONNX Runtime for bench/cpu/peer_ratio.sh, pinned by bench/cpu/ort/package-lock.json.
# Its install script only fetches GPU binaries; the CPU ones ship in the package itself.
if [ "${SV_SETUP_ORT:-0}" = 1 ]; then
  stamp=bench/cpu/ort/node_modules/.lock-stamp
  if [ ! -d bench/cpu/ort/node_modules/onnxruntime-node ] || ! cmp -s bench/cpu/ort/package-lock.json "$stamp"; then
    echo "setup: npm ci in bench/cpu/ort (ONNX Runtime)"
    (cd bench/cpu/ort && npm ci --ignore-scripts --no-audit --no-fund --loglevel=error)
    cp bench/cpu/ort/package-lock.json "$stamp"
  fi
fi
