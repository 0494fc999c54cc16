#include "grammar/distance_transform.h"

#include "numeric/aligned_array.h"

#include <cstddef>

namespace drovan {

namespace {

// Score of reaching target d from source q. The squared distance is an
// integer product; the terms are subtracted left to right.
inline double reachedScore(const double* src, int step, int d, int q, double a, double b) {
    const int32_t distance = d - q;
    const int32_t squared = distance * distance;
    return src[static_cast<ptrdiff_t>(q) * step] - a * squared - b * distance;
}

// The two passes over a column-major R x Q map, leaving the transformed
// scores in out and handing every cell's chosen column and row to
// choose(cell, column, row). The vertical pass reads the whole source before
// the horizontal one writes anything, so out may be the source itself.
template <typename Choose>
void transformPasses(const double* score, int R, int Q, const DeformationCost& cost, double* out, Choose choose) {
    const size_t cells = static_cast<size_t>(R) * Q;
    AlignedArray<double> vertical(cells);
    AlignedArray<int32_t> verticalRows(cells);
    for (int x = 0; x < Q; ++x) {
        const size_t column = static_cast<size_t>(x) * R;
        distanceTransform1D(score + column, vertical.data() + column, verticalRows.data() + column, 1, 0, R - 1, 0,
                            R - 1, cost.ay, cost.by);
    }
    AlignedArray<int32_t> columns(cells);
    for (int y = 0; y < R; ++y) {
        distanceTransform1D(vertical.data() + y, out + y, columns.data() + y, R, 0, Q - 1, 0, Q - 1, cost.ax,
                            cost.bx);
    }
    for (int x = 0; x < Q; ++x) {
        for (int y = 0; y < R; ++y) {
            const size_t cell = static_cast<size_t>(x) * R + y;
            const int32_t column = columns[cell];
            choose(cell, column, verticalRows[static_cast<size_t>(column) * R + y]);
        }
    }
}

}  // namespace

void distanceTransform1D(const double* src, double* dst, int32_t* idx, int step, int s1, int s2, int d1, int d2,
                         double a, double b) {
    // The left half recurses, the right half continues in this call, so the
    // depth stays near log2 of the range.
    while (d1 <= d2) {
        const int d = (d1 + d2) >> 1;
        int s = s1;
        double best = reachedScore(src, step, d, s1, a, b);
        for (int p = s1 + 1; p <= s2; ++p) {
            const double score = reachedScore(src, step, d, p, a, b);
            if (score > best) {
                best = score;
                s = p;
            }
        }
        dst[static_cast<ptrdiff_t>(d) * step] = best;
        idx[static_cast<ptrdiff_t>(d) * step] = s;
        distanceTransform1D(src, dst, idx, step, s1, s, d1, d - 1, a, b);
        s1 = s;
        d1 = d + 1;
    }
}

void distanceTransform(const Grid<double>& score, double ax, double bx, double ay, double by, Grid<double>* M,
                       Grid<int32_t>* Ix, Grid<int32_t>* Iy) {
    const int R = score.rows;
    const int Q = score.cols;
    Grid<double> m(R, Q);
    Grid<int32_t> ix(R, Q);
    Grid<int32_t> iy(R, Q);
    transformPasses(score.data(), R, Q, DeformationCost{ax, bx, ay, by}, m.data(),
                    [&](size_t cell, int32_t column, int32_t row) {
                        ix.values[cell] = column;
                        iy.values[cell] = row;
                    });
    *M = std::move(m);
    *Ix = std::move(ix);
    *Iy = std::move(iy);
}

void transformMap(const double* source, double* out, int R, int Q, const DeformationCost& cost, double offset,
                  int32_t* choice) {
    transformPasses(source, R, Q, cost, out, [&](size_t cell, int32_t column, int32_t row) {
        out[cell] += offset;
        choice[cell] = column * R + row;
    });
}

}  // namespace drovan
