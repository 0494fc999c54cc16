// The vector-lane forms of the distance transform's one-dimensional pass,
// one per instruction set, behind one plain interface. Internal to the
// transform (grammar/distance_transform.cpp), which picks the form by the
// detection's vector target.
#ifndef DROVAN_GRAMMAR_DISTANCE_TRANSFORM_LANES_H
#define DROVAN_GRAMMAR_DISTANCE_TRANSFORM_LANES_H

#include <cstddef>
#include <cstdint>

namespace drovan {
namespace lanes {

// Passes side by side in each form: two vectors of eight on AVX-512, three
// vectors of four on AVX2.
constexpr int kAvx512Passes = 16;
constexpr int kAvx2Passes = 12;

// Local to each file that includes it, so that the copy compiled for an
// instruction set never stands in for another's at link time.
namespace {

// The squared distance as a 32-bit integer product, wrapping as the
// processor's multiplication does rather than overflowing.
inline int32_t squaredDistance(int32_t distance) {
    return static_cast<int32_t>(static_cast<uint32_t>(distance) * static_cast<uint32_t>(distance));
}

}  // namespace

// requires: n >= 1; src and dst hold n * step values and idx n * step
//           entries, step >= the form's passes; the processor runs the
//           instruction set that the function is named after.
// ensures: the passes l = 0 .. passes-1 side by side, element i of pass l at
//          [i*step + l]: each gives in dst and idx exactly the values and
//          sources of distanceTransform1D(src + l, dst + l, idx + l, step,
//          0, n-1, 0, n-1, a, b). Nothing else is written.
void passesAvx512(const double* src, double* dst, int32_t* idx, ptrdiff_t step, int n, double a, double b);
void passesAvx2(const double* src, double* dst, int32_t* idx, ptrdiff_t step, int n, double a, double b);

}  // namespace lanes
}  // namespace drovan

#endif
