#!/usr/bin/env bash
# Fuzzes the model reader and detection under AddressSanitizer and
# UndefinedBehaviorSanitizer (clang, libFuzzer) for a bounded time.
#   scripts/fuzz.sh [SECONDS [JOBS]]     (defaults: 60 seconds, 1 job)
# Three runs go side by side:
#   reader     the model reader target, JOBS workers for SECONDS, seeded with
#              the test fixtures; inputs up to 32 KiB
#   detection  the detection target, JOBS workers for SECONDS, seeded with
#              the fixtures and one-component models made from the real ones
#   reader-large  the model reader target, one worker for a third of
#              SECONDS, seeded with the real models and the HDF5-based
#              fixtures, which take 50 to 170 ms each
# Prints executions per second per worker and the total of each run and
# target. A worker that finds a crash, undefined behaviour, a leak, a hang
# or excess memory keeps the input in build-fuzz/findings and starts afresh
# until its time is up; the script then exits non-zero.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds="${1:-60}"
jobs="${2:-1}"
build=build-fuzz
models=../shared/data/models

cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_C_COMPILER=clang-14 -DCMAKE_CXX_COMPILER=clang++-14 \
  -DDROVAN_BUILD_FUZZ=ON -DDROVAN_BUILD_TESTS=OFF -DDROVAN_BUILD_BENCH=OFF >/dev/null
cmake --build "$build" -j8 --target model_reader_fuzz model_detection_fuzz write_fuzz_seeds

seeds="$build/seeds"
corpus="$build/corpus"
findings="$build/findings"
logs="$build/logs"
rm -rf "$seeds" "$corpus" "$findings" "$logs"
mkdir -p "$findings" "$logs"
if [ -d "$models" ]; then
  "$build/fuzz/write_fuzz_seeds" "$seeds" "$models"
else
  echo "no real models at $models: seeding with the fixtures alone"
  "$build/fuzz/write_fuzz_seeds" "$seeds"
  mkdir -p "$seeds/components"
fi
large_seeds=("$seeds/hdf5")
[ -d "$models" ] && large_seeds+=("$models")

# Each input is written over a scratch file; in memory it costs nothing.
scratch_parent=/dev/shm
[ -d "$scratch_parent" ] && [ -w "$scratch_parent" ] || scratch_parent="${TMPDIR:-/tmp}"
scratch=$(mktemp -d "$scratch_parent/drovan-fuzz.XXXXXX")
pids=()
stop_workers() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
}
trap 'stop_workers; rm -rf "$scratch"' EXIT
trap 'exit 130' INT TERM

export UBSAN_OPTIONS=print_stacktrace=1

# A worker that does not end by itself (a hang that libFuzzer's watchdog
# does not catch, seen once with a detection that ran minutes in many
# threads) is stopped this long after its fuzzing time; its scratch folder
# then holds the input it was working on.
grace=120

# worker NAME K TARGET SECONDS ALLOCATION_MB FLAG_OR_SEED_FOLDER...
# Fuzzes for SECONDS and starts afresh from the run's corpus after each
# finding, so that one known fault does not end a long session. New inputs
# go to the run's own corpus folder; the seed folders are only read. matio
# sizes its buffers by the dimensions a file claims and zeroes what the file
# does not hold, so a few damaged bytes can claim gigabytes: allocations
# beyond ALLOCATION_MB get no memory, as on a machine without it, instead of
# stalling the run.
worker() {
  local name=$1 k=$2 target=$3 time=$4 allocation=$5
  shift 5
  local input="$scratch/$name-$k" end=$(( SECONDS + time )) attempt=0 found=0 child=
  mkdir -p "$input"
  trap 'kill "$child" 2>/dev/null; exit 143' TERM
  while (( SECONDS < end )); do
    attempt=$(( attempt + 1 ))
    local log="$logs/$name/$k.$attempt.log" left=$(( end - SECONDS )) status=0
    TMPDIR="$input" ASAN_OPTIONS=allocator_may_return_null=1:max_allocation_size_mb=$allocation:detect_leaks=1 \
      timeout -k 10 $(( left + grace )) \
      "$build/fuzz/$target" "$corpus/$name" "$@" -max_total_time="$left" -print_final_stats=1 \
      -artifact_prefix="$findings/$name-" >"$log" 2>&1 &
    child=$!
    wait "$child" || status=$?
    [ "$status" -eq 0 ] && break
    found=1
    echo "$log" >>"$logs/failed"
    if [ "$status" -eq 124 ] || [ "$status" -eq 137 ]; then
      echo "passed its deadline: a hang" >>"$log"
      cp "$input"/* "$findings/$name-hang-$k.$attempt" 2>/dev/null || true
    fi
  done
  return "$found"
}

# start NAME TARGET WORKERS SECONDS ALLOCATION_MB FLAG_OR_SEED_FOLDER...
start() {
  local name=$1 target=$2 workers=$3
  shift 3
  mkdir -p "$corpus/$name" "$logs/$name"
  for ((k = 1; k <= workers; k++)); do
    worker "$name" "$k" "$target" "$@" &
    pids+=("$!")
  done
}

large_seconds=$(( seconds / 3 > 10 ? seconds / 3 : 10 ))
: >"$logs/failed"
# Inputs of the reader run are at most 32 KiB, so no genuine array of theirs
# needs more than 64 MiB even when compressed; detection may use 256 MiB.
start reader model_reader_fuzz "$jobs" "$seconds" 64 \
  -max_len=32768 -timeout=10 -rss_limit_mb=2048 "$seeds/fixtures"
start detection model_detection_fuzz "$jobs" "$seconds" 256 \
  -max_len=131072 -timeout=20 -rss_limit_mb=1024 "$seeds/fixtures" "$seeds/components"
start reader-large model_reader_fuzz 1 "$large_seconds" 256 \
  -max_len=1048576 -timeout=10 -rss_limit_mb=2048 "${large_seeds[@]}"
for pid in "${pids[@]}"; do
  wait "$pid" || true
done
pids=()

# executions NAME: the executions of every worker of a run, restarts
# included.
executions() {
  cat "$logs/$1"/*.log | sed -n 's/^stat::number_of_executed_units: *\([0-9]*\)$/\1/p' |
    awk '{ s += $1 } END { print s + 0 }'
}
report() {
  local name=$1 workers=$2 time=$3
  local runs
  runs=$(executions "$name")
  printf '%-13s %10d executions in %5d s, %6d per second per worker (%d workers)\n' \
    "$name:" "$runs" "$time" $(( runs / (workers * time) )) "$workers"
}
echo "== fuzzing results"
report reader "$jobs" "$seconds"
report reader-large 1 "$large_seconds"
echo "model reader target: $(( $(executions reader) + $(executions reader-large) )) executions"
report detection "$jobs" "$seconds"

if [ -s "$logs/failed" ]; then
  echo "the fuzzer found $(wc -l <"$logs/failed") problem(s); inputs in $findings:" >&2
  ls -l "$findings" >&2
  while read -r log; do
    echo "--- $log" >&2
    grep -E 'ERROR|SUMMARY|runtime error|uncaught exception|deadline|Test unit written' "$log" >&2 || true
  done <"$logs/failed"
  first=$(head -1 "$logs/failed")
  echo "--- the first in full: $first" >&2
  grep -v -E '^#[0-9]+' "$first" | tail -60 >&2
  echo "re-run an input with: ASAN_OPTIONS=allocator_may_return_null=1:max_allocation_size_mb=256 $build/fuzz/model_reader_fuzz INPUT" \
    "(model_detection_fuzz for detection-*)" >&2
  exit 1
fi
