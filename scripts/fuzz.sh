#!/usr/bin/env bash
# Fuzzes the model file reader for a bounded time under AddressSanitizer,
# starting from the test fixtures and the real models.
#   scripts/fuzz.sh [seconds]     (default 60)
# Prints the number of executions reached; exits non-zero when the fuzzer
# finds a crash, a leak or a hang (the input is kept in build-fuzz/findings).
set -euo pipefail
cd "$(dirname "$0")/.."
seconds="${1:-60}"
build=build-fuzz

cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_C_COMPILER=clang-14 -DCMAKE_CXX_COMPILER=clang++-14 \
  -DDROVAN_BUILD_FUZZ=ON -DDROVAN_BUILD_TESTS=OFF -DDROVAN_BUILD_BENCH=OFF >/dev/null
cmake --build "$build" -j4 --target model_reader_fuzz write_fuzz_seeds

corpus="$build/corpus"
findings="$build/findings"
rm -rf "$corpus" "$findings"
mkdir -p "$corpus" "$findings"
"$build/fuzz/write_fuzz_seeds" "$corpus"
# The real models are read in place as a second, read-only seed folder; new
# inputs go to the first folder only.
seeds=("$corpus")
[ -d ../shared/data/models ] && seeds+=(../shared/data/models)

log="$build/fuzz.log"
status=0
# matio sizes its buffers by the dimensions a file claims. Claims beyond
# 256 MiB (real models need well under 1 MiB) get no memory, as they would
# on a machine without it, instead of stalling the run on giant mappings.
ASAN_OPTIONS=allocator_may_return_null=1:max_allocation_size_mb=256:detect_leaks=1 \
  "$build/fuzz/model_reader_fuzz" "${seeds[@]}" -max_total_time="$seconds" -timeout=10 \
  -rss_limit_mb=4096 -max_len=1048576 -print_final_stats=1 -artifact_prefix="$findings/" \
  >"$log" 2>&1 || status=$?
runs=$(grep -o 'stat::number_of_executed_units: *[0-9]*' "$log" | grep -o '[0-9]*$' || true)
echo "model reader fuzzing: ${runs:-0} executions in ${seconds} s"
if [ "$status" -ne 0 ]; then
  echo "the fuzzer found a problem (status $status), see $log and $findings:" >&2
  tail -40 "$log" >&2
fi
exit "$status"
