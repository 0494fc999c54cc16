// The storage of one detection: the padded pyramid levels, every score map
// and choice map the grammar needs, and the pyramid's scales and padding.
// A workspace serves one detection at a time; the next detection in the same
// workspace reuses its buffers, so a run over frames of one size allocates
// once.
#ifndef DROVAN_GRAMMAR_WORKSPACE_H
#define DROVAN_GRAMMAR_WORKSPACE_H

#include "features/pyramid.h"
#include "grammar/prepared_model.h"
#include "numeric/aligned_array.h"
#include "numeric/byte_count.h"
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
    // ensures: the workspace holds the pyramid's maps (those it built; the
    //          others empty), its scales and the padding padx, pady.
    void takePyramid(FeaturePyramid&& pyramid, int padx, int pady);
    // ensures: no feature map or scale is held.
    void releasePyramid();
    // requires: l < featureMaps().size().
    // ensures: the padded feature map of level l; empty once released.
    const FeatureMap& features(int l) const { return features_[static_cast<size_t>(l)]; }
    const std::vector<FeatureMap>& featureMaps() const { return features_; }
    // ensures: level l's feature map is freed, once every filter has been
    //          applied to it.
    void releaseFeatures(int l) { features_[static_cast<size_t>(l)] = FeatureMap(); }
    // ensures: the bytes of the feature maps held.
    std::size_t heldFeatureBytes() const;
    // One cell of level l spans sbin / scales()[l] input pixels.
    const std::vector<float>& scales() const { return scales_; }
    int padx() const { return padx_; }
    int pady() const { return pady_; }
    // ensures: the padding of a pyramid the caller fills itself.
    void setPadding(int padx, int pady) {
        padx_ = padx;
        pady_ = pady;
    }
    // The working arrays of the pyramid's construction, kept for the next.
    PyramidWorkspace& pyramidArrays() { return pyramidArrays_; }
    const PyramidWorkspace& pyramidArrays() const { return pyramidArrays_; }

    int numlevels() const { return static_cast<int>(levelSizes_.size()); }
    const LevelSize& levelSize(int l) const { return levelSizes_[static_cast<size_t>(l)]; }
    bool everything() const { return everything_; }
    // Whether the detection needs only its candidates' windows: no choice
    // maps, and stores released once read for the last time.
    bool windowsOnly() const { return windowsOnly_; }

    // Whether the detection computes a store's (choice map's) level.
    bool computes(const PreparedModel& model, int store, int l) const;
    bool computesChoice(const PreparedModel& model, int choice, int l) const;

    // requires: sizes holds one entry per pyramid level.
    // ensures: the detection computes every needed (store, level) and
    //          (choice, level) of model, every one when everything is set.
    //          Buffers of the previous detection stay where they are still
    //          needed and large enough and are released otherwise; the
    //          others are allocated by produce when their first writer runs,
    //          so that the maps grow while the pyramid's levels are released.
    //          With windowsOnly no choice map is computed.
    void allocateMaps(const PreparedModel& model, const std::vector<LevelSize>& sizes, bool everything,
                      bool windowsOnly = false);

    // ensures: the store holds no map at any level. Its buffers are freed in
    //          the workspace's first detection and kept for the same place in
    //          the next one from the second on.
    void release(int s);

    // requires: computes(model, s, l) (computesChoice for choices); no other
    //           thread produces the same (s, l) at the same time.
    // ensures: the map of the store (the choices) at level l, allocated when
    //          it was not, its values unspecified until written.
    // throws: std::bad_alloc.
    double* produce(int s, int l);
    int32_t* produceChoice(int c, int l);

    // requires: holds(s, l) (holdsChoice(c, l) for choices).
    double* store(int s, int l) { return stores_[index(s, l)].data(); }
    const double* store(int s, int l) const { return stores_[index(s, l)].data(); }
    int32_t* choice(int c, int l) { return choices_[index(c, l)].data(); }
    const int32_t* choice(int c, int l) const { return choices_[index(c, l)].data(); }
    bool holds(int s, int l) const { return !stores_[index(s, l)].empty(); }
    bool holdsChoice(int c, int l) const { return !choices_[index(c, l)].empty(); }

    // Bytes of the maps that allocateMaps would hold; the largest value when
    // that does not fit the address space.
    static std::size_t mapBytes(const PreparedModel& model, const std::vector<LevelSize>& sizes, bool everything);
    // The same for the given levels alone.
    static ByteCount mapBytes(const PreparedModel& model, const std::vector<LevelSize>& sizes, bool everything,
                              const std::vector<int>& levels);

    // requires: allocateMaps ran; levels lie in [0, numlevels()).
    // ensures: until the next allocateMaps, the detection computes maps at
    //          these levels alone (computes is false elsewhere), and a
    //          released map goes back to the system, so that a detection
    //          that scores its levels group by group holds one group's maps.
    void scoreOnly(const std::vector<int>& levels);
    // ensures: every map and feature map of the levels given to scoreOnly
    //          is freed.
    void releaseScoredLevels();

    // ensures: the bytes of the map buffers held, released ones kept for the
    //          next detection included.
    std::size_t heldMapBytes() const;

    // ensures: every buffer is released.
    void clear();

private:
    std::size_t index(int s, int l) const { return static_cast<std::size_t>(s) * levelSizes_.size() + l; }
    bool scores(int l) const { return scoredLevels_.empty() || scoredLevels_[static_cast<size_t>(l)]; }

    std::vector<FeatureMap> features_;  // padded, per level
    std::vector<float> scales_;
    int padx_ = 0;
    int pady_ = 0;
    PyramidWorkspace pyramidArrays_;
    std::vector<LevelSize> levelSizes_;
    bool everything_ = false;
    bool windowsOnly_ = false;
    std::vector<bool> scoredLevels_;  // empty: every level
    std::vector<AlignedArray<double>> stores_;   // [store * numlevels + level]
    std::vector<AlignedArray<double>> released_; // buffers kept after release, same places
    int detections_ = 0;
    bool keepReleased_ = false;
    std::vector<AlignedArray<int32_t>> choices_; // [choice * numlevels + level]
};

}  // namespace drovan

#endif
