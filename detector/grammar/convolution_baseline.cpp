// The convolution kernel for SSE2 (two doubles per vector), which every x86-64 processor runs.
#include "grammar/convolution_tiling.h"

namespace drovan {
namespace kernels {

void convolveColumnsBaseline(const KernelTask& task) {
    convolveWithWidestFitting<Tier<Sse2Ops, 3, 2>, Tier<ScalarOps, 4, 1>>(task);
}

}  // namespace kernels
}  // namespace drovan
