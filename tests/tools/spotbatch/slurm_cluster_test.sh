#!/usr/bin/env bash
# The Slurm recipe on a real one-node cluster: starts munged, slurmctld and
# slurmd on this machine (127.0.0.1 only, everything in a scratch folder),
# submits scripts/spotbatch_slurm.sh as a job array over the shared photos and
# the crossing clip, merges the parts in a job that depends on the array, and
# compares the merged records with one spotbatch run over the whole list
# (equal apart from the "ms" times); beside it, an array whose second task
# meets a missing file must keep its merge from ever running. Every daemon it
# started is stopped when it ends, whether it passes or fails.
#
#   slurm_cluster_test.sh SPOTBATCH SOURCE-DIR
#
# Exit status: 0 passed, 1 failed, 77 skipped (not root, Slurm or munge not
# installed, or the shared data absent).
set -euo pipefail

readonly kSkip=77
# The jobs' bound, from their submission to the last check of their ends.
readonly kWaitSeconds=180

skip() { echo "SKIPPED: $*" >&2; exit "$kSkip"; }
fail() { echo "FAILED: $*" >&2; exit 1; }

[ $# -eq 2 ] || { echo "usage: $0 SPOTBATCH SOURCE-DIR" >&2; exit 2; }
spotbatch=$(realpath "$1")
source_dir=$(realpath "$2")
recipe=$source_dir/scripts/spotbatch_slurm.sh
data=$(realpath -m "$source_dir/../shared/data")

[ "$(id -u)" -eq 0 ] || skip "a test cluster's daemons run as root; this is uid $(id -u)"
for command in munged munge slurmctld slurmd sbatch squeue scontrol sinfo scancel python3; do
  command -v "$command" > /dev/null ||
    skip "$command is not installed (bash scripts/setup.sh installs munge, slurmctld, slurmd and slurm-client)"
done
[ -d "$data/images" ] && [ -d "$data/video" ] || skip "shared data not found at $data"

# Nothing of an enclosing job or of the machine's own cluster may leak in.
while IFS='=' read -r name _; do
  case $name in SLURM_*) unset "$name" ;; esac
done < <(env)

scratch=$(mktemp -d "${TMPDIR:-/tmp}/drovan-slurm.XXXXXX")
# munged serves its socket only from folders that everyone may enter and no
# one else may write to.
chmod 755 "$scratch"
mkdir -m 755 "$scratch/munge" "$scratch/log"
mkdir -m 700 "$scratch/state" "$scratch/spool"
mkdir "$scratch/work"
export SLURM_CONF=$scratch/slurm.conf
munge_socket=$scratch/munge/socket

# Process IDs of the daemons started here, stopped in reverse order.
daemons=()

# Lists the logs of the daemons and of the jobs, for a failure's diagnosis.
show_logs() {
  local log
  for log in "$scratch"/log/*.log "$scratch"/work/*.log; do
    [ -f "$log" ] || continue
    echo "---- $log (last lines)" >&2
    tail -n 20 "$log" >&2
  done
}

# Cancels the jobs, waits a bounded time for the job steps to end (they
# outlive slurmd, which starts them), then ends the daemons, each by its
# process ID, and whatever step is still left.
stop_cluster() {
  local status=$? pid i
  # A signal now would leave the daemons running.
  trap - EXIT
  trap '' INT TERM
  [ "$status" -eq 0 ] || [ "$status" -eq "$kSkip" ] || show_logs
  if [ ${#daemons[@]} -gt 1 ]; then
    scancel --quiet --full --user=root 2> /dev/null || true
    wait_for 100 no_job_steps || true
  fi
  for ((i = ${#daemons[@]} - 1; i >= 0; i--)); do
    stop_process "${daemons[i]}"
  done
  for pid in $(job_steps); do
    stop_process "$pid"
  done
  rm -rf "$scratch"
  exit "$status"
}
trap stop_cluster EXIT
trap 'exit 1' INT TERM

stop_process() {
  local pid=$1 i
  kill -TERM "$pid" 2> /dev/null || return 0
  for ((i = 0; i < 100; i++)); do
    kill -0 "$pid" 2> /dev/null || { wait "$pid" 2> /dev/null || true; return 0; }
    sleep 0.1
  done
  kill -KILL "$pid" 2> /dev/null || true
  wait "$pid" 2> /dev/null || true
}

# slurmd and the job steps it starts carry this in their environment, which
# tells them from any other cluster's on the machine.
cluster_mark="DROVAN_TEST_CLUSTER=$scratch"

# Process IDs of the job steps of this cluster that are still running.
job_steps() {
  local environ pid
  for environ in /proc/[0-9]*/environ; do
    pid=${environ#/proc/}
    pid=${pid%/environ}
    [ "$pid" = "${daemons[2]:-}" ] && continue
    { tr '\0' '\n' < "$environ"; } 2> /dev/null | grep -qxF "$cluster_mark" && echo "$pid"
  done
  return 0
}

no_job_steps() { [ -z "$(job_steps)" ]; }

free_port() {
  python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}

# Waits up to $1 tenths of a second for the command that follows to succeed.
wait_for() {
  local tenths=$1 i
  shift
  for ((i = 0; i < tenths; i++)); do
    "$@" > /dev/null 2>&1 && return 0
    sleep 0.1
  done
  return 1
}

start_munge() {
  head -c 1024 /dev/urandom > "$scratch/munge/munge.key"
  chmod 400 "$scratch/munge/munge.key"
  munged --foreground --socket="$munge_socket" --key-file="$scratch/munge/munge.key" \
    --pid-file="$scratch/munge/munged.pid" --log-file="$scratch/log/munged.log" \
    --seed-file="$scratch/munge/seed" 2>> "$scratch/log/munged.log" &
  daemons+=($!)
  wait_for 100 munge --socket="$munge_socket" --no-input || fail "munged did not answer on $munge_socket"
}

# This machine as the one node, with the CPUs and memory slurmd finds.
node_line() {
  slurmd -C | head -n 1 | sed -E 's/^NodeName=[^ ]+/NodeName=localhost NodeAddr=127.0.0.1 NodeHostname=localhost/'
}

write_slurm_conf() {
  local node
  node=$(node_line)
  [[ $node == *CPUs=* && $node == *RealMemory=* ]] || fail "slurmd -C printed no CPUs and memory: $node"
  : > "$scratch/plugstack.conf"
  cat > "$SLURM_CONF" << EOF
ClusterName=drovantest
SlurmctldHost=localhost(127.0.0.1)
SlurmctldPort=$(free_port)
SlurmdPort=$(free_port)
SlurmUser=root
SlurmdUser=root
AuthType=auth/munge
CredType=cred/munge
AuthInfo=socket=$munge_socket
PlugStackConfig=$scratch/plugstack.conf
StateSaveLocation=$scratch/state
SlurmdSpoolDir=$scratch/spool
SlurmctldPidFile=$scratch/slurmctld.pid
SlurmdPidFile=$scratch/slurmd.pid
SlurmctldLogFile=$scratch/log/slurmctld.log
SlurmdLogFile=$scratch/log/slurmd.log
ProctrackType=proctrack/linuxproc
TaskPlugin=task/none
SelectType=select/cons_tres
SelectTypeParameters=CR_Core_Memory
MpiDefault=none
SwitchType=switch/none
JobAcctGatherType=jobacct_gather/none
AccountingStorageType=accounting_storage/none
JobCompType=jobcomp/none
ReturnToService=2
MailProg=/bin/true
$node State=UNKNOWN
PartitionName=test Nodes=localhost Default=YES MaxTime=INFINITE State=UP
EOF
}

left_the_queue() { [ -z "$(squeue --noheader --jobs="$1" 2> /dev/null)" ]; }

node_is_idle() { [ "$(sinfo --noheader --nodes=localhost --format=%t)" = idle ]; }

start_slurm() {
  slurmctld -D -f "$SLURM_CONF" 2> "$scratch/log/slurmctld-stderr.log" &
  daemons+=($!)
  wait_for 150 scontrol ping || fail "slurmctld did not answer"
  env "$cluster_mark" slurmd -D -N localhost -f "$SLURM_CONF" 2> "$scratch/log/slurmd-stderr.log" &
  daemons+=($!)
  wait_for 300 node_is_idle || fail "the node did not become idle: $(sinfo --noheader 2>&1)"
}

# Waits until the job has left the queue, or the jobs' time is up; then
# prints its final state (one word for each state its tasks ended in).
wait_for_job() {
  wait_until_time_is_up left_the_queue "$1" || true
  scontrol show job "$1" | sed -nE 's/.*JobState=([A-Z_]+).*/\1/p' | sort -u | tr '\n' ' '
}

# Whether the job waits for a dependency that can no longer be met.
never_runs() {
  [ "$(squeue --noheader --jobs="$1" --format=%r 2> /dev/null)" = DependencyNeverSatisfied ]
}

# Waits until the command that follows succeeds, or the jobs' time is up.
wait_until_time_is_up() {
  while [ "$SECONDS" -lt "$deadline" ]; do
    "$@" && return 0
    sleep 0.5
  done
  return 1
}

# The records of a JSON Lines file, one a line, without their "ms" times, so
# that two runs compare as text.
records_without_times() {
  python3 -c '
import json, sys
for line in open(sys.argv[1]):
    record = json.loads(line)
    record.pop("ms", None)
    print(json.dumps(record, sort_keys=True))' "$1"
}

start_munge
write_slurm_conf
start_slurm

cd "$scratch/work"
for photo in "$data"/images/*.jpg; do echo "$photo"; done > photos.txt
echo "$data/video/crossing.mp4" >> photos.txt
options=(-m "$data/models/inriaperson_final.mat" -t -1.5 --max-side 320 --every 10 --threads 1)

# Submits the recipe as an array of $1 tasks over the list $2, with parts in
# $3, and the merge of the parts into $4 as a job that runs only once every
# task has ended with status 0; sets array and merge to their job IDs.
submit_with_merge() {
  array=$(sbatch --parsable --array=0-$(($1 - 1)) --cpus-per-task=1 --mem=1G "$recipe" "$2" "$3" "${options[@]}")
  merge=$(sbatch --parsable --dependency=afterok:"$array" --cpus-per-task=1 --mem=16M --output="$4.log" \
    --wrap "cat $3/part-*.jsonl > $4")
}

# Three tasks over the four inputs (one, one, then two), each with one CPU
# and memory that a detection at this size needs many times over; beside
# them, two tasks of which the second meets a missing file.
export SPOTBATCH=$spotbatch
deadline=$((SECONDS + kWaitSeconds))
submit_with_merge 3 photos.txt parts records.jsonl
good_array=$array good_merge=$merge
printf '%s\n' "$data/images/000084.jpg" "$scratch/missing.jpg" > broken.txt
submit_with_merge 2 broken.txt broken-parts broken.jsonl
broken_array=$array broken_merge=$merge

"$spotbatch" "${options[@]}" --list photos.txt -o whole.jsonl 2> whole.err || fail "spotbatch: $(cat whole.err)"

state=$(wait_for_job "$good_array")
[ "$state" = "COMPLETED " ] || fail "the array's tasks ended $state"
state=$(wait_for_job "$good_merge")
[ "$state" = "COMPLETED " ] || fail "the merge job ended $state"
[ "$(ls parts)" = "$(printf 'part-%05d.jsonl\n' 0 1 2)" ] || fail "the parts are $(ls parts | tr '\n' ' ')"

records_without_times whole.jsonl > expected.txt
records_without_times records.jsonl > merged.txt
diff expected.txt merged.txt >&2 || fail "the cluster's merged records differ from one run's"
# Three photos and three of the clip's 30 frames, with people found in them.
[ "$(wc -l < expected.txt)" -eq 6 ] || fail "one run gave $(wc -l < expected.txt) records, not 6"
grep -q '"box"' expected.txt || fail "no detections in the records"

# A task whose input fails ends FAILED, so the merge never runs.
state=$(wait_for_job "$broken_array")
[ "$state" = "COMPLETED FAILED " ] || fail "the tasks with a missing input ended $state"
wait_until_time_is_up never_runs "$broken_merge" ||
  fail "the merge after a failed task is $(squeue --noheader --jobs="$broken_merge" --format='%T %r' 2>&1)"
[ ! -e broken.jsonl ] || fail "the merge after a failed task ran"
echo "the job array's merged records equal one run's ($(wc -l < merged.txt) records);" \
  "a failed task keeps its merge from running"
