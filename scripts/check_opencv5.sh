#!/usr/bin/env bash
# Checks that the library builds on OpenCV 5, which has no C interface: every
# source of the library as configured without drovan.h (DROVAN_LEGACY_API
# off), and the public header drovan/detector.hpp, are compiled against the
# headers of Debian's OpenCV 5 development packages in ../shared/opencv5
# (syntax only: their libraries need a newer C library than this system has).
#   scripts/check_opencv5.sh [folder of the OpenCV 5 .deb packages]
# Exits non-zero when a file does not compile.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
packages=${1:-$root/../shared/opencv5}
scratch=build/opencv5

if ! ls "$packages"/libopencv-core-dev_5*.deb >/dev/null 2>&1; then
  echo "OpenCV 5 packages not found in $packages" >&2
  exit 1
fi
rm -rf "$scratch"
mkdir -p "$scratch/unpacked"
for deb in "$packages"/libopencv-*-dev_5*.deb; do
  dpkg-deb -x "$deb" "$scratch/unpacked"
done
opencv5=(-I"$scratch/unpacked/usr/include/opencv5" -I"$scratch/unpacked/usr/include/x86_64-linux-gnu/opencv5")
if [ ! -f "$scratch/unpacked/usr/include/opencv5/opencv2/core/version.hpp" ]; then
  echo "the packages hold no OpenCV 5 headers" >&2
  exit 1
fi

# The build configuration decides which sources the library holds.
cmake -S . -B "$scratch/configured" -DDROVAN_LEGACY_API=OFF -DDROVAN_BUILD_TESTS=OFF \
  -DDROVAN_BUILD_BENCH=OFF -DDROVAN_BUILD_PYTHON=OFF >/dev/null
mapfile -t sources < "$scratch/configured/drovan_sources.txt"

flags=(-std=c++17 -fsyntax-only -Wall -Wextra -Werror -DDROVAN_BUILDING_LIBRARY
       -Idetector/include -Idetector "${opencv5[@]}" $(pkg-config --cflags matio))
failed=0
for source in "${sources[@]}"; do
  if ! g++ "${flags[@]}" "$source" 2>"$scratch/errors.txt"; then
    echo "FAILED: ${source#$root/}" >&2
    head -20 "$scratch/errors.txt" >&2
    failed=$((failed + 1))
  fi
done
if ! echo '#include <drovan/detector.hpp>' | g++ "${flags[@]}" -x c++ - 2>"$scratch/errors.txt"; then
  echo "FAILED: detector/include/drovan/detector.hpp" >&2
  head -20 "$scratch/errors.txt" >&2
  failed=$((failed + 1))
fi
version=$(grep -m1 -o 'CV_VERSION_MAJOR *[0-9]*' "$scratch/unpacked/usr/include/opencv5/opencv2/core/version.hpp" | grep -o '[0-9]*$')
echo "OpenCV $version check: ${#sources[@]} library sources and drovan/detector.hpp, $failed failed"
exit $((failed > 0))
