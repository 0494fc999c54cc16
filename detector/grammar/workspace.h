// The storage of one detection: the padded pyramid levels, every score map
// and choice map the grammar needs, and the pyramid's scales and padding.
// A workspace serves one detection at a time; the next detection in the same
// workspace reuses its buffers, so a run over frames of one size allocates
// once.
#ifndef DROVAN_GRAMMAR_WORKSPACE_H
#define DROVAN_GRAMMAR_WORKSPACE_H

#include "grammar/prepared_model.h"
#include "numeric/aligned_array.h"
#include "numeric/feature_map.h"

#include <cstddef>
#include <cstdint>
#include <vector>

namespace drovan {

// Rows and columns of every score map of one level: the largest filter
// response there, or 1 x 1 when no filter fits.
struct LevelSize {
    int rows = 1;
    int cols = 1;
    std::size_t cells() const { return static_cast<std::size_t>(rows) * cols; }
};

class Workspace {
public:
    // The padded feature maps of the pyramid; a level's map is released
    // once every filter has been applied to it.
    std::vector<FeatureMap> features;
    std::vector<float> scales;
    int padx = 0;
    int pady = 0;

    int numlevels() const { return static_cast<int>(levelSizes_.size()); }
    const LevelSize& levelSize(int l) const { return levelSizes_[static_cast<size_t>(l)]; }
    bool everything() const { return everything_; }

    // Whether the detection computes a store's (choice map's) level.
    bool computes(const PreparedModel& model, int store, int l) const;
    bool computesChoice(const PreparedModel& model, int choice, int l) const;

    // requires: sizes holds one entry per pyramid level.
    // ensures: a map of every needed (store, level) and (choice, level) of
    //          model — every one when everything is set — with unspecified
    //          values; buffers of the previous detection are reused where
    //          they are large enough and released otherwise.
    // throws: std::bad_alloc.
    void allocateMaps(const PreparedModel& model, const std::vector<LevelSize>& sizes, bool everything);

    // requires: computes(model, store, l) (computesChoice for choices).
    double* store(int s, int l) { return stores_[index(s, l)].data(); }
    const double* store(int s, int l) const { return stores_[index(s, l)].data(); }
    int32_t* choice(int c, int l) { return choices_[index(c, l)].data(); }
    const int32_t* choice(int c, int l) const { return choices_[index(c, l)].data(); }
    bool holds(int s, int l) const { return !stores_[index(s, l)].empty(); }
    bool holdsChoice(int c, int l) const { return !choices_[index(c, l)].empty(); }

    // Bytes of the maps that allocateMaps would hold; the largest value when
    // that does not fit the address space.
    static std::size_t mapBytes(const PreparedModel& model, const std::vector<LevelSize>& sizes, bool everything);

    // ensures: every buffer is released.
    void clear();

private:
    std::size_t index(int s, int l) const { return static_cast<std::size_t>(s) * levelSizes_.size() + l; }

    std::vector<LevelSize> levelSizes_;
    bool everything_ = false;
    std::vector<AlignedArray<double>> stores_;   // [store * numlevels + level]
    std::vector<AlignedArray<int32_t>> choices_; // [choice * numlevels + level]
};

}  // namespace drovan

#endif
