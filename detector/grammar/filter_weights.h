// The weights of one linear filter, made once when a model is prepared and
// read by every convolution of a detection.
#ifndef DROVAN_GRAMMAR_FILTER_WEIGHTS_H
#define DROVAN_GRAMMAR_FILTER_WEIGHTS_H

#include "model/model_record.h"
#include "numeric/aligned_array.h"

#include <cstddef>

namespace drovan {

// Immutable once made. It holds the weights twice, in two orders:
// - column-major, the model file's order, which the reference convolution
//   reads: (r, c, p) at p*rows*cols + c*rows + r;
// - the kernels' order: plane after plane, each plane row after row, each
//   row from its last column to its first: (r, c, p) at p*rows*cols +
//   r*cols + (cols - 1 - c). A feature cell meets the weights of several
//   response columns at once, (r, c), (r, c - 1), ...; this order puts them
//   side by side.
class FilterWeights {
public:
    // ensures: a filter of no cells.
    FilterWeights() = default;

    // requires: values holds rows*cols*planes weights in column-major
    //           order.
    // ensures: at(r, c, p) = values[p*rows*cols + c*rows + r].
    // throws: std::invalid_argument when a size is negative.
    FilterWeights(int rows, int cols, int planes, const double* values);

    // ensures: at(r, c, p) = w.at(r, c, p).
    // throws: std::invalid_argument when w's sizes are negative or do not
    //         match its values.
    explicit FilterWeights(const Array3& w);

    int rows() const { return rows_; }
    int cols() const { return cols_; }
    int planes() const { return planes_; }
    std::size_t planeSize() const { return static_cast<std::size_t>(rows_) * cols_; }

    double at(int r, int c, int p) const { return columnMajor_[p * planeSize() + static_cast<std::size_t>(c) * rows_ + r]; }

    const double* columnMajor() const { return columnMajor_.data(); }
    const double* kernelOrder() const { return kernelOrder_.data(); }

private:
    int rows_ = 0;
    int cols_ = 0;
    int planes_ = 0;
    AlignedArray<double> columnMajor_;
    AlignedArray<double> kernelOrder_;
};

}  // namespace drovan

#endif
