// The distance transform's lanes for AVX2, four doubles per vector. This
// file is compiled with -mavx2 and only called when the processor runs it.
#include "grammar/distance_transform_lane_pass.h"

namespace drovan {
namespace lanes {

// Three vectors rather than two or four: on a 100 x 80 part map 2.3x the
// one-by-one passes against 2.0x and 1.9x (AMD Zen 2), the union of twelve
// lanes' source ranges staying narrower than sixteen's while three running
// maxima still hide each other's latency.
void passesAvx2(const double* src, double* dst, int32_t* idx, ptrdiff_t step, int n, double a, double b) {
    lanePasses<Avx2Ops, kAvx2Passes>(src, dst, idx, step, n, a, b);
}

}  // namespace lanes
}  // namespace drovan
