#!/usr/bin/env bash
# Installs what is needed, then builds and runs every test: once in a plain
# build, the core's tests once more in a build without drovan.h, once with
# AddressSanitizer and UndefinedBehaviorSanitizer (which also reports leaks),
# the tests of work on many threads once more under ThreadSanitizer, the check that the library compiles against OpenCV 5, and
# a minute of fuzzing the model reader and detection.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
jobs=$(nproc)

bash scripts/setup.sh

# The plain builds compile the tests' own code lighter (-O1, line tables
# only); the library and the programs keep their flags.
echo "== plain build"
cmake -S . -B build/release -DCMAKE_BUILD_TYPE=RelWithDebInfo -DDROVAN_QUICK_TEST_COMPILE=ON
cmake --build build/release -j"$jobs"
ctest --test-dir build/release --output-on-failure -j"$jobs"

echo "== core without drovan.h"
# The core's tests and the benchmarks need nothing of drovan.h: they build
# and pass without it too, as on OpenCV 5, which has no drovan.h.
cmake -S . -B build/legacy-off -DCMAKE_BUILD_TYPE=RelWithDebInfo -DDROVAN_LEGACY_API=OFF -DDROVAN_BUILD_PYTHON=OFF \
  -DDROVAN_QUICK_TEST_COMPILE=ON
cmake --build build/legacy-off -j"$jobs" --target drovan_core_tests drovan_benchmarks
ctest --test-dir build/legacy-off --output-on-failure -j"$jobs" -L core

echo "== sanitizer build"
cmake -S . -B build/sanitize -DCMAKE_BUILD_TYPE=RelWithDebInfo -DDROVAN_SANITIZE=ON -DDROVAN_BUILD_BENCH=OFF
cmake --build build/sanitize -j"$jobs"
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1 \
  ctest --test-dir build/sanitize --output-on-failure -j"$jobs"

echo "== thread sanitizer build"
# A sanitized extension cannot be loaded into the system's interpreter, and
# ThreadSanitizer does not follow a process that forks while threads run.
CC=clang-14 CXX=clang++-14 cmake -S . -B build/tsan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DDROVAN_TSAN=ON \
  -DDROVAN_BUILD_BENCH=OFF -DDROVAN_BUILD_PYTHON=OFF
cmake --build build/tsan -j"$jobs" --target test_detector_numeric test_detector_facade test_detector_facade_legacy
TSAN_OPTIONS="halt_on_error=1 suppressions=$root/tests/tsan.supp" \
  ctest --test-dir build/tsan --output-on-failure -j"$jobs" \
  -R '^(Parallelism|DetectorThreads|FacadeThreads|DetectAll|DetectTogether|FastPath|Workspace|DetectionsInFlight)\.|^ConvolutionBesidePyramid\.(GivesTheMapsAndDetectionsOfTheWholePyramidFirstOnASmallGrammar|AStopEndsTheDetectionAndTheWorkspaceServesTheNext)$' \
  -E 'Fork'

echo "== OpenCV 5"
bash scripts/check_opencv5.sh

if [ -f scripts/fuzz.sh ]; then
  echo "== fuzzing the model reader and detection"
  bash scripts/fuzz.sh 60 1
fi
