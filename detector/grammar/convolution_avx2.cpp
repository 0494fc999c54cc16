// The convolution kernel for AVX2, four doubles per vector. This file is
// compiled with -mavx2 and only called when the processor runs it.
#include "grammar/convolution_tiling.h"

namespace drovan {
namespace kernels {

// Blocks of 4 columns by 2 vectors: 8 plane sums and 8 totals in the 16
// vector registers (what does not fit waits in the first-level cache).
// Columns shorter than a vector take two lanes, then one.
void convolveColumnsAvx2(const KernelTask& task) {
    convolveWithWidestFitting<Tier<Avx2Ops, 4, 2>, Tier<Sse2Ops, 4, 1>, Tier<ScalarOps, 4, 1>>(task);
}

}  // namespace kernels
}  // namespace drovan
