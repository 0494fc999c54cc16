// The convolution kernels of each vector width, behind one plain interface.
// Internal to the convolution: callers use ResponseKernel
// (grammar/convolution.h), which checks the sizes and picks the width.
#ifndef DROVAN_GRAMMAR_CONVOLUTION_KERNELS_H
#define DROVAN_GRAMMAR_CONVOLUTION_KERNELS_H

#include <cstddef>

namespace drovan {
namespace kernels {

// Filters up to this height add each column's products from the last row
// up; taller ones from the first row down.
constexpr int kBottomUpMaxHeight = 20;

// One filter on one feature map, for the response columns [x0, x1).
struct KernelTask {
    const double* features;  // planar, column-major (see FeatureMap)
    int featureRows;
    int featureCols;
    int planes;
    const double* weights;  // in the kernels' order (see FilterWeights)
    int filterRows;
    int filterCols;
    int responseRows;  // featureRows - filterRows + 1
    int x0;
    int x1;
    double* response;  // element (y, x) at response[x * columnStride + y]
    std::size_t columnStride;
};

// requires: planes >= 1, 1 <= filterRows <= featureRows, 1 <= filterCols
//           <= featureCols, 0 <= x0 <= x1 <= featureCols - filterCols + 1,
//           columnStride >= responseRows; the processor runs the
//           instruction set that the function is named after.
// ensures: every element (y, x), 0 <= y < responseRows, x0 <= x < x1, of the
//          response is the sum over planes p in increasing order of the
//          plane sums, each plane sum (starting at 0) adding the products
//          feature(y + r, x + c, p) * weight(r, c, p) over filter columns c
//          in increasing order, within a column over r from filterRows - 1
//          down to 0 when filterRows <= kBottomUpMaxHeight and from 0 up
//          otherwise. Nothing else is written and nothing outside the two
//          arrays is read.
void convolveColumnsAvx512(const KernelTask& task);
void convolveColumnsAvx2(const KernelTask& task);
void convolveColumnsBaseline(const KernelTask& task);

}  // namespace kernels
}  // namespace drovan

#endif
