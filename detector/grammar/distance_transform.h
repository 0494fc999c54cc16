// Generalized distance transform under a separable quadratic-plus-linear
// deformation cost.
#ifndef DROVAN_GRAMMAR_DISTANCE_TRANSFORM_H
#define DROVAN_GRAMMAR_DISTANCE_TRANSFORM_H

#include <opencv2/core/core_c.h>

#include <cstdint>

// ensures: *M(y, x) = max over (y', x') of score(y', x') - ay*dy^2 - by*dy
//          - ax*dx^2 - bx*dx with dy = y - y', dx = x - x'; *Ix and *Iy the
//          column and row of the (smallest-index) maximiser. All three are new
//          R x Q matrices (CV_64FC1, CV_32SC1, CV_32SC1). score is read fully
//          before M is stored, so M may be the location that holds score.
void distanceTransform(const CvMat* score, double ax, double bx, double ay,
                       double by, CvMat** M, CvMat** Ix, CvMat** Iy);

// One-dimensional pass over elements spaced step apart.
void distanceTransform1D(const double* src, double* dst, int32_t* idx,
                         int step, int s1, int s2, int d1, int d2, double a,
                         double b);

#endif
