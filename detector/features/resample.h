// Area-averaging image reduction and the conversions between interleaved
// images and the planar arrays that resampling and features use.
//
// Planar array: 3 planes of H x W floats, plane k holding channel k, each
// plane column-major: (y, x) of plane k at k*H*W + x*H + y.
#ifndef DROVAN_FEATURES_RESAMPLE_H
#define DROVAN_FEATURES_RESAMPLE_H

#include "numeric/aligned_array.h"
#include "numeric/image_view.h"

#include <cstdint>
#include <vector>

namespace drovan {

// An interleaved image of floats that the library owns: the resized images
// of the reference pyramid.
// Channel k of pixel (y, x) lies at (y*cols + x)*channels + k.
struct FloatImage {
    int rows = 0;
    int cols = 0;
    int channels = 0;
    AlignedArray<float> pixels;

    FloatImage() = default;
    // ensures: an image of the given size whose pixels are unspecified.
    FloatImage(int rows_, int cols_, int channels_);

    // ensures: true for the image of no pixels that a refused resizing gives.
    bool empty() const { return pixels.empty(); }
    // ensures: a view of the pixels, valid while the image lives.
    ImageView view() const;
};

// One weighted contribution of a source sample to a destination sample.
struct ResampleTap {
    int32_t srcIndex;
    int32_t dstOffset;  // destination index times the transposed width
    float weight;
};

// ensures: a new planar array of the image's three interleaved channels,
//          converted to float (doubles rounded); empty when the image has not
//          three channels.
AlignedArray<float> imageToPlanar(const ImageView& image);

// requires: image has three channels; 0 <= x0 <= x1 <= image.cols; planes
//           holds the planar array of the whole image.
// ensures: columns x0 .. x1 - 1 of every plane are those imageToPlanar gives.
void imageColumnsToPlanar(const ImageView& image, int x0, int x1, float* planes);

// requires: image has three channels; 0 <= y0 <= y1 <= image.rows;
//           stride >= image.cols; planes holds 3 planes of image.rows rows of
//           stride floats.
// ensures: rows y0 .. y1 - 1 of every plane hold the values imageToPlanar
//          gives, row-major (pixel (y, x) of plane k at (k*rows + y)*stride
//          + x), the floats past the last column 0.
void imageRowsToRowPlanes(const ImageView& image, int y0, int y1, size_t stride, float* planes);

// requires: planes holds target.channels planes of the target's size.
// ensures: every pixel of target is set, plane k going to channel n-1-k.
void planarToImage(const float* planes, FloatImage& target);

// ensures: the taps of an axis resampled from S to D samples, in the order
//          in which they are accumulated: for every destination d in turn,
//          its partly covered first sample, the whole ones, then its partly
//          covered last sample, with dstOffset d*W. A source index outside
//          [0, S), which the rounding of a very long axis can produce at its
//          end, is left out.
std::vector<ResampleTap> resampleTaps(int S, int D, int W);

}  // namespace drovan

#endif
