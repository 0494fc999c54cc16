// 32-plane gradient-histogram features of an image.
#ifndef DROVAN_REFERENCE_HOG_H
#define DROVAN_REFERENCE_HOG_H

#include "numeric/feature_map.h"
#include "numeric/image_view.h"
#include "numeric/problems.h"

namespace drovan {

// requires: image is a valid view (in the pyramid, a resized image).
// ensures: the map of (rows, columns, 32) cells of cellSize-truncated pixels
//          in the kernels' layout, plane 31 zero; when only rows or only
//          columns are missing, a map with that dimension 0. A map of 0 x 0
//          cells when the map would have neither rows nor columns, when
//          cellSize is below 1, and, after kImageNotColour to problems, when
//          the image has not three channels.
FeatureMap computeFeatures(const ImageView& image, float cellSize, const ProblemReport& problems);

}  // namespace drovan

#endif
