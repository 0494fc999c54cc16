// The feature pyramid on OpenCV's C matrices, for the detection code that
// still reads levels as CvMatND maps (the scoring pass, the driver and their
// tests and benchmark). It builds drovan::FeaturePyramid and copies every
// level into a CvMatND; it goes away with the last reader of those maps.
#ifndef DROVAN_FACADE_LEGACY_PYRAMID_ADAPTER_H
#define DROVAN_FACADE_LEGACY_PYRAMID_ADAPTER_H

#include "drovan.h"
#include "numeric/feature_map.h"

struct FeaturePyramid {
    CvMatND** maps;     // padded map of every level, never null
    float* scales;      // one cell of level l spans sbin / scales[l] pixels
    int32_t numlevels;
    int32_t padx;       // every map has padx + 1 border columns on each side
    int32_t pady;       // and pady + 1 border rows at the top and bottom

    // requires: padx, pady >= -1; both -1 take the padding from the model's
    //           maxsize.
    // ensures: every level filled and padded, plane 31 set to 1 in the
    //          border cells; messages of the stages on standard output. A
    //          model with interval < 0 (file value < 1), sbin < 1 or, when
    //          the padding comes from it, no maxsize gives numlevels 0. An
    //          image without three channels gives levels of border cells only.
    FeaturePyramid(const IplImage* image, const Model* model, int32_t padx, int32_t pady);
    FeaturePyramid(const FeaturePyramid&) = delete;
    FeaturePyramid& operator=(const FeaturePyramid&) = delete;
    ~FeaturePyramid();
};

// ensures: a new CV_64FC1 matrix of (rows, cols, planes) holding the map:
//          element (y, x, p) = map.at(y, x, p).
CvMatND* featureMapToMatND(const drovan::FeatureMap& map);

#endif
