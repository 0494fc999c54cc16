#!/usr/bin/env bash
# Runs spotbatch over the files of a list on one machine with GNU parallel:
# the list is cut into slices of consecutive lines, each job is one spotbatch
# over one slice (so each job loads the models once), and the records come
# out concatenated in list order, exactly as one spotbatch over the whole
# list would write them (apart from the "ms" times).
#
#   scripts/spotbatch_parallel.sh [-j JOBS] [-s LINES] LIST OUTPUT.jsonl SPOTBATCH-OPTIONS...
#
#   -j JOBS   jobs at once (default: one per CPU)
#   -s LINES  list lines per job (default: the list shared evenly among the jobs;
#             smaller slices even out inputs of uneven cost)
#
# SPOTBATCH-OPTIONS are those of spotbatch (models, thresholds, --draw...),
# without -o: the jobs write to standard output, which the script collects.
#
# For example, four jobs of one detection thread each:
#   scripts/spotbatch_parallel.sh -j 4 photos.txt records.jsonl -m person_final.mat --threads 1
#
# SPOTBATCH names the program (default: spotbatch on PATH). OUTPUT.jsonl is
# written under a temporary name and appears only when every job has ended
# with its records written; a refused job (a bad option or model) leaves no
# output. Exit status: the highest of the jobs' (0 every input processed,
# 1 some failed, 2 refused).
set -euo pipefail

usage() {
  echo "usage: $0 [-j JOBS] [-s LINES] LIST OUTPUT.jsonl SPOTBATCH-OPTIONS..." >&2
  exit 2
}

jobs=$(nproc)
lines_per_job=""
while getopts "j:s:" option; do
  case $option in
    j) jobs=$OPTARG ;;
    s) lines_per_job=$OPTARG ;;
    *) usage ;;
  esac
done
shift $((OPTIND - 1))
[ $# -ge 2 ] || usage
list=$1
output=$2
shift 2
spotbatch=${SPOTBATCH:-spotbatch}

for number in "$jobs" ${lines_per_job:+"$lines_per_job"}; do
  [[ $number =~ ^[1-9][0-9]*$ ]] || { echo "$0: '$number' is not a positive whole number" >&2; exit 2; }
done
[ -f "$list" ] && [ -r "$list" ] || { echo "$0: cannot read the list $list" >&2; exit 2; }
command -v parallel >/dev/null || { echo "$0: GNU parallel is not installed" >&2; exit 2; }

if [ -z "$lines_per_job" ]; then
  count=$(grep -c '' "$list" || true)
  lines_per_job=$(( (count + jobs - 1) / jobs ))
  [ "$lines_per_job" -ge 1 ] || lines_per_job=1
fi

partial=$(mktemp "$(dirname "$output")/.$(basename "$output").partial-XXXXXX") ||
  { echo "$0: cannot write beside $output" >&2; exit 2; }
joblog=$(mktemp)
trap 'rm -f "$partial" "$joblog"' EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

# --pipe hands each job its slice of the list on standard input, --keep-order
# writes the jobs' records in slice order, --quote keeps options with spaces
# whole. Failed jobs are judged from the job log below.
status=0
parallel --pipe -N "$lines_per_job" -j "$jobs" --keep-order --quote --joblog "$joblog" \
  "$spotbatch" "$@" --list - < "$list" > "$partial" || status=$?

# The job log's columns 7 and 8 are each job's exit status and signal;
# parallel itself ends with 255 when it could not run the jobs.
worst=$(awk 'NR > 1 { status = ($8 != 0) ? 2 : $7; if (status > worst) worst = status }
             END { print worst + 0 }' "$joblog")
if [ "$status" -eq 255 ] || [ "$worst" -ge 2 ]; then
  echo "$0: a job was refused or ended by a signal; no output written" >&2
  exit 2
fi
chmod "$(printf '%o' $(( 0666 & ~$(umask) )))" "$partial"
mv -f "$partial" "$output"
exit "$worst"
