// The straightforward area-averaging reduction of an image, one axis after
// the other over the whole image: the reference pyramid's resizing, which
// the fast pyramid's banded resampling is compared with.
#ifndef DROVAN_REFERENCE_RESIZE_H
#define DROVAN_REFERENCE_RESIZE_H

#include "features/resample.h"
#include "numeric/image_view.h"
#include "numeric/problems.h"

namespace drovan {

// requires: image is a valid view; 0 < factor <= 1 (a larger factor is
//           reported as kScaleFactorAboveOne and applied).
// ensures: a three-channel image of the size rounded half up, each pixel the
//          mean of the input area it covers, channels 0 and 2 exchanged.
//          Empty after one problem reported when the image has not three
//          channels (kImageNotColour) or a side would round to no pixel
//          (kScaledToNothing).
FloatImage resizeImage(const ImageView& image, float factor, const ProblemReport& problems);

// Resamples every column of P planes from length S to length D by area
// averaging and writes each plane transposed (W x D column-major).
// requires: S >= 1, D >= 1; src holds P*W*S and dst P*W*D floats.
void resampleAxis(const float* src, int S, float* dst, int D, int W, int P);

}  // namespace drovan

#endif
