#!/usr/bin/env bash
#SBATCH --job-name=spotbatch
#SBATCH --output=spotbatch-%A_%a.log
#SBATCH --cpus-per-task=4
# One task of a Slurm job array running spotbatch over a list of files: each
# task takes its slice of consecutive lines of the list and writes its records
# to OUTDIR/part-NNNNN.jsonl (NNNNN: the slice, from 00000), which appears only
# once the task has written it completely. The parts concatenated in name
# order hold the records of the whole list in list order.
#
#   sbatch --array=0-9 scripts/spotbatch_slurm.sh LIST OUTDIR SPOTBATCH-OPTIONS...
#   # when every task has ended:
#   cat OUTDIR/part-*.jsonl > records.jsonl
#
# The slices: SLICES when it is set, otherwise the array's task count
# (SLURM_ARRAY_TASK_COUNT); a task's slice is its SLURM_ARRAY_TASK_ID less the
# array's lowest (SLURM_ARRAY_TASK_MIN), so the array must be one unbroken
# range (0-9, or 1-10). Relative paths (LIST, OUTDIR and the paths in LIST)
# are taken from the job's folder: the one sbatch ran in, unless --chdir.
# SPOTBATCH names the program (default: spotbatch on PATH).
set -euo pipefail

# Prints the lines of slice index (from 0) of count slices of file:
# lines [index * n / count, (index + 1) * n / count) of its n lines, so that
# the slices in order hold every line exactly once.
slice_of() {
  awk -v index_="$2" -v count="$3" '
    NR == FNR { n++; next }
    { line = FNR - 1
      if (line >= int(index_ * n / count) && line < int((index_ + 1) * n / count)) print }' "$1" "$1"
}

is_whole() { [[ $1 =~ ^[0-9]+$ ]]; }

if [ $# -lt 2 ]; then
  echo "usage: sbatch --array=0-N $0 LIST OUTDIR SPOTBATCH-OPTIONS..." >&2
  exit 2
fi
list=$1
outdir=$2
shift 2

task=${SLURM_ARRAY_TASK_ID:-}
lowest=${SLURM_ARRAY_TASK_MIN:-0}
count=${SLICES:-${SLURM_ARRAY_TASK_COUNT:-}}
if ! is_whole "$task" || ! is_whole "$lowest" || ! is_whole "$count" || [ "$count" -lt 1 ]; then
  echo "$0: run as a job array task (SLURM_ARRAY_TASK_ID) with SLICES or SLURM_ARRAY_TASK_COUNT set" >&2
  exit 2
fi
slice=$((task - lowest))
if [ "$slice" -lt 0 ] || [ "$slice" -ge "$count" ]; then
  echo "$0: task $task is outside the $count slices that start at task $lowest" >&2
  exit 2
fi
[ -f "$list" ] && [ -r "$list" ] || { echo "$0: cannot read the list $list" >&2; exit 2; }

mkdir -p "$outdir"
part=$(printf '%s/part-%05d.jsonl' "$outdir" "$slice")
slice_of "$list" "$slice" "$count" | "${SPOTBATCH:-spotbatch}" "$@" --list - -o "$part"
