// The memory limit and the CPU quota that a process's control groups set on
// it: those of its own group and of every group above it, since each of them
// binds.
#ifndef DROVAN_FACADE_CONTROL_GROUP_H
#define DROVAN_FACADE_CONTROL_GROUP_H

#include <cstddef>
#include <string>

namespace drovan {

// requires: membership is the text of a /proc/PID/cgroup file
//           ("ID:CONTROLLERS:PATH" lines); mount is where the control group
//           file systems are mounted (the unified hierarchy at mount, the
//           memory controller of version 1 at mount/memory).
// ensures: returns the smallest memory limit (memory.max, or
//          memory.limit_in_bytes) found in the groups' mount folder itself
//          and in every folder from the process's group up to it;
//          SIZE_MAX when none is set or none can be read.
std::size_t controlGroupMemoryLimit(const std::string& membership, const std::string& mount);

// ensures: controlGroupMemoryLimit for this process (/proc/self/cgroup,
//          /sys/fs/cgroup).
std::size_t processControlGroupMemoryLimit();

// requires: membership and mount as for controlGroupMemoryLimit (the CPU
//           controller of version 1 at mount/cpu).
// ensures: the smallest CPU quota, in CPUs (quota over period, rounded up,
//          at least 1), of cpu.max or of cpu.cfs_quota_us and
//          cpu.cfs_period_us in the same folders; 0 when none is set or
//          none can be read.
int controlGroupCpuQuota(const std::string& membership, const std::string& mount);

// ensures: controlGroupCpuQuota for this process.
int processControlGroupCpuQuota();

}  // namespace drovan

#endif
