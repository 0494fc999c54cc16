#include "grammar/workspace.h"

#include <algorithm>
#include <limits>
#include <map>
#include <utility>

namespace drovan {

namespace {

constexpr std::size_t kMaxBytes = std::numeric_limits<std::size_t>::max();

std::size_t saturatingAdd(std::size_t a, std::size_t b) { return a > kMaxBytes - b ? kMaxBytes : a + b; }

std::size_t saturatingMultiply(std::size_t a, std::size_t b) {
    return (b != 0 && a > kMaxBytes / b) ? kMaxBytes : a * b;
}

bool needed(const LevelNeed& need, const PreparedModel& model, int l, int numlevels, bool everything) {
    return everything || need.at(l, model.levelsPerOctave, numlevels);
}

// Hands out buffers of at least a given size from those of an earlier
// detection, smallest fitting first, before allocating new ones.
template <typename T>
class Recycler {
public:
    explicit Recycler(std::vector<AlignedArray<T>>& old) {
        for (AlignedArray<T>& buffer : old) {
            if (!buffer.empty()) {
                spare_.emplace(buffer.size(), std::move(buffer));
            }
        }
        old.clear();
    }

    AlignedArray<T> take(std::size_t size) {
        const auto fit = spare_.lower_bound(size);
        if (fit != spare_.end()) {
            AlignedArray<T> buffer = std::move(fit->second);
            spare_.erase(fit);
            return buffer;
        }
        return AlignedArray<T>(size);
    }

private:
    std::multimap<std::size_t, AlignedArray<T>> spare_;
};

template <typename T, typename Needed>
void assignBuffers(std::vector<AlignedArray<T>>& buffers, int count, const std::vector<LevelSize>& sizes,
                   Needed isNeeded) {
    Recycler<T> recycler(buffers);
    const int levels = static_cast<int>(sizes.size());
    buffers.resize(static_cast<std::size_t>(count) * levels);
    for (int s = 0; s < count; ++s) {
        for (int l = 0; l < levels; ++l) {
            if (isNeeded(s, l)) {
                buffers[static_cast<std::size_t>(s) * levels + l] = recycler.take(sizes[l].cells());
            }
        }
    }
}

}  // namespace

bool Workspace::computes(const PreparedModel& model, int store, int l) const {
    return needed(model.storeNeed[static_cast<size_t>(store)], model, l, numlevels(), everything_);
}

bool Workspace::computesChoice(const PreparedModel& model, int choice, int l) const {
    return needed(model.choiceNeed[static_cast<size_t>(choice)], model, l, numlevels(), everything_);
}

void Workspace::allocateMaps(const PreparedModel& model, const std::vector<LevelSize>& sizes, bool everything) {
    levelSizes_ = sizes;
    everything_ = everything;
    assignBuffers(stores_, model.storeCount, sizes, [&](int s, int l) { return computes(model, s, l); });
    assignBuffers(choices_, model.choiceCount, sizes, [&](int c, int l) { return computesChoice(model, c, l); });
}

std::size_t Workspace::mapBytes(const PreparedModel& model, const std::vector<LevelSize>& sizes, bool everything) {
    const int levels = static_cast<int>(sizes.size());
    std::size_t bytes = 0;
    for (int l = 0; l < levels; ++l) {
        std::size_t maps = 0;
        std::size_t choices = 0;
        for (const LevelNeed& need : model.storeNeed) {
            maps += needed(need, model, l, levels, everything) ? 1 : 0;
        }
        for (const LevelNeed& need : model.choiceNeed) {
            choices += needed(need, model, l, levels, everything) ? 1 : 0;
        }
        const std::size_t perMap = saturatingMultiply(sizes[l].cells(), sizeof(double));
        const std::size_t perChoice = saturatingMultiply(sizes[l].cells(), sizeof(int32_t));
        bytes = saturatingAdd(bytes, saturatingMultiply(maps, perMap));
        bytes = saturatingAdd(bytes, saturatingMultiply(choices, perChoice));
    }
    return bytes;
}

void Workspace::clear() {
    features.clear();
    scales.clear();
    levelSizes_.clear();
    stores_.clear();
    choices_.clear();
}

}  // namespace drovan
