// The convolution kernel for AVX2, four doubles per vector. This file is
// compiled with -mavx2 and only called when the processor runs it.
#include "grammar/convolution_tiling.h"

namespace drovan {
namespace kernels {

// Blocks of 6 columns by 2 vectors: the 12 plane sums, the 2 loaded
// vectors, the broadcast weight and one product fill the 16 vector
// registers; the totals, added once a plane, wait in the first-level cache.
// Six columns rather than four spread each row's loads and loop over more
// products (about 7% faster on one core on the models' real shapes, AMD
// Zen 2); filters narrower than that take blocks of their own width.
// Columns shorter than a vector take two lanes, then one.
void convolveColumnsAvx2(const KernelTask& task) {
    convolveWithWidestFitting<Tier<Avx2Ops, 6, 2>, Tier<Sse2Ops, 4, 1>, Tier<ScalarOps, 4, 1>>(task);
}

}  // namespace kernels
}  // namespace drovan
