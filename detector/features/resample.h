// Area-averaging image reduction and the conversions between OpenCV's
// interleaved images and the planar arrays that resampling and features use.
//
// Planar array: 3 planes of H x W floats, plane k holding channel k, each
// plane column-major: (y, x) of plane k at k*H*W + x*H + y.
#ifndef DROVAN_FEATURES_RESAMPLE_H
#define DROVAN_FEATURES_RESAMPLE_H

#include <opencv2/core/core_c.h>

#include <cstdint>

// One weighted contribution of a source sample to a destination sample.
struct ResampleTap {
    int32_t srcIndex;
    int32_t dstOffset;  // destination index times the transposed width
    float weight;
};

// requires: image has three channels of 8-bit, float or double depth (other
//           depths are read as 8-bit); 0 < factor <= 1 (a larger factor is
//           reported with "Invalid scaling factor" and applied).
// ensures: a new IPL_DEPTH_32F three-channel image of the size rounded half
//          up, each pixel the mean of the input area it covers, channels 0
//          and 2 exchanged. Null after one line on standard output when the
//          image has not three channels ("Invalid input") or a side would
//          round to no pixel ("Invalid scaling factor").
IplImage* resizeImage(const IplImage* image, float factor);

// ensures: a new planar array of the image's three interleaved channels,
//          converted to float; null when the image has not three channels.
float* imageToPlanar(const IplImage* image);

// requires: 1 <= nChannels <= 4; planes holds nChannels planes of the
//           target's size.
// ensures: every pixel of target is set, plane k going to channel n-1-k
//          (converted to the target's depth as cvSet2D converts).
void planarToImage(IplImage* target, const float* planes);

// Resamples every column of P planes from length S to length D by area
// averaging and writes each plane transposed (W x D column-major).
// requires: S >= 1, D >= 1; src holds P*W*S and dst P*W*D floats.
void resampleAxis(const float* src, int S, float* dst, int D, int W, int P);

#endif
