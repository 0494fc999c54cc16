#!/usr/bin/env bash
# Checks that the library builds on OpenCV 5, which has no C interface: every
# source of the library as configured without drovan.h (DROVAN_LEGACY_API
# off), with the flags the build gives it, and the public header
# drovan/detector.hpp, are compiled against the headers of Debian's OpenCV 5
# development packages in ../shared/opencv5 instead of OpenCV 4's (syntax
# only: their libraries need a newer C library than this system has).
#   scripts/check_opencv5.sh [folder of the OpenCV 5 .deb packages]
# Exits non-zero when a file does not compile.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
packages=${1:-$root/../shared/opencv5}
scratch=$root/build/opencv5

if ! ls "$packages"/libopencv-core-dev_5*.deb >/dev/null 2>&1; then
  echo "OpenCV 5 packages not found in $packages" >&2
  exit 1
fi
rm -rf "$scratch"
mkdir -p "$scratch/unpacked"
for deb in "$packages"/libopencv-*-dev_5*.deb; do
  dpkg-deb -x "$deb" "$scratch/unpacked"
done
version_header=$scratch/unpacked/usr/include/opencv5/opencv2/core/version.hpp
if [ ! -f "$version_header" ]; then
  echo "the packages hold no OpenCV 5 headers" >&2
  exit 1
fi

# The build configuration decides which sources the library holds and how
# each is compiled.
cmake -S . -B "$scratch/configured" -DDROVAN_LEGACY_API=OFF -DDROVAN_BUILD_TESTS=OFF \
  -DDROVAN_BUILD_BENCH=OFF -DDROVAN_BUILD_PYTHON=OFF -DCMAKE_EXPORT_COMPILE_COMMANDS=ON >/dev/null

# Every compile command of those sources, its OpenCV 4 include folder swapped
# for OpenCV 5's, its object file for a syntax check that fails on warnings.
/usr/bin/python3 - "$scratch" <<'PYTHON' > "$scratch/commands.sh"
import json, shlex, sys
scratch = sys.argv[1]
sources = {line.strip() for line in open(f"{scratch}/configured/drovan_sources.txt") if line.strip()}
opencv5 = [f"-I{scratch}/unpacked/usr/include/opencv5", f"-I{scratch}/unpacked/usr/include/x86_64-linux-gnu/opencv5"]
for entry in json.load(open(f"{scratch}/configured/compile_commands.json")):
    if entry["file"] not in sources:
        continue
    words = shlex.split(entry["command"])
    command, skip = [], False
    for i, word in enumerate(words):
        if skip:
            skip = False
        elif word in ("-o", "-c"):
            skip = True
        elif word == "-isystem" and "opencv4" in words[i + 1]:
            skip = True
        elif "opencv4" in word:
            pass
        else:
            command.append(word)
    command += opencv5 + ["-fsyntax-only", "-Werror", entry["file"]]
    print("cd " + shlex.quote(entry["directory"]) + " && " + shlex.join(command))
PYTHON

# As many files at once as there are processors; each file's errors go to a
# file of its own and are shown after all have been compiled.
failed=0
checked=0
running=0
mkdir -p "$scratch/errors"
while IFS= read -r command; do
  checked=$((checked + 1))
  (bash -c "$command" 2>"$scratch/errors/$checked.txt" || echo "${command##* }" >"$scratch/errors/$checked.failed") &
  running=$((running + 1))
  if [ "$running" -ge "$(nproc)" ]; then
    wait -n
    running=$((running - 1))
  fi
done < "$scratch/commands.sh"
wait
for ((k = 1; k <= checked; k++)); do
  if [ -f "$scratch/errors/$k.failed" ]; then
    echo "FAILED: $(cat "$scratch/errors/$k.failed")" >&2
    head -20 "$scratch/errors/$k.txt" >&2
    failed=$((failed + 1))
  fi
done
if ! echo '#include <drovan/detector.hpp>' | g++ -std=c++17 -fsyntax-only -Wall -Wextra -Werror \
    -Idetector/include -I"$scratch/unpacked/usr/include/opencv5" \
    -I"$scratch/unpacked/usr/include/x86_64-linux-gnu/opencv5" -x c++ - 2>"$scratch/errors.txt"; then
  echo "FAILED: detector/include/drovan/detector.hpp" >&2
  head -20 "$scratch/errors.txt" >&2
  failed=$((failed + 1))
fi
version=$(grep -m1 -o 'CV_VERSION_MAJOR *[0-9]*' "$version_header" | grep -o '[0-9]*$')
echo "OpenCV $version check: $checked library sources and drovan/detector.hpp compiled, $failed failed"
[ "$checked" -gt 0 ] && [ "$failed" -eq 0 ]
