// Two-dimensional arrays of a detection (score maps, choice maps, filter
// responses), column-major: element (y, x) lies at x*rows + y, so that a
// column is contiguous.
#ifndef DROVAN_NUMERIC_GRID_H
#define DROVAN_NUMERIC_GRID_H

#include "numeric/aligned_array.h"

#include <cstddef>

namespace drovan {

template <typename T>
struct Grid {
    int rows = 0;
    int cols = 0;
    AlignedArray<T> values;

    Grid() = default;
    // ensures: a grid of the given size whose values are unspecified.
    Grid(int rows_, int cols_) : rows(rows_), cols(cols_), values(static_cast<std::size_t>(rows_) * cols_) {}

    std::size_t size() const { return values.size(); }
    T* data() { return values.data(); }
    const T* data() const { return values.data(); }
    T* column(int x) { return values.data() + static_cast<std::size_t>(x) * rows; }
    const T* column(int x) const { return values.data() + static_cast<std::size_t>(x) * rows; }
    T& at(int y, int x) { return column(x)[y]; }
    const T& at(int y, int x) const { return column(x)[y]; }
    void fill(T value) {
        for (std::size_t k = 0; k < values.size(); ++k) {
            values[k] = value;
        }
    }
};

}  // namespace drovan

#endif
