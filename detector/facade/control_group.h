// The memory limit that a process's control groups set on it: the one of its
// own group and of every group above it, since each of them binds.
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

}  // namespace drovan

#endif
