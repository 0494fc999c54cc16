/*
 * Works out, before anything is allocated, which pyramid levels a detection covers, how large
 * their padded features and score maps are, and how many bytes each stage takes. planDetection
 * fills the plan in a fixed order, geometry, then padded sizes, then score map sizes, because the
 * byte helpers read those vectors back from the half-built plan. It first describes all levels as
 * one group and replaces that by several groups of whole chains only when grouping is allowed and
 * the sizes call for it. Sizes that cannot be represented are reported through the needed bytes,
 * not by an exception.
 */
#include "facade/detection_plan.h"

#include "features/pyramid.h"
#include "grammar/scoring.h"
#include "numeric/parallel.h"

#include <algorithm>
#include <limits>
#include <stdexcept>

namespace drovan {

namespace {

// The construction's arrays of the plan's chains: on the fast path those
// its layout takes, with the scratch of a task on every processor; the
// straightforward path, which keeps no workspace, a few copies of the image
// as floats, never below the fast path's budget.
ByteCount workingBytesOf(const PreparedModel& model, const DetectionPlan& plan, const std::vector<bool>& chains,
                         int rows, int cols, bool fastPath) {
    const std::size_t budget = PyramidOptions().workingBytes;
    if (fastPath) {
        return ByteCount(chainWorkingBytes(rows, cols, plan.geometry, model.levelsPerOctave, chains, budget,
                                           availableCpus()));
    }
    // Widened before multiplying, so that the product is not formed in int. With a 4-byte float
    // this asks for 96 bytes a pixel: 640 x 480 gives 29,491,200 bytes, or the budget if that is
    // larger.
    const std::size_t pixels = static_cast<std::size_t>(rows) * static_cast<std::size_t>(cols);
    return max(ByteCount(budget), ByteCount::of(pixels, 3 * 8 * sizeof(float)));
}

ByteCount featureBytesOf(const std::vector<LevelSize>& padded, const std::vector<int>& levels) {
    ByteCount bytes;
    for (int l : levels) {
        bytes += ByteCount::of(padded[static_cast<size_t>(l)].cells(), kFeaturePlanes * sizeof(double));
    }
    return bytes;
}

// The result is increasing because levels are visited in order. chains is indexed unchecked, so it
// needs an entry for every chain number in geometry.
std::vector<int> levelsOf(const std::vector<LevelGeometry>& geometry, const std::vector<bool>& chains) {
    std::vector<int> levels;
    for (size_t l = 0; l < geometry.size(); ++l) {
        if (chains[static_cast<size_t>(geometry[l].chain)]) {
            levels.push_back(static_cast<int>(l));
        }
    }
    return levels;
}

// A group is only made on the fast path.
LevelGroup groupOf(const PreparedModel& model, const DetectionPlan& plan, std::vector<bool> chains, int rows,
                   int cols) {
    LevelGroup group;
    group.levels = levelsOf(plan.geometry, chains);
    group.featureBytes = featureBytesOf(plan.padded, group.levels);
    group.workingBytes = workingBytesOf(model, plan, chains, rows, cols, true);
    group.mapBytes = Workspace::mapBytes(model, plan.sizes, plan.everyMap, group.levels);
    // The construction's arrays go before the maps come.
    group.bytes = group.featureBytes + max(group.workingBytes, group.mapBytes);
    // Moved only now, since the level list and the working bytes above still read chains.
    group.chains = std::move(chains);
    return group;
}

// Consecutive chains, the finest first, as many in a group as stay within
// the group size; a chain larger than that is a group of its own.
std::vector<LevelGroup> chainGroups(const PreparedModel& model, const DetectionPlan& plan, int rows, int cols,
                                    std::size_t groupBytes) {
    const int I = model.levelsPerOctave;
    std::vector<LevelGroup> groups;
    std::vector<bool> current(static_cast<size_t>(I), false);
    bool empty = true;
    for (int c = 0; c < I; ++c) {
        // A copy, so that current is still intact to be closed if the widened group proves too
        // large.
        std::vector<bool> widened = current;
        widened[static_cast<size_t>(c)] = true;
        // If chains 0 and 1 fit together but 0, 1 and 2 do not, {0, 1} is closed and {2} starts
        // the next group. Without the test of empty, an oversized first chain would push a group
        // with no levels.
        if (!empty && groupOf(model, plan, widened, rows, cols).bytes > ByteCount(groupBytes)) {
            groups.push_back(groupOf(model, plan, current, rows, cols));
            widened.assign(static_cast<size_t>(I), false);
            widened[static_cast<size_t>(c)] = true;
        }
        current = widened;
        empty = false;
    }
    // The loop closes a group only when a later chain overflows it, so the last one is still open
    // here.
    groups.push_back(groupOf(model, plan, current, rows, cols));
    return groups;
}

bool mayGroup(const PreparedModel& model, int channels, const PlanChoices& choices) {
    return choices.groupBytes > 0 && channels == 3 && !choices.everyMap && !choices.reference &&
           !choices.withBoxesAndInfo && model.windowsAlone();
}

}  // namespace

bool modelHasPyramid(const PreparedModel& model) {
    return model.sbin >= 1 && model.levelsPerOctave >= 1 && model.hasPadding && model.padx >= -1 &&
           model.pady >= -1;
}

DetectionPlan planDetection(const PreparedModel& model, int rows, int cols, int channels, const PlanChoices& choices) {
    DetectionPlan plan;
    plan.everyMap = choices.everyMap;
    plan.withBoxesAndInfo = choices.withBoxesAndInfo;
    // Independent of the reference path and of the channel count, so it can hold for a plan that
    // may not be grouped.
    plan.windowsOnly = !choices.withBoxesAndInfo && !choices.everyMap && model.windowsAlone();
    // Without levels the detection still runs its stages once, on none.
    plan.groups = {LevelGroup()};
    if (!modelHasPyramid(model)) {
        return plan;
    }
    plan.hasPyramid = true;
    try {
        plan.geometry = pyramidGeometry(rows, cols, model.sbin, model.levelsPerOctave);
    } catch (const std::length_error&) {
        // Leaves the plan with no levels, though hasPyramid stays true; needed tells this case
        // apart.
        plan.geometry.clear();
        plan.needed = ByteCount::largest();
        return plan;
    }
    for (const LevelGeometry& level : plan.geometry) {
        const std::int64_t paddedRows = level.paddedRows(model.pady);
        const std::int64_t paddedCols = level.paddedCols(model.padx);
        // Compared in 64 bits before the narrowing below. On this return padded holds only the
        // levels before the failing one, and sizes is still empty.
        if (paddedRows > std::numeric_limits<int>::max() || paddedCols > std::numeric_limits<int>::max()) {
            plan.needed = ByteCount::largest();
            return plan;
        }
        plan.padded.push_back(LevelSize{static_cast<int>(paddedRows), static_cast<int>(paddedCols)});
    }
    plan.sizes = levelSizes(model, plan.padded);
    const std::vector<bool> everyChain(static_cast<size_t>(model.levelsPerOctave), true);
    const std::vector<int> everyLevel = levelsOf(plan.geometry, everyChain);
    plan.featureBytes = featureBytesOf(plan.padded, everyLevel);
    plan.workingBytes = workingBytesOf(model, plan, everyChain, rows, cols, !choices.reference && channels == 3);
    plan.mapBytes = Workspace::mapBytes(model, plan.sizes, plan.everyMap, everyLevel);
    plan.needed = plan.featureBytes + plan.workingBytes + plan.mapBytes;
    LevelGroup whole;
    whole.chains = everyChain;
    whole.levels = everyLevel;
    whole.featureBytes = plan.featureBytes;
    whole.workingBytes = plan.workingBytes;
    whole.mapBytes = plan.mapBytes;
    whole.bytes = plan.needed;
    plan.groups = {whole};
    if (mayGroup(model, channels, choices) && plan.featureBytes + plan.mapBytes > ByteCount(choices.groupBytes)) {
        std::vector<LevelGroup> groups = chainGroups(model, plan, rows, cols, choices.groupBytes);
        // A single group would cover the same levels as the whole, which is therefore kept.
        if (groups.size() > 1) {
            plan.groups = std::move(groups);
            // Groups are scored one after the other, so the largest decides: groups of 180 and 120
            // MiB need 180, not 300. The plan's other byte counts remain totals over all levels.
            plan.needed = ByteCount();
            for (const LevelGroup& group : plan.groups) {
                plan.needed = max(plan.needed, group.bytes);
            }
        }
    }
    return plan;
}

// Tells only whether grouping is permitted; planDetection applies the same test and then also
// looks at the sizes.
bool mayScoreInGroups(const PreparedModel& model, int channels, const PlanChoices& choices) {
    return mayGroup(model, channels, choices);
}

LevelGroup levelGroupOf(const PreparedModel& model, const DetectionPlan& plan, std::vector<bool> chains, int rows,
                        int cols) {
    return groupOf(model, plan, std::move(chains), rows, cols);
}

}  // namespace drovan
