#!/usr/bin/env bash
# Installs every Debian package that building, testing and running Drovan needs.
# Safe to run again: apt-get skips what is already installed.
set -euo pipefail

packages=(
  build-essential cmake pkg-config
  libopencv-dev libmatio-dev zlib1g-dev nlohmann-json3-dev
  libpugixml-dev
  libgtest-dev googletest libgmock-dev libbenchmark-dev
  clang-14 libclang-rt-14-dev
  xvfb xauth xdotool imagemagick openbox wmctrl libxcb1-dev
  valgrind
  dpkg-dev groff man-db
  parallel
  python3-dev python3-numpy pybind11-dev python3-pytest python3-opencv
  python3-setuptools python3-wheel python3-build python3-venv python3-pip
  python3-mypy
  libavformat-dev libavcodec-dev libavutil-dev libswscale-dev
  libavdevice-dev
  ffmpeg
  munge slurmctld slurmd slurm-client
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done

if [ ${#missing[@]} -gt 0 ]; then
  SUDO=""
  [ "$(id -u)" -ne 0 ] && SUDO="sudo"
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update
  $SUDO apt-get install -y --no-install-recommends "${missing[@]}"
fi
