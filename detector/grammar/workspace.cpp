/*
 * Manages the slots that score maps, choice maps and pyramid feature maps occupy during a
 * detection. allocateMaps comes first: it records the level sizes and flags from which the slot
 * indexes and the tests of what to compute are derived, and it moves reusable old buffers into
 * place without allocating new ones. The produce calls then fill empty slots on demand, and
 * release empties a store, parking its buffers in released_ when later detections may use them. To
 * work in groups of levels, scoreOnly narrows what is computed and releaseScoredLevels frees that
 * group, so it must run before scoreOnly names the next one.
 */
#include "grammar/workspace.h"

#include <algorithm>
#include <limits>
#include <utility>

namespace drovan {

namespace {

bool needed(const LevelNeed& need, const PreparedModel& model, int l, int numlevels, bool everything) {
    return everything || need.at(l, model.levelsPerOctave, numlevels);
}

// Keeps the buffers of an earlier detection that the next one needs at the
// same place and that are large enough; releases the others.
template <typename T, typename Needed>
void keepBuffers(std::vector<AlignedArray<T>>& buffers, int count, const std::vector<LevelSize>& sizes,
                 Needed isNeeded) {
    const int levels = static_cast<int>(sizes.size());
    std::vector<AlignedArray<T>> kept(static_cast<std::size_t>(count) * levels);
    // The old level count is recovered from the vector's length: 12 buffers for 3 stores give 4
    // levels, so store 2, level 1 sits at 2 * 4 + 1 = 9. An empty vector gives 0 and nothing is
    // kept.
    const size_t oldLevels = count > 0 && !buffers.empty() ? buffers.size() / static_cast<size_t>(count) : 0;
    for (int s = 0; s < count; ++s) {
        for (int l = 0; l < levels; ++l) {
            const size_t old = static_cast<size_t>(s) * oldLevels + l;
            if (static_cast<size_t>(l) < oldLevels && old < buffers.size() && isNeeded(s, l) &&
                buffers[old].size() >= sizes[l].cells()) {
                kept[static_cast<std::size_t>(s) * levels + l] = std::move(buffers[old]);
            }
        }
    }
    buffers = std::move(kept);
}

}  // namespace

// The restriction set by scoreOnly is tested first, so it holds even when everything_ is set.
bool Workspace::computes(const PreparedModel& model, int store, int l) const {
    return scores(l) && needed(model.storeNeed[static_cast<size_t>(store)], model, l, numlevels(), everything_);
}

// windowsOnly_ outranks everything_: with both set, no choice map is computed.
bool Workspace::computesChoice(const PreparedModel& model, int choice, int l) const {
    return !windowsOnly_ && scores(l) && needed(model.choiceNeed[static_cast<size_t>(choice)], model, l, numlevels(), everything_);
}

void Workspace::allocateMaps(const PreparedModel& model, const std::vector<LevelSize>& sizes, bool everything,
                             bool windowsOnly) {
    windowsOnly_ = windowsOnly;
    // The layout of the old buffers is that of the old level count.
    const bool sameLayout = levelSizes_.size() == sizes.size() &&
                            stores_.size() == static_cast<size_t>(model.storeCount) * sizes.size() &&
                            choices_.size() == static_cast<size_t>(model.choiceCount) * sizes.size();
    // Must follow the sameLayout test, which reads the old sizes, and precede keepBuffers, whose
    // need tests read the new level count and flags. Clearing scoredLevels_ lifts any earlier
    // scoreOnly limit, since an empty vector means every level.
    levelSizes_ = sizes;
    everything_ = everything;
    scoredLevels_.clear();
    if (!sameLayout) {
        stores_.clear();
        choices_.clear();
        released_.clear();
    }
    const auto storeNeeded = [&](int s, int l) { return computes(model, s, l); };
    keepBuffers(stores_, model.storeCount, sizes, storeNeeded);
    keepBuffers(released_, model.storeCount, sizes, storeNeeded);
    keepBuffers(choices_, model.choiceCount, sizes, [&](int c, int l) { return computesChoice(model, c, l); });
    // A single detection hands released maps back to the system, which
    // lowers its peak; from the second detection on, as over the frames of a
    // video, they wait for the same place in the next one.
    keepReleased_ = detections_++ > 0;
}

void Workspace::release(int s) {
    for (int l = 0; l < numlevels(); ++l) {
        AlignedArray<double>& buffer = stores_[index(s, l)];
        // An empty slot is skipped so that releasing a store twice does not replace a parked
        // buffer with an empty one.
        if (keepReleased_ && !buffer.empty()) {
            released_[index(s, l)] = std::move(buffer);
        }
        buffer = AlignedArray<double>();
    }
}

double* Workspace::produce(int s, int l) {
    AlignedArray<double>& buffer = stores_[index(s, l)];
    if (buffer.empty()) {
        AlignedArray<double>& kept = released_[index(s, l)];
        // A parked buffer may be larger than the level, because keepBuffers accepts any that is
        // large enough; the map's extent comes from levelSize, not from the buffer's length.
        buffer = kept.empty() ? AlignedArray<double>(levelSizes_[static_cast<size_t>(l)].cells()) : std::move(kept);
    }
    return buffer.data();
}

int32_t* Workspace::produceChoice(int c, int l) {
    AlignedArray<int32_t>& buffer = choices_[index(c, l)];
    if (buffer.empty()) {
        buffer = AlignedArray<int32_t>(levelSizes_[static_cast<size_t>(l)].cells());
    }
    return buffer.data();
}

std::size_t Workspace::mapBytes(const PreparedModel& model, const std::vector<LevelSize>& sizes, bool everything) {
    std::vector<int> every(sizes.size());
    for (size_t l = 0; l < sizes.size(); ++l) {
        every[l] = static_cast<int>(l);
    }
    return mapBytes(model, sizes, everything, every).value();
}

// A level of 10 x 20 cells needed by 3 stores and 2 choices adds 200 * 8 * 3 + 200 * 4 * 2 = 6400
// bytes, with 8-byte doubles.
ByteCount Workspace::mapBytes(const PreparedModel& model, const std::vector<LevelSize>& sizes, bool everything,
                              const std::vector<int>& levels) {
    const int count = static_cast<int>(sizes.size());
    ByteCount bytes;
    for (int l : levels) {
        std::size_t maps = 0;
        std::size_t choices = 0;
        for (const LevelNeed& need : model.storeNeed) {
            maps += needed(need, model, l, count, everything) ? 1 : 0;
        }
        for (const LevelNeed& need : model.choiceNeed) {
            choices += needed(need, model, l, count, everything) ? 1 : 0;
        }
        const std::size_t cells = sizes[static_cast<size_t>(l)].cells();
        bytes += ByteCount::of(cells, sizeof(double)) * maps;
        bytes += ByteCount::of(cells, sizeof(int32_t)) * choices;
    }
    return bytes;
}

void Workspace::scoreOnly(const std::vector<int>& levels) {
    // Assigning afresh drops the previous group. An empty levels list leaves every entry false, so
    // nothing is computed, unlike an empty scoredLevels_.
    scoredLevels_.assign(levelSizes_.size(), false);
    for (int l : levels) {
        scoredLevels_[static_cast<size_t>(l)] = true;
    }
    // The buffers of one group of levels fit no other group's places.
    keepReleased_ = false;
    for (AlignedArray<double>& buffer : released_) {
        // Only the slots are emptied; released_ keeps its length because produce still indexes it.
        buffer = AlignedArray<double>();
    }
}

void Workspace::releaseScoredLevels() {
    for (size_t l = 0; l < scoredLevels_.size(); ++l) {
        if (!scoredLevels_[l]) {
            continue;
        }
        // Total slots divided by levels gives the number of stores.
        for (std::size_t s = 0; s < stores_.size() / levelSizes_.size(); ++s) {
            stores_[index(static_cast<int>(s), static_cast<int>(l))] = AlignedArray<double>();
        }
        for (std::size_t c = 0; c < choices_.size() / levelSizes_.size(); ++c) {
            choices_[index(static_cast<int>(c), static_cast<int>(l))] = AlignedArray<int32_t>();
        }
        // features_ can be shorter than the level list, for instance after releasePyramid.
        if (l < features_.size()) {
            features_[l] = FeatureMap();
        }
    }
}

std::size_t Workspace::heldMapBytes() const {
    std::size_t bytes = 0;
    for (const AlignedArray<double>& buffer : stores_) {
        bytes += buffer.size() * sizeof(double);
    }
    for (const AlignedArray<double>& buffer : released_) {
        bytes += buffer.size() * sizeof(double);
    }
    for (const AlignedArray<int32_t>& buffer : choices_) {
        bytes += buffer.size() * sizeof(int32_t);
    }
    return bytes;
}

void Workspace::takePyramid(FeaturePyramid&& pyramid, int padx, int pady) {
    features_ = std::move(pyramid.maps);
    scales_ = std::move(pyramid.scales);
    padx_ = padx;
    pady_ = pady;
}

// The padding stays readable after the maps and scales are gone.
void Workspace::releasePyramid() {
    features_.clear();
    scales_.clear();
}

std::size_t Workspace::heldFeatureBytes() const {
    std::size_t bytes = 0;
    for (const FeatureMap& map : features_) {
        bytes += map.bytes();
    }
    return bytes;
}

// detections_ is not reset, so a later allocateMaps still turns on the parking of released
// buffers.
void Workspace::clear() {
    releasePyramid();
    levelSizes_.clear();
    stores_.clear();
    released_.clear();
    choices_.clear();
}

}  // namespace drovan
