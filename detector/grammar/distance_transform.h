// Generalized distance transform under a separable quadratic-plus-linear
// deformation cost.
#ifndef DROVAN_GRAMMAR_DISTANCE_TRANSFORM_H
#define DROVAN_GRAMMAR_DISTANCE_TRANSFORM_H

#include <opencv2/core/core_c.h>

#include <cstdint>

// requires: score is a CV_64FC1 matrix.
// ensures: *M(y, x) = max over (y', x') of score(y', x') - ay*dy^2 - by*dy
//          - ax*dx^2 - bx*dx with dy = y - y', dx = x - x'; *Ix and *Iy the
//          column and row of the (smallest-index) maximiser. All three are new
//          R x Q matrices (CV_64FC1, CV_32SC1, CV_32SC1). score is read fully
//          before M is stored, so M may be the location that holds score;
//          score itself is never released. The maximum is exact when ax and
//          ay are not negative; otherwise the same search runs and ends, and
//          every index still lies inside the map.
void distanceTransform(const CvMat* score, double ax, double bx, double ay,
                       double by, CvMat** M, CvMat** Ix, CvMat** Iy);

// One-dimensional pass over elements spaced step apart (element i at
// i * step).
// requires: s1 <= s2 and the elements s1..s2 of src and d1..d2 of dst and idx
//           exist.
// ensures: for every d in d1..d2, idx[d] = the smallest s in the search range
//          maximising src[s] - a*(d-s)^2 - b*(d-s) and dst[d] that value; the
//          range of a target narrows to the left or right of its midpoint's
//          source, which is exact for a >= 0.
void distanceTransform1D(const double* src, double* dst, int32_t* idx,
                         int step, int s1, int s2, int d1, int d2, double a,
                         double b);

#endif
