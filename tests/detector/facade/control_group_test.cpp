// The memory limit and the CPU quota a process's control groups set: read
// from its own group and every group above it, in both hierarchies, on a
// tree written here.
#include "facade/control_group.h"

#include "support/shared_data.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <limits>
#include <string>
#include <utility>
#include <vector>

namespace {

namespace fs = std::filesystem;
using drovan::controlGroupCpuQuota;
using drovan::controlGroupMemoryLimit;

// The largest size_t means that no limit was found, so taking a minimum needs no special case for
// it.
constexpr std::size_t kNoLimit = std::numeric_limits<std::size_t>::max();

// Writes one line ended by a newline, as the kernel's files are, and makes the folders of the
// group on the way.
void writeLimit(const fs::path& file, const std::string& text) {
    fs::create_directories(file.parent_path());
    // The temporary stream closes at the end of this statement, so the content is on disk before
    // the code under test reads it.
    std::ofstream(file) << text << "\n";
}

// A fresh mount folder holding files (path below the mount, content).
std::string mountHolding(const std::vector<std::pair<std::string, std::string>>& files) {
    const fs::path mount = fs::path(testdata::scratchDir("control_group")) / "mount";
    // All cases use the same folder, and several of them the same group names, so a file left by
    // an earlier case could set the limit of a later one.
    fs::remove_all(mount);
    fs::create_directories(mount);
    for (const auto& [path, content] : files) {
        writeLimit(mount / path, content);
    }
    return mount.string();
}

// The membership text and the mount are both passed in, so the result does not depend on the
// groups the test itself runs in.
TEST(ControlGroupMemoryLimit, TheSmallestOfTheGroupAndEveryGroupAboveIt) {
    struct Case {
        const char* name;
        std::string membership;
        std::vector<std::pair<std::string, std::string>> files;  // path below the mount, content
        std::size_t limit;
    };
    // In the first case the three groups on the path hold max, 800000000 and max, and the one
    // number wins. Among the damaged lines, 0::relative has no leading slash and must be skipped,
    // or its 5 would be the answer; a limit file holding - or 0 counts as no limit.
    const std::vector<Case> cases = {
        {"a job's group below a limited one, as a batch system makes them",
         "0::/system.slice/job_5/step_batch\n",
         {{"system.slice/memory.max", "max"},
          {"system.slice/job_5/memory.max", "800000000"},
          {"system.slice/job_5/step_batch/memory.max", "max"}},
         800000000},
        {"the process's own group is the smallest",
         "0::/a/b\n",
         {{"a/memory.max", "2000"}, {"a/b/memory.max", "500"}},
         500},
        {"a group namespace: the mount's own folder is the group", "0::/\n", {{"memory.max", "700"}}, 700},
        {"the memory controller of the first version, among others",
         "5:cpuset:/\n4:memory:/x/y\n0::/\n",
         {{"memory/memory.limit_in_bytes", "9223372036854771712"}, {"memory/x/y/memory.limit_in_bytes", "900"}},
         900},
        {"memory listed with other controllers",
         "3:cpu,memory:/x\n",
         {{"memory/x/memory.limit_in_bytes", "600"}},
         600},
        {"another controller's limit file is not memory's",
         "4:cpuset:/x\n",
         {{"memory/x/memory.limit_in_bytes", "600"}},
         kNoLimit},
        {"no limit anywhere", "0::/a\n", {{"a/memory.max", "max"}}, kNoLimit},
        {"groups whose folders are absent", "0::/gone/away\n4:memory:/gone\n", {}, kNoLimit},
        {"damaged membership lines and limit files",
         "garbage\n0:\n0::relative\n0::/a\n",
         {{"relative/memory.max", "5"}, {"a/memory.max", "-"}, {"memory.max", "0"}},
         kNoLimit},
    };
    // The tree is written anew for each case, and EXPECT lets the remaining cases run after a
    // failure, which names its case.
    for (const Case& c : cases) {
        EXPECT_EQ(controlGroupMemoryLimit(c.membership, mountHolding(c.files)), c.limit) << c.name;
    }
}

TEST(ControlGroupCpuQuota, TheSmallestQuotaRoundedUpToWholeCpus) {
    struct Case {
        const char* name;
        std::string membership;
        std::vector<std::pair<std::string, std::string>> files;  // path below the mount, content
        int cpus;                                                // 0: no quota
    };
    // The first version splits the quota and the period over two files, in the folder cpu even
    // when the membership line lists cpu,cpuacct; there 150000 / 100000 gives 2, and a quota of -1
    // gives 0. In the damaged files, a period of 0 has to be turned away before the division.
    const std::vector<Case> cases = {
        {"a job's group below a limited one", "0::/slice/job/step\n",
         {{"slice/cpu.max", "max 100000"}, {"slice/job/cpu.max", "400000 100000"}, {"slice/job/step/cpu.max", "max 100000"}},
         4},
        {"a fraction of a CPU is one", "0::/a\n", {{"a/cpu.max", "50000 100000"}}, 1},
        {"two and a half CPUs keep three busy", "0::/a\n", {{"a/cpu.max", "250000 100000"}}, 3},
        {"the smaller of a group and its parent", "0::/a/b\n",
         {{"a/cpu.max", "200000 100000"}, {"a/b/cpu.max", "800000 100000"}}, 2},
        {"a group namespace: the mount's own folder", "0::/\n", {{"cpu.max", "300000 100000"}}, 3},
        {"the first version's CPU controller with cpuacct", "4:cpu,cpuacct:/x\n",
         {{"cpu/x/cpu.cfs_quota_us", "150000"}, {"cpu/x/cpu.cfs_period_us", "100000"}}, 2},
        {"the first version without a quota", "4:cpu:/x\n",
         {{"cpu/x/cpu.cfs_quota_us", "-1"}, {"cpu/x/cpu.cfs_period_us", "100000"}}, 0},
        {"another controller's group", "4:memory:/x\n",
         {{"cpu/x/cpu.cfs_quota_us", "100000"}, {"cpu/x/cpu.cfs_period_us", "100000"}}, 0},
        {"no quota anywhere", "0::/a\n", {{"a/cpu.max", "max 100000"}}, 0},
        {"damaged files", "0::/a\n0::/b\n", {{"a/cpu.max", "lots"}, {"b/cpu.max", "100000 0"}}, 0},
    };
    // The same pattern as for memory: a new tree for each case, and the case's name in the
    // failure.
    for (const Case& c : cases) {
        EXPECT_EQ(controlGroupCpuQuota(c.membership, mountHolding(c.files)), c.cpus) << c.name;
    }
}

}  // namespace
