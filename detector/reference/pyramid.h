// The straightforward construction of the feature pyramid, one level after
// the other: every scale of the first octave resized from the full image,
// the features computed from each image, then padded. The oracle of the
// fast construction (features/pyramid.h), which gives the same maps bit for
// bit.
#ifndef DROVAN_REFERENCE_PYRAMID_H
#define DROVAN_REFERENCE_PYRAMID_H

#include "features/pyramid.h"
#include "numeric/image_view.h"
#include "numeric/problems.h"

namespace drovan {

// requires, ensures, throws: as buildFeatureLevels, the levels in new
//          storage.
FeatureLevels referenceFeatureLevels(const ImageView& image, int sbin, int levelsPerOctave,
                                     const ProblemReport& problems);

// requires, ensures, throws: as buildFeaturePyramid, the maps in new
//          storage; the padding is checked before anything is built.
FeaturePyramid referenceFeaturePyramid(const ImageView& image, int sbin, int levelsPerOctave, int padx, int pady,
                                       const ProblemReport& problems);

}  // namespace drovan

#endif
