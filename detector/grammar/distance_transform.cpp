#include "grammar/distance_transform.h"
// Placeholder until the distance transform lands.
void distanceTransform(const CvMat*, double, double, double, double, CvMat**, CvMat**, CvMat**) {}
void distanceTransform1D(const double*, double*, int32_t*, int, int, int, int, int, double, double) {}
