// The padded multi-scale feature pyramid of one image for one model.
#ifndef DROVAN_FEATURES_PYRAMID_H
#define DROVAN_FEATURES_PYRAMID_H

#include "drovan.h"

struct FeaturePyramid {
    CvMatND** maps;     // padded map of every level, never null
    float* scales;      // one cell of level l spans sbin / scales[l] pixels
    int32_t numlevels;
    int32_t padx;       // every map has padx + 1 border columns on each side
    int32_t pady;       // and pady + 1 border rows at the top and bottom

    // requires: padx, pady >= -1; both -1 take the padding from the model's
    //           maxsize.
    // ensures: every level filled and padded, plane 31 set to 1 in the
    //          border cells. A model with interval < 0 (file value < 1),
    //          sbin < 1 or, when the padding comes from it, no maxsize gives
    //          numlevels 0. An image without three channels gives levels of
    //          border cells only.
    FeaturePyramid(const IplImage* image, const Model* model, int32_t padx,
                   int32_t pady);
    FeaturePyramid(const FeaturePyramid&) = delete;
    FeaturePyramid& operator=(const FeaturePyramid&) = delete;
    ~FeaturePyramid();

private:
    // Fills level i of the first band, level I + i and every level one or
    // more octaves coarser, each from the image of the level I places finer.
    void fillResizeChain(const IplImage* image, int i, int I, int sbin, float sc, int maxScale);
};

// requires: pad[d] >= 0; src, when not null, as for mapToFloats.
// ensures: a new CV_64FC1 map grown by 2*pad[d] along each dimension d, new
//          cells set to value and src (when not null) copied at offset pad.
//          A null src stands for a map of 0 x 0 x 32 cells.
CvMatND* padFeatureMap(const CvMatND* src, const int32_t pad[3], float value);

#endif
