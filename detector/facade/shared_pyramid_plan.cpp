#include "facade/shared_pyramid_plan.h"

#include "features/pyramid.h"

#include <cstddef>
#include <utility>

namespace drovan {

namespace {

// The unpadded levels of the chains, as the models share them.
ByteCount unpaddedBytes(const std::vector<LevelGeometry>& geometry, const std::vector<bool>& chains) {
    ByteCount bytes;
    for (const LevelGeometry& level : geometry) {
        if (chains[static_cast<std::size_t>(level.chain)]) {
            bytes += ByteCount::of(static_cast<std::size_t>(level.cells()), kFeaturePlanes * sizeof(double));
        }
    }
    return bytes;
}

// A group of chains as every model scores it, and what it holds at most.
struct SharedGroup {
    std::vector<LevelGroup> perModel;
    ByteCount shared;
    ByteCount bytes;
};

SharedGroup sharedGroupOf(const std::vector<const PreparedModel*>& models, const std::vector<DetectionPlan>& plans,
                          const std::vector<bool>& chains, int rows, int cols) {
    SharedGroup group;
    group.shared = unpaddedBytes(plans.front().geometry, chains);
    ByteCount largestModel;
    for (std::size_t k = 0; k < models.size(); ++k) {
        group.perModel.push_back(levelGroupOf(*models[k], plans[k], chains, rows, cols));
        largestModel = max(largestModel, group.perModel.back().featureBytes + group.perModel.back().mapBytes);
    }
    // The construction's arrays, the same for every model of the geometry,
    // go before the first model pads the levels.
    group.bytes = group.shared + max(group.perModel.front().workingBytes, largestModel);
    return group;
}

// Consecutive chains, the finest first, as many in a group as stay within
// the group size.
std::vector<SharedGroup> sharedChainGroups(const std::vector<const PreparedModel*>& models,
                                           const std::vector<DetectionPlan>& plans, int rows, int cols,
                                           std::size_t groupBytes) {
    const std::size_t I = static_cast<std::size_t>(models.front()->levelsPerOctave);
    std::vector<SharedGroup> groups;
    std::vector<bool> current(I, false);
    for (std::size_t c = 0; c < I; ++c) {
        std::vector<bool> widened = current;
        widened[c] = true;
        if (c > 0 && sharedGroupOf(models, plans, widened, rows, cols).bytes > ByteCount(groupBytes)) {
            groups.push_back(sharedGroupOf(models, plans, current, rows, cols));
            widened.assign(I, false);
            widened[c] = true;
        }
        current = std::move(widened);
    }
    groups.push_back(sharedGroupOf(models, plans, current, rows, cols));
    return groups;
}

bool everyModelMayGroup(const std::vector<const PreparedModel*>& models, int channels, const PlanChoices& choices) {
    for (const PreparedModel* model : models) {
        if (!mayScoreInGroups(*model, channels, choices)) {
            return false;
        }
    }
    return true;
}

}  // namespace

SharedPyramidPlan planSharedPyramid(const std::vector<const PreparedModel*>& models, int rows, int cols,
                                    int channels, const PlanChoices& choices) {
    PlanChoices whole = choices;
    whole.groupBytes = 0;
    SharedPyramidPlan shared;
    ByteCount largest;
    ByteCount largestMaps;
    for (const PreparedModel* model : models) {
        shared.plans.push_back(planDetection(*model, rows, cols, channels, whole));
        largest = max(largest, shared.plans.back().needed);
        largestMaps = max(largestMaps, shared.plans.back().featureBytes + shared.plans.back().mapBytes);
    }
    const DetectionPlan& first = shared.plans.front();
    const std::vector<bool> everyChain(static_cast<std::size_t>(models.front()->levelsPerOctave), true);
    const ByteCount unpadded = largest.saturated() ? ByteCount() : unpaddedBytes(first.geometry, everyChain);
    shared.sharedBytes = {unpadded};
    shared.groupBytes = {unpadded + largest};
    shared.needed = shared.groupBytes.front();
    if (largest.saturated() || !everyModelMayGroup(models, channels, choices) ||
        unpadded + largestMaps <= ByteCount(choices.groupBytes)) {
        return shared;
    }
    std::vector<SharedGroup> groups = sharedChainGroups(models, shared.plans, rows, cols, choices.groupBytes);
    if (groups.size() < 2) {
        return shared;
    }
    shared.sharedBytes.clear();
    shared.groupBytes.clear();
    shared.needed = ByteCount();
    for (DetectionPlan& plan : shared.plans) {
        plan.groups.clear();
    }
    for (SharedGroup& group : groups) {
        shared.sharedBytes.push_back(group.shared);
        shared.groupBytes.push_back(group.bytes);
        shared.needed = max(shared.needed, group.bytes);
        for (std::size_t k = 0; k < models.size(); ++k) {
            shared.plans[k].groups.push_back(std::move(group.perModel[k]));
        }
    }
    for (DetectionPlan& plan : shared.plans) {
        plan.needed = shared.needed;
    }
    return shared;
}

std::vector<std::vector<std::size_t>> modelsSharingLevels(const std::vector<const PreparedModel*>& models) {
    std::vector<std::vector<std::size_t>> sets;
    std::vector<bool> placed(models.size(), false);
    for (std::size_t k = 0; k < models.size(); ++k) {
        if (placed[k]) {
            continue;
        }
        std::vector<std::size_t> set{k};
        placed[k] = true;
        const PreparedModel& first = *models[k];
        for (std::size_t j = k + 1; modelHasPyramid(first) && j < models.size(); ++j) {
            const PreparedModel& other = *models[j];
            if (!placed[j] && modelHasPyramid(other) && other.sbin == first.sbin &&
                other.levelsPerOctave == first.levelsPerOctave) {
                set.push_back(j);
                placed[j] = true;
            }
        }
        sets.push_back(std::move(set));
    }
    return sets;
}

}  // namespace drovan
