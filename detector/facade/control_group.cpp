#include "facade/control_group.h"

#include <algorithm>
#include <fstream>
#include <limits>
#include <sstream>

namespace drovan {

namespace {

constexpr std::size_t kNoLimit = std::numeric_limits<std::size_t>::max();

// The limit a control group file holds; kNoLimit when it is missing, says
// "max" or holds no positive number.
std::size_t limitIn(const std::string& path) {
    std::ifstream file(path);
    unsigned long long value = 0;
    if (!(file >> value) || value == 0) {
        return kNoLimit;
    }
    return static_cast<std::size_t>(std::min<unsigned long long>(value, kNoLimit));
}

// The smallest limit in folder root + group and in each folder above it up to
// root itself, the group being a path from the hierarchy's root ("/a/b").
std::size_t smallestLimitUpFrom(const std::string& root, std::string group, const std::string& fileName) {
    std::size_t limit = limitIn(root + "/" + fileName);
    while (!group.empty() && group != "/") {
        limit = std::min(limit, limitIn(root + group + "/" + fileName));
        group.erase(group.find_last_of('/'));
    }
    return limit;
}

bool namesMemoryController(const std::string& controllers) {
    std::istringstream list(controllers);
    for (std::string name; std::getline(list, name, ',');) {
        if (name == "memory") {
            return true;
        }
    }
    return false;
}

}  // namespace

std::size_t controlGroupMemoryLimit(const std::string& membership, const std::string& mount) {
    // Read even when the process's own group is not listed: inside a control
    // group namespace the mount's own folder is the process's group.
    std::size_t limit = std::min(limitIn(mount + "/memory.max"), limitIn(mount + "/memory/memory.limit_in_bytes"));
    std::istringstream lines(membership);
    for (std::string line; std::getline(lines, line);) {
        const std::size_t first = line.find(':');
        const std::size_t second = first == std::string::npos ? first : line.find(':', first + 1);
        if (second == std::string::npos) {
            continue;
        }
        const std::string controllers = line.substr(first + 1, second - first - 1);
        const std::string group = line.substr(second + 1);
        if (group.empty() || group[0] != '/') {
            continue;
        }
        if (line.compare(0, first, "0") == 0 && controllers.empty()) {
            limit = std::min(limit, smallestLimitUpFrom(mount, group, "memory.max"));
        } else if (namesMemoryController(controllers)) {
            limit = std::min(limit, smallestLimitUpFrom(mount + "/memory", group, "memory.limit_in_bytes"));
        }
    }
    return limit;
}

std::size_t processControlGroupMemoryLimit() {
    std::ifstream file("/proc/self/cgroup");
    std::ostringstream membership;
    membership << file.rdbuf();
    return controlGroupMemoryLimit(membership.str(), "/sys/fs/cgroup");
}

}  // namespace drovan
