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

bool namesController(const std::string& controllers, const std::string& wanted) {
    std::istringstream list(controllers);
    for (std::string name; std::getline(list, name, ',');) {
        if (name == wanted) {
            return true;
        }
    }
    return false;
}

// The groups of /proc/PID/cgroup that bind: the unified hierarchy's
// ("0::PATH") and those of version 1 whose controllers include controller;
// use(unified, group) is called for each.
template <typename Use>
void forEachBindingGroup(const std::string& membership, const std::string& controller, Use use) {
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
            use(true, group);
        } else if (namesController(controllers, controller)) {
            use(false, group);
        }
    }
}

constexpr int kNoQuota = 0;

// The CPUs a quota of quota microseconds every period microseconds keeps
// busy, rounded up; kNoQuota for none ("max", -1, or no number).
int cpusOf(long long quota, long long period) {
    if (quota <= 0 || period <= 0) {
        return kNoQuota;
    }
    return static_cast<int>(std::min<long long>((quota + period - 1) / period, std::numeric_limits<int>::max()));
}

int quotaInFolder(const std::string& folder, bool unified) {
    long long quota = 0;
    long long period = 0;
    if (unified) {
        std::ifstream file(folder + "/cpu.max");
        if (!(file >> quota >> period)) {
            return kNoQuota;
        }
    } else {
        std::ifstream quotaFile(folder + "/cpu.cfs_quota_us");
        std::ifstream periodFile(folder + "/cpu.cfs_period_us");
        if (!(quotaFile >> quota) || !(periodFile >> period)) {
            return kNoQuota;
        }
    }
    return cpusOf(quota, period);
}

int smallerQuota(int a, int b) {
    if (a == kNoQuota || b == kNoQuota) {
        return std::max(a, b);
    }
    return std::min(a, b);
}

int smallestQuotaUpFrom(const std::string& root, std::string group, bool unified) {
    int quota = quotaInFolder(root, unified);
    while (!group.empty() && group != "/") {
        quota = smallerQuota(quota, quotaInFolder(root + group, unified));
        group.erase(group.find_last_of('/'));
    }
    return quota;
}

std::string membershipOfThisProcess() {
    std::ifstream file("/proc/self/cgroup");
    std::ostringstream membership;
    membership << file.rdbuf();
    return membership.str();
}

}  // namespace

std::size_t controlGroupMemoryLimit(const std::string& membership, const std::string& mount) {
    // Read even when the process's own group is not listed: inside a control
    // group namespace the mount's own folder is the process's group.
    std::size_t limit = std::min(limitIn(mount + "/memory.max"), limitIn(mount + "/memory/memory.limit_in_bytes"));
    forEachBindingGroup(membership, "memory", [&](bool unified, const std::string& group) {
        limit = std::min(limit, unified ? smallestLimitUpFrom(mount, group, "memory.max")
                                        : smallestLimitUpFrom(mount + "/memory", group, "memory.limit_in_bytes"));
    });
    return limit;
}

std::size_t processControlGroupMemoryLimit() {
    return controlGroupMemoryLimit(membershipOfThisProcess(), "/sys/fs/cgroup");
}

int controlGroupCpuQuota(const std::string& membership, const std::string& mount) {
    // As for the memory limit, the mount's own folder counts too.
    int quota = smallerQuota(quotaInFolder(mount, true), quotaInFolder(mount + "/cpu", false));
    forEachBindingGroup(membership, "cpu", [&](bool unified, const std::string& group) {
        quota = smallerQuota(quota, smallestQuotaUpFrom(unified ? mount : mount + "/cpu", group, unified));
    });
    return quota;
}

int processControlGroupCpuQuota() { return controlGroupCpuQuota(membershipOfThisProcess(), "/sys/fs/cgroup"); }

}  // namespace drovan
