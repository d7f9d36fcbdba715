#!/usr/bin/env bash
# Installs every Debian package the project builds or tests with. Idempotent:
# packages already present are not fetched again, and apt-get update runs only
# when something is missing.
set -euo pipefail

PACKAGES=(
  cmake ninja-build ccache g++ pkg-config git
  libgtest-dev libgmock-dev libbenchmark-dev
  libeigen3-dev libyaml-cpp-dev nlohmann-json3-dev
  libopencv-dev libceres-dev libcereal-dev rapidjson-dev libabsl-dev
  pybind11-dev python3-pybind11 python3-numpy python3-pytest python3-dev python3-yaml
  liblodepng-dev libopengv-dev libapriltag-dev libnanoflann-dev zlib1g-dev
  ffmpeg
)

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
echo "Installing: ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
