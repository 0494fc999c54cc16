#include "facade/detection_plan.h"

#include "features/pyramid.h"
#include "grammar/scoring.h"

#include <algorithm>
#include <limits>
#include <stdexcept>

namespace drovan {

namespace {

// The construction's arrays for every level at once: a few copies of the
// image as floats, and never below what scales of the first octave side by
// side may take.
ByteCount wholeWorkingBytes(std::size_t pixels) {
    return max(ByteCount(PyramidOptions().workingBytes), ByteCount::of(pixels, 3 * 8 * sizeof(float)));
}

// The same for some chains alone: the input as three planes of floats, and
// for each chain its first image, the histograms of its levels and the pass
// that halves it, each smaller than the image: twice the image's floats.
ByteCount chainWorkingBytes(const std::vector<LevelGeometry>& geometry, const std::vector<bool>& chains,
                            std::size_t pixels) {
    ByteCount bytes = ByteCount::of(pixels, 3 * sizeof(float));
    // Levels 0 .. I-1 hold each chain's first image.
    for (size_t c = 0; c < chains.size() && c < geometry.size(); ++c) {
        if (chains[c]) {
            const LevelGeometry& g = geometry[c];
            bytes += ByteCount::of(static_cast<std::size_t>(g.imageRows) * static_cast<std::size_t>(g.imageCols),
                                   2 * 3 * sizeof(float));
        }
    }
    return std::min(bytes, wholeWorkingBytes(pixels));
}

ByteCount featureBytesOf(const std::vector<LevelSize>& padded, const std::vector<int>& levels) {
    ByteCount bytes;
    for (int l : levels) {
        bytes += ByteCount::of(padded[static_cast<size_t>(l)].cells(), kFeaturePlanes * sizeof(double));
    }
    return bytes;
}

std::vector<int> levelsOf(const std::vector<LevelGeometry>& geometry, const std::vector<bool>& chains) {
    std::vector<int> levels;
    for (size_t l = 0; l < geometry.size(); ++l) {
        if (chains[static_cast<size_t>(geometry[l].chain)]) {
            levels.push_back(static_cast<int>(l));
        }
    }
    return levels;
}

LevelGroup groupOf(const PreparedModel& model, const DetectionPlan& plan, std::vector<bool> chains,
                   std::size_t pixels) {
    LevelGroup group;
    group.levels = levelsOf(plan.geometry, chains);
    // The construction's arrays go before the maps come.
    group.bytes = featureBytesOf(plan.padded, group.levels) +
                  max(chainWorkingBytes(plan.geometry, chains, pixels),
                      Workspace::mapBytes(model, plan.sizes, plan.everyMap, group.levels));
    group.chains = std::move(chains);
    return group;
}

// Consecutive chains, the finest first, as many in a group as stay within
// the group size; a chain larger than that is a group of its own.
std::vector<LevelGroup> chainGroups(const PreparedModel& model, const DetectionPlan& plan, std::size_t pixels,
                                    std::size_t groupBytes) {
    const int I = model.levelsPerOctave;
    std::vector<LevelGroup> groups;
    std::vector<bool> current(static_cast<size_t>(I), false);
    bool empty = true;
    for (int c = 0; c < I; ++c) {
        std::vector<bool> widened = current;
        widened[static_cast<size_t>(c)] = true;
        if (!empty && groupOf(model, plan, widened, pixels).bytes > ByteCount(groupBytes)) {
            groups.push_back(groupOf(model, plan, current, pixels));
            widened.assign(static_cast<size_t>(I), false);
            widened[static_cast<size_t>(c)] = true;
        }
        current = widened;
        empty = false;
    }
    groups.push_back(groupOf(model, plan, current, pixels));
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
        plan.geometry.clear();
        plan.needed = ByteCount::largest();
        return plan;
    }
    for (const LevelGeometry& level : plan.geometry) {
        const std::int64_t paddedRows = level.paddedRows(model.pady);
        const std::int64_t paddedCols = level.paddedCols(model.padx);
        if (paddedRows > std::numeric_limits<int>::max() || paddedCols > std::numeric_limits<int>::max()) {
            plan.needed = ByteCount::largest();
            return plan;
        }
        plan.padded.push_back(LevelSize{static_cast<int>(paddedRows), static_cast<int>(paddedCols)});
    }
    plan.sizes = levelSizes(model, plan.padded);
    const std::size_t pixels = static_cast<std::size_t>(rows) * static_cast<std::size_t>(cols);
    const std::vector<bool> everyChain(static_cast<size_t>(model.levelsPerOctave), true);
    const std::vector<int> everyLevel = levelsOf(plan.geometry, everyChain);
    plan.featureBytes = featureBytesOf(plan.padded, everyLevel);
    plan.workingBytes = wholeWorkingBytes(pixels);
    plan.mapBytes = Workspace::mapBytes(model, plan.sizes, plan.everyMap, everyLevel);
    plan.needed = plan.featureBytes + plan.workingBytes + plan.mapBytes;
    LevelGroup whole;
    whole.chains = everyChain;
    whole.levels = everyLevel;
    whole.bytes = plan.needed;
    plan.groups = {whole};
    if (mayGroup(model, channels, choices) && plan.featureBytes + plan.mapBytes > ByteCount(choices.groupBytes)) {
        std::vector<LevelGroup> groups = chainGroups(model, plan, pixels, choices.groupBytes);
        if (groups.size() > 1) {
            plan.groups = std::move(groups);
            plan.needed = ByteCount();
            for (const LevelGroup& group : plan.groups) {
                plan.needed = max(plan.needed, group.bytes);
            }
        }
    }
    return plan;
}

}  // namespace drovan
