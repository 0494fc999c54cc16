// The feature cells of one pyramid level in the layout that the filter
// kernels read: plane after plane, each plane column-major, so that a column
// of cells is contiguous. Element (y, x, p) lies at p*rows*cols + x*rows + y.
#ifndef DROVAN_NUMERIC_FEATURE_MAP_H
#define DROVAN_NUMERIC_FEATURE_MAP_H

#include "numeric/aligned_array.h"

#include <cstddef>

namespace drovan {

struct FeatureMap {
    int rows = 0;
    int cols = 0;
    int planes = 0;
    AlignedArray<double> values;

    FeatureMap() = default;
    // ensures: a map of the given sizes whose values are unspecified.
    FeatureMap(int rows_, int cols_, int planes_)
        : rows(rows_), cols(cols_), planes(planes_),
          values(static_cast<std::size_t>(rows_) * cols_ * planes_) {}

    std::size_t planeSize() const { return static_cast<std::size_t>(rows) * cols; }
    double* plane(int p) { return values.data() + p * planeSize(); }
    const double* plane(int p) const { return values.data() + p * planeSize(); }
    double& at(int y, int x, int p) { return plane(p)[static_cast<std::size_t>(x) * rows + y]; }
    double at(int y, int x, int p) const { return plane(p)[static_cast<std::size_t>(x) * rows + y]; }
    std::size_t bytes() const { return values.size() * sizeof(double); }
};

}  // namespace drovan

#endif
