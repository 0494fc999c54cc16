// The convolution kernel for AVX-512 (eight doubles per vector); this file is compiled with -mavx512f.
#include "grammar/convolution_tiling.h"

namespace drovan {
namespace kernels {

void convolveColumnsAvx512(const KernelTask& task) {
    convolveWithWidestFitting<Tier<Avx512Ops, 4, 3>, Tier<Avx2Ops, 4, 1>, Tier<Sse2Ops, 4, 1>, Tier<ScalarOps, 4, 1>>(task);
}

}  // namespace kernels
}  // namespace drovan
