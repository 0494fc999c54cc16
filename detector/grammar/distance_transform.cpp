#include "grammar/distance_transform.h"

#include "grammar/distance_transform_lanes.h"

#include "numeric/aligned_array.h"

#include <cstddef>
#include <cstring>
#include <type_traits>

namespace drovan {

namespace {

// Score of reaching target d from source q; the terms are subtracted left
// to right.
inline double reachedScore(const double* src, int step, int d, int q, double a, double b) {
    const int32_t distance = d - q;
    return src[static_cast<ptrdiff_t>(q) * step] - a * lanes::squaredDistance(distance) - b * distance;
}

// The lanes of the widest target there are lanes for; none below AVX2.
struct LanePass {
    void (*run)(const double*, double*, int32_t*, ptrdiff_t, int, double, double) = nullptr;
    int width = 1;  // passes side by side
    explicit operator bool() const { return run != nullptr; }
};

LanePass lanePassOf(VectorTarget target) {
    switch (target) {
    case VectorTarget::kAvx512:
        return LanePass{&lanes::passesAvx512, lanes::kAvx512Passes};
    case VectorTarget::kAvx2:
        return LanePass{&lanes::passesAvx2, lanes::kAvx2Passes};
    case VectorTarget::kBaseline:
        break;
    }
    return LanePass{};
}

// The vertical pass of the columns x0 .. x0 + pass.width - 1: copied into lanes,
// transformed, copied back.
void verticalLanes(LanePass pass, const double* score, int R, int x0, const DeformationCost& cost,
                   double* vertical, int32_t* verticalRows, AlignedArray<double>& lanes,
                   AlignedArray<double>& laneOut, AlignedArray<int32_t>& laneRows) {
    const int width = pass.width;
    for (int l = 0; l < width; ++l) {
        const double* column = score + static_cast<size_t>(x0 + l) * R;
        for (int y = 0; y < R; ++y) {
            lanes[static_cast<size_t>(y) * width + l] = column[y];
        }
    }
    pass.run(lanes.data(), laneOut.data(), laneRows.data(), width, R, cost.ay, cost.by);
    for (int l = 0; l < width; ++l) {
        const size_t column = static_cast<size_t>(x0 + l) * R;
        for (int y = 0; y < R; ++y) {
            vertical[column + y] = laneOut[static_cast<size_t>(y) * width + l];
            verticalRows[column + y] = laneRows[static_cast<size_t>(y) * width + l];
        }
    }
}

// Working arrays of the transforms a thread runs, kept from one map to the
// next so that a detection's thousands of transforms do not each map fresh
// memory; they grow to the largest map the thread has transformed.
struct Scratch {
    AlignedArray<double> vertical;
    AlignedArray<int32_t> verticalRows;
    AlignedArray<int32_t> columns;
    AlignedArray<double> lanes;
    AlignedArray<double> laneOut;
    AlignedArray<int32_t> laneRows;

    template <typename T>
    static T* atLeast(AlignedArray<T>& array, size_t count) {
        if (array.size() < count) {
            array = AlignedArray<T>(count);
        }
        return array.data();
    }

    static Scratch& ofThisThread() {
        thread_local Scratch scratch;
        return scratch;
    }
};

// requires: n >= width.
// ensures: visit(first) for groups of width passes that together cover
//          0 .. n-1: every width-th from 0, and the last width ones when n
//          is no multiple of width. Those overlap the group before; the
//          passes they repeat give the same values again, so the lanes
//          leave no pass to the one-by-one form.
template <typename Visit>
void forEachLaneGroup(int n, int width, Visit visit) {
    int first = 0;
    for (; first + width <= n; first += width) {
        visit(first);
    }
    if (first < n) {
        visit(n - width);
    }
}

// The two passes over a column-major R x Q map, leaving the transformed
// scores in out and handing every cell's chosen column and row to
// choose(cell, column, row), unless choose is nullptr. The vertical pass
// reads the whole source before the horizontal one writes anything, so out
// may be the source itself. In lanes, groups of columns (rows) run side by
// side; a map with fewer columns (rows) than a group runs them one by one.
template <typename Choose>
void transformPasses(const double* score, int R, int Q, const DeformationCost& cost, double* out, LanePass lanes,
                     Choose choose) {
    const size_t cells = static_cast<size_t>(R) * Q;
    Scratch& scratch = Scratch::ofThisThread();
    double* vertical = Scratch::atLeast(scratch.vertical, cells);
    int32_t* verticalRows = Scratch::atLeast(scratch.verticalRows, cells);
    int x = 0;
    if (lanes && Q >= lanes.width) {
        Scratch::atLeast(scratch.lanes, static_cast<size_t>(R) * lanes.width);
        Scratch::atLeast(scratch.laneOut, static_cast<size_t>(R) * lanes.width);
        Scratch::atLeast(scratch.laneRows, static_cast<size_t>(R) * lanes.width);
        forEachLaneGroup(Q, lanes.width, [&](int x0) {
            verticalLanes(lanes, score, R, x0, cost, vertical, verticalRows, scratch.lanes, scratch.laneOut,
                          scratch.laneRows);
        });
        x = Q;
    }
    for (; x < Q; ++x) {
        const size_t column = static_cast<size_t>(x) * R;
        distanceTransform1D(score + column, vertical + column, verticalRows + column, 1, 0, R - 1, 0, R - 1, cost.ay,
                            cost.by);
    }
    int32_t* columns = Scratch::atLeast(scratch.columns, cells);
    int y = 0;
    if (lanes && R >= lanes.width) {
        forEachLaneGroup(R, lanes.width,
                         [&](int y0) { lanes.run(vertical + y0, out + y0, columns + y0, R, Q, cost.ax, cost.bx); });
        y = R;
    }
    for (; y < R; ++y) {
        distanceTransform1D(vertical + y, out + y, columns + y, R, 0, Q - 1, 0, Q - 1, cost.ax, cost.bx);
    }
    if constexpr (!std::is_same_v<Choose, std::nullptr_t>) {
        for (int x = 0; x < Q; ++x) {
            for (int y = 0; y < R; ++y) {
                const size_t cell = static_cast<size_t>(x) * R + y;
                const int32_t column = columns[cell];
                choose(cell, column, verticalRows[static_cast<size_t>(column) * R + y]);
            }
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
    transformPasses(score.data(), R, Q, DeformationCost{ax, bx, ay, by}, m.data(), LanePass{},
                    [&](size_t cell, int32_t column, int32_t row) {
                        ix.values[cell] = column;
                        iy.values[cell] = row;
                    });
    *M = std::move(m);
    *Ix = std::move(ix);
    *Iy = std::move(iy);
}

void transformMap(const double* source, double* out, int R, int Q, const DeformationCost& cost, double offset,
                  int32_t* choice, VectorTarget target) {
    const LanePass lanes = lanePassOf(checkedTarget(target));
    if (!choice) {
        transformPasses(source, R, Q, cost, out, lanes, nullptr);
        const size_t cells = static_cast<size_t>(R) * Q;
        for (size_t cell = 0; cell < cells; ++cell) {
            out[cell] += offset;
        }
        return;
    }
    transformPasses(source, R, Q, cost, out, lanes, [&](size_t cell, int32_t column, int32_t row) {
        out[cell] += offset;
        choice[cell] = column * R + row;
    });
}

}  // namespace drovan
