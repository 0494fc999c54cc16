#include "features/pyramid.h"
// Placeholder until the pyramid lands.
FeaturePyramid::FeaturePyramid(const IplImage*, const Model*, int32_t, int32_t)
    : maps(nullptr), scales(nullptr), numlevels(0), padx(0), pady(0) {}
FeaturePyramid::~FeaturePyramid() {}
CvMatND* padFeatureMap(const CvMatND*, const int32_t*, float) { return nullptr; }
