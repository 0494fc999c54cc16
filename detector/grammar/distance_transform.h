// Generalized distance transform under a separable quadratic-plus-linear
// deformation cost.
#ifndef DROVAN_GRAMMAR_DISTANCE_TRANSFORM_H
#define DROVAN_GRAMMAR_DISTANCE_TRANSFORM_H

#include "numeric/cpu_target.h"
#include "numeric/grid.h"

#include <cstdint>

namespace drovan {

// The four coefficients of a deformation rule, in their stored order: the
// first two act along x (columns), the last two along y (rows).
struct DeformationCost {
    double ax, bx, ay, by;
};

// requires: score is R x Q (R, Q >= 1).
// ensures: M(y, x) = max over (y', x') of score(y', x') - ay*dy^2 - by*dy
//          - ax*dx^2 - bx*dx with dy = y - y', dx = x - x'; Ix and Iy the
//          column and row of the (smallest-index) maximiser. M, Ix and Iy
//          are replaced by new R x Q grids. The maximum is exact when ax and
//          ay are not negative; otherwise the same search runs and ends, and
//          every index still lies inside the map.
void distanceTransform(const Grid<double>& score, double ax, double bx, double ay, double by, Grid<double>* M,
                       Grid<int32_t>* Ix, Grid<int32_t>* Iy);

// The same transform on column-major R x Q maps, for the engine.
// requires: source and out hold R*Q values (R, Q >= 1; out may be source);
//           choice holds R*Q entries or is null.
// ensures: out(y, x) = M(y, x) + offset (the transform first, then the
//          offset added, each rounded to double); choice[x*R + y] =
//          Ix(y, x)*R + Iy(y, x), the column-major index of the chosen cell,
//          unless choice is null. Rows or columns go through vector
//          lanes side by side (twelve on AVX2, sixteen on AVX-512); the
//          values are the same on every target.
// throws: UnsupportedTarget, before anything is written, when this
//         processor does not run the target.
void transformMap(const double* source, double* out, int R, int Q, const DeformationCost& cost, double offset,
                  int32_t* choice, VectorTarget target);

// One-dimensional pass over elements spaced step apart (element i at
// i * step).
// requires: s1 <= s2 and the elements s1..s2 of src and d1..d2 of dst and idx
//           exist.
// ensures: for every d in d1..d2, idx[d] = the smallest s in the search range
//          maximising src[s] - a*(d-s)^2 - b*(d-s) and dst[d] that value; the
//          range of a target narrows to the left or right of its midpoint's
//          source, which is exact for a >= 0.
void distanceTransform1D(const double* src, double* dst, int32_t* idx, int step, int s1, int s2, int d1, int d2,
                         double a, double b);

}  // namespace drovan

#endif
