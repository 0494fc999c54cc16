// The convolution kernel for AVX2 (four doubles per vector); this file is compiled with -mavx2.
#include "grammar/convolution_tiling.h"

namespace drovan {
namespace kernels {

void convolveColumnsAvx2(const KernelTask& task) {
    convolveWithWidestFitting<Tier<Avx2Ops, 4, 3>, Tier<Sse2Ops, 4, 1>, Tier<ScalarOps, 4, 1>>(task);
}

}  // namespace kernels
}  // namespace drovan
