// What one detection of one image will do, worked out once before anything
// is allocated: the pyramid's levels and the sizes of their maps, which
// levels are scored together (all of them at once, or chain by chain when
// the image is large), and the working memory each part needs.
#ifndef DROVAN_FACADE_DETECTION_PLAN_H
#define DROVAN_FACADE_DETECTION_PLAN_H

#include "features/geometry.h"
#include "grammar/prepared_model.h"
#include "grammar/workspace.h"
#include "numeric/byte_count.h"

#include <cstddef>
#include <vector>

namespace drovan {

// Levels that are built, scored and backtracked together. The levels of one
// chain (a scale of the first octave and the scales an octave, two octaves,
// ... coarser) read each other's maps, as parts are placed at twice the
// resolution of their root, so a group always holds whole chains.
struct LevelGroup {
    std::vector<bool> chains;  // per scale of the first octave
    std::vector<int> levels;   // increasing
    ByteCount featureBytes;  // the group's padded levels
    ByteCount workingBytes;  // the arrays their construction takes
    ByteCount mapBytes;      // the maps of its levels
    // The features, and the construction's arrays or the maps, whichever is
    // more: the arrays are freed before the maps are made.
    ByteCount bytes;
};

// How a plan may do the detection.
struct PlanChoices {
    bool everyMap = false;          // every map at every level is kept
    bool withBoxesAndInfo = false;  // backtracking reads below the start symbol
    bool reference = false;         // the straightforward paths throughout
    // A detection whose features and maps exceed this many bytes scores its
    // levels in groups of chains of about this size; 0: never.
    std::size_t groupBytes = 0;
};

struct DetectionPlan {
    bool hasPyramid = false;              // the model gives a pyramid
    std::vector<LevelGeometry> geometry;  // one per level
    std::vector<LevelSize> padded;        // padded feature maps
    std::vector<LevelSize> sizes;         // score maps
    bool everyMap = false;
    bool windowsOnly = false;  // no choice maps; stores released once read
    bool withBoxesAndInfo = false;  // part boxes and derivation records
    std::vector<LevelGroup> groups;  // scored one after the other; at least one
    ByteCount featureBytes;  // every padded level
    ByteCount workingBytes;  // the construction's arrays for every level at once
    ByteCount mapBytes;      // every map at every level
    // The most the detection holds before its candidates are known.
    ByteCount needed;

    int numlevels() const { return static_cast<int>(geometry.size()); }
    // Whether the levels are scored in more than one group.
    bool byGroups() const { return groups.size() > 1; }
};

// The default size of a group of levels: a detection of a photo of up to
// 640 x 480 pixels stays in one group with any of the shared models, which
// is the fastest and lets the frames of a video reuse every buffer.
constexpr std::size_t kDefaultLevelGroupBytes = std::size_t(192) << 20;

// ensures: whether the model gives a pyramid: it has a cell size, levels per
//          octave and padding; a model without finds nothing.
bool modelHasPyramid(const PreparedModel& model);

// ensures: the plan of a detection of an image of rows x cols pixels with
//          the given channels; a pyramid only for a model with a cell size,
//          levels per octave and padding. A plan whose sizes leave the int
//          range or the address space needs ByteCount::largest().
DetectionPlan planDetection(const PreparedModel& model, int rows, int cols, int channels, const PlanChoices& choices);

// ensures: whether a plan with these choices may score the model's levels
//          in groups: on the fast path of a three-channel image, when only
//          the windows of the start symbol are backtracked.
bool mayScoreInGroups(const PreparedModel& model, int channels, const PlanChoices& choices);

// requires: plan = planDetection(model, rows, cols, 3, c) for some c with
//           a pyramid; chains has levelsPerOctave entries.
// ensures: the group of the plan's levels of those chains, with what its
//          construction and its maps take.
LevelGroup levelGroupOf(const PreparedModel& model, const DetectionPlan& plan, std::vector<bool> chains, int rows,
                        int cols);

}  // namespace drovan

#endif
