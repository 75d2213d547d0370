#!/usr/bin/env bash
# Installs every Debian package the build, tests and demo need, or only the
# packages named as arguments (the comparison runs' extras). Idempotent: does
# nothing when all are present. Run as root (or with sudo available).
set -euo pipefail

BUILD_PACKAGES=(
  g++ clang-14 libclang-rt-14-dev cmake ninja-build pkg-config ccache
  libgtest-dev libgmock-dev libbenchmark-dev
  libssl-dev openssl libsqlite3-dev nlohmann-json3-dev
  libopus-dev libspeex-dev libspeexdsp-dev libopencore-amrnb-dev libgsm1-dev libbcg729-dev libcodec2-dev
  libsamplerate0-dev libwebrtc-audio-processing-dev libh2o-evloop-dev libasound2-dev
)
if [ $# -gt 0 ]; then
  PACKAGES=("$@")
else
  PACKAGES=("${BUILD_PACKAGES[@]}")
fi

missing=()
for package in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$package")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

echo "install-deps: installing ${missing[*]}"
SUDO=""
if [ "$(id -u)" -ne 0 ]; then
  SUDO="sudo"
fi
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update
$SUDO apt-get install -y --no-install-recommends "${missing[@]}"
