/*
 * Checks the sizes of a filter's weights and stores them in two orders, so that readers of either
 * order walk memory directly. Both constructors end in the same copying loop.
 */
#include "grammar/filter_weights.h"

#include <stdexcept>

namespace drovan {

namespace {

// The values of w, checked against its sizes before anything is allocated.
const double* checkedValues(const Array3& w) {
    const bool sizesUsable = w.dims[0] >= 0 && w.dims[1] >= 0 && w.dims[2] >= 0;
    if (!sizesUsable || w.values.size() != static_cast<std::size_t>(w.dims[0]) * w.dims[1] * w.dims[2]) {
        throw std::invalid_argument("filter weights whose sizes do not match their values");
    }
    return w.values.data();
}

int nonNegative(int size) {
    if (size < 0) {
        throw std::invalid_argument("filter weights of a negative size");
    }
    return size;
}

}  // namespace

// The arrays are sized through planeSize(), which reads rows_ and cols_, so those members must
// stay declared before the arrays.
FilterWeights::FilterWeights(int rows, int cols, int planes, const double* values)
    : rows_(nonNegative(rows)), cols_(nonNegative(cols)), planes_(nonNegative(planes)), columnMajor_(planeSize() * planes), kernelOrder_(planeSize() * planes) {
    const std::size_t plane = planeSize();
    for (int p = 0; p < planes; ++p) {
        for (int c = 0; c < cols; ++c) {
            for (int r = 0; r < rows; ++r) {
                const double w = values[p * plane + static_cast<std::size_t>(c) * rows + r];
                columnMajor_[p * plane + static_cast<std::size_t>(c) * rows + r] = w;
                // Columns run backwards within a row: with 2 rows and 3 columns, weight (1, 0)
                // moves from index 1 to 1*3 + 2 = 5.
                kernelOrder_[p * plane + static_cast<std::size_t>(r) * cols + (cols - 1 - c)] = w;
            }
        }
    }
}

// The check runs while the arguments are evaluated, before the other constructor allocates or
// reads.
FilterWeights::FilterWeights(const Array3& w) : FilterWeights(w.dims[0], w.dims[1], w.dims[2], checkedValues(w)) {}

}  // namespace drovan
