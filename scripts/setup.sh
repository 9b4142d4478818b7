#!/usr/bin/env bash
# Installs everything the project needs on a fresh Debian 12 machine (run as root), then builds.
#   scripts/setup.sh            install, build the service and the tests
#   scripts/setup.sh --no-build install only
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)

# Every Debian package the project uses, in one place.
DEBIAN_PACKAGES=(
  build-essential cmake ninja-build pkg-config git ca-certificates curl openssl
  libexpected-dev libfmt-dev nlohmann-json3-dev libcli11-dev libssl-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  libcurl4-openssl-dev libpcre2-dev
  python3 python3-onnx python3-numpy
  espeak-ng sox ffmpeg
  stress-ng  # a busy machine beside repeated test runs (ctest --repeat until-fail:N)
  libavformat-dev libavcodec-dev libavutil-dev libswresample-dev
  libpulse-dev pulseaudio pulseaudio-utils
  pipewire pipewire-pulse pipewire-bin wireplumber dbus-daemon  # the second sound server the audio tests run against
  libsoxr-dev
  nodejs npm
  clang libclang-rt-14-dev
)

export DEBIAN_FRONTEND=noninteractive
missing=()
for p in "${DEBIAN_PACKAGES[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  # npm may already come from another source; do not fight over it.
  if command -v npm >/dev/null 2>&1; then
    filtered=(); for p in "${missing[@]}"; do [ "$p" = npm ] || [ "$p" = nodejs ] || filtered+=("$p"); done
    missing=("${filtered[@]}")
  fi
fi
if [ ${#missing[@]} -gt 0 ]; then
  apt-get update
  apt-get install -y --no-install-recommends "${missing[@]}"
fi

"$root/scripts/fetch_third_party.sh"

if [ "${1:-}" != "--no-build" ]; then
  "$root/scripts/build.sh"
fi
