// The fast construction of a pyramid's levels: the same numbers as the
// straightforward one, computed in parallel with less work.
#ifndef DROVAN_FEATURES_FAST_PYRAMID_H
#define DROVAN_FEATURES_FAST_PYRAMID_H

#include "features/geometry.h"
#include "features/pyramid.h"
#include "numeric/feature_map.h"
#include "numeric/image_view.h"

#include <cstddef>
#include <vector>

namespace drovan {

// The border cells around every level's cells in the maps to fill.
struct LevelBorder {
    int rows = 0;          // above and below the cells
    int cols = 0;          // left and right of them
    bool marked = false;   // plane 31 is 1 in the border cells
};

// requires: image is a valid view; geometry = pyramidGeometry(image.rows,
//           image.cols, sbin, levelsPerOctave) for some sbin; maps[l] has
//           geometry[l].rows + 2*border.rows rows, geometry[l].cols +
//           2*border.cols columns and 32 planes; freshMaps[l] tells whether
//           its storage is new (its pages then get mapped up front).
// ensures: every value of every map is set: the level's cells at offset
//          (border.rows, border.cols), 0 in the border cells except plane 31,
//          which is 1 there when marked; exactly the values computeFeatures
//          gives for the level's image, on every vector target. Messages as
//          the straightforward construction sends them.
// throws: UnsupportedTarget, before anything is written, when this
//         processor does not run options.target.
void fillLevelsFast(const ImageView& image, const std::vector<LevelGeometry>& geometry, int levelsPerOctave,
                    const LevelBorder& border, std::vector<FeatureMap>& maps, const std::vector<bool>& freshMaps,
                    const PyramidOptions& options);

// requires: geometry and levelsPerOctave as for fillLevelsFast, of an image
//           of rows x cols pixels; tasks >= 1.
// ensures: the bytes of the working arrays fillLevelsFast takes for the
//          levels with cells in geometry with options.workingBytes equal to
//          workingBytes, when at most `tasks` of its tasks run at once: the
//          arena as it lays it out (images, passes and histograms by their
//          lifetimes) and each task's scratch lanes.
std::size_t fastWorkingBytes(int rows, int cols, const std::vector<LevelGeometry>& geometry, int levelsPerOctave,
                             std::size_t workingBytes, int tasks);

}  // namespace drovan

#endif
