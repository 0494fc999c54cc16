// The convolution kernel for SSE2, two doubles per vector, which every
// x86-64 processor runs.
#include "grammar/convolution_tiling.h"

namespace drovan {
namespace kernels {

// Blocks of 3 columns by 2 vectors: 6 plane sums and 6 totals in 12 of the
// 16 vector registers. A column of one row takes one lane.
void convolveColumnsBaseline(const KernelTask& task) {
    convolveWithWidestFitting<Tier<Sse2Ops, 3, 2>, Tier<ScalarOps, 4, 1>>(task);
}

}  // namespace kernels
}  // namespace drovan
