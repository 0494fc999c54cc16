// The distance transform's lanes for AVX-512, eight doubles per vector.
// This file is compiled with -mavx512f and only called when the processor
// runs it.
#include "grammar/distance_transform_lane_pass.h"

namespace drovan {
namespace lanes {

void passesAvx512(const double* src, double* dst, int32_t* idx, ptrdiff_t step, int n, double a, double b) {
    lanePasses<Avx512Ops, kAvx512Passes>(src, dst, idx, step, n, a, b);
}

}  // namespace lanes
}  // namespace drovan
