#!/usr/bin/env bash
# Installs what is needed, then builds and runs every test: once in a plain
# build, once with AddressSanitizer and UndefinedBehaviorSanitizer (which also
# reports leaks), then a minute of fuzzing the model reader and detection.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
jobs=$(nproc)

bash scripts/setup.sh

echo "== plain build"
cmake -S . -B build/release -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build build/release -j"$jobs"
ctest --test-dir build/release --output-on-failure -j"$jobs"

echo "== sanitizer build"
cmake -S . -B build/sanitize -DCMAKE_BUILD_TYPE=RelWithDebInfo -DDROVAN_SANITIZE=ON -DDROVAN_BUILD_BENCH=OFF
cmake --build build/sanitize -j"$jobs"
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1 \
  ctest --test-dir build/sanitize --output-on-failure -j"$jobs"

if [ -f scripts/fuzz.sh ]; then
  echo "== fuzzing the model reader and detection"
  bash scripts/fuzz.sh 60 1
fi
