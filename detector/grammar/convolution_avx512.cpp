// The convolution kernel for AVX-512, eight doubles per vector. This file is
// compiled with -mavx512f and only called when the processor runs it.
#include "grammar/convolution_tiling.h"

namespace drovan {
namespace kernels {

// Blocks of 4 columns by 3 vectors: 12 plane sums and 12 totals in 24 of
// the 32 vector registers, the rest for the loaded cells. Columns shorter
// than a vector take four, then two lanes, then one.
void convolveColumnsAvx512(const KernelTask& task) {
    convolveWithWidestFitting<Tier<Avx512Ops, 4, 3>, Tier<Avx2Ops, 4, 1>, Tier<Sse2Ops, 4, 1>,
                              Tier<ScalarOps, 4, 1>>(task);
}

}  // namespace kernels
}  // namespace drovan
