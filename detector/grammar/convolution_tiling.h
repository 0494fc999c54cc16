// The convolution kernel, written once over the vector operations of one
// width. Included only by the files that compile it for an instruction set
// (convolution_avx512.cpp, convolution_avx2.cpp, convolution_baseline.cpp).
//
// Everything here is in an unnamed namespace: each of those files gets its
// own copy, compiled for its own instruction set, and no copy can stand in
// for another's at link time.
//
// How the work is laid out:
// - Each vector lane is one response element: a vector holds consecutive
//   response rows of one response column, and every lane adds its own
//   products in exactly the order that the plain loop adds them.
// - A block is C response columns by V vectors of rows. Its plane sums and
//   its totals stay in registers across all planes; the totals are stored
//   once, at the end.
// - Within a plane the block walks the feature columns it covers from left
//   to right. Feature column j serves block column i with filter column
//   j - i, so each feature vector loaded serves up to C block columns, and
//   each block column still meets its filter columns in increasing order.
// - A response column of at least one vector is covered by whole blocks and
//   a last block moved up to end at the last row; the rows it covers twice
//   come out the same, bit for bit, both times. A column shorter than one
//   vector goes to the next narrower width.
#ifndef DROVAN_GRAMMAR_CONVOLUTION_TILING_H
#define DROVAN_GRAMMAR_CONVOLUTION_TILING_H

#include "grammar/convolution_kernels.h"

#include <immintrin.h>

#include <cstddef>

namespace drovan {
namespace kernels {
namespace {

#define DROVAN_KERNEL_INLINE inline __attribute__((always_inline))

// A compile-time index, local to this file like everything else here (a
// standard library type would be instantiated, and possibly kept, outside
// it).
template <int I>
struct Index {
    static constexpr int value = I;
};

// Calls f(Index<I>()) for I = Begin .. End-1, so that f can use I as a
// template argument.
template <int Begin, int End, typename F>
DROVAN_KERNEL_INLINE void forEachIndex(F&& f) {
    if constexpr (Begin < End) {
        f(Index<Begin>());
        forEachIndex<Begin + 1, End>(f);
    }
}

// Each operation set has zero, load, a product of a vector with a weight
// broadcast to every lane (mulWeight), add and store.

#ifdef __AVX512F__
struct Avx512Ops {
    using Vec = __m512d;
    static constexpr int kLanes = 8;
    static DROVAN_KERNEL_INLINE Vec zero() { return _mm512_setzero_pd(); }
    static DROVAN_KERNEL_INLINE Vec load(const double* p) { return _mm512_loadu_pd(p); }
    // The weight is broadcast by the multiply's own memory operand: a
    // separate broadcast instruction takes a slot in the floating-point
    // pipes on some processors (about a fifth of the kernel's speed on
    // AMD Zen 4), the broadcast operand only a load. Compilers turn a
    // broadcast used by several multiplies into one such instruction, so
    // the multiply is written out.
    static DROVAN_KERNEL_INLINE Vec mulWeight(Vec a, const double* w) {
        Vec product;
        asm("vmulpd %[w]%{1to8%}, %[a], %[product]" : [product] "=v"(product) : [a] "v"(a), [w] "m"(*w));
        return product;
    }
    static DROVAN_KERNEL_INLINE Vec add(Vec a, Vec b) { return _mm512_add_pd(a, b); }
    static DROVAN_KERNEL_INLINE void store(double* p, Vec v) { _mm512_storeu_pd(p, v); }
};
#endif

#ifdef __AVX2__
struct Avx2Ops {
    using Vec = __m256d;
    static constexpr int kLanes = 4;
    static DROVAN_KERNEL_INLINE Vec zero() { return _mm256_setzero_pd(); }
    static DROVAN_KERNEL_INLINE Vec load(const double* p) { return _mm256_loadu_pd(p); }
    static DROVAN_KERNEL_INLINE Vec mulWeight(Vec a, const double* w) { return _mm256_mul_pd(a, _mm256_broadcast_sd(w)); }
    static DROVAN_KERNEL_INLINE Vec add(Vec a, Vec b) { return _mm256_add_pd(a, b); }
    static DROVAN_KERNEL_INLINE void store(double* p, Vec v) { _mm256_storeu_pd(p, v); }
};
#endif

struct Sse2Ops {
    using Vec = __m128d;
    static constexpr int kLanes = 2;
    static DROVAN_KERNEL_INLINE Vec zero() { return _mm_setzero_pd(); }
    static DROVAN_KERNEL_INLINE Vec load(const double* p) { return _mm_loadu_pd(p); }
    static DROVAN_KERNEL_INLINE Vec mulWeight(Vec a, const double* w) { return _mm_mul_pd(a, _mm_load1_pd(w)); }
    static DROVAN_KERNEL_INLINE Vec add(Vec a, Vec b) { return _mm_add_pd(a, b); }
    static DROVAN_KERNEL_INLINE void store(double* p, Vec v) { _mm_storeu_pd(p, v); }
};

// One lane: the columns of a single response row.
struct ScalarOps {
    using Vec = double;
    static constexpr int kLanes = 1;
    static DROVAN_KERNEL_INLINE Vec zero() { return 0.0; }
    static DROVAN_KERNEL_INLINE Vec load(const double* p) { return *p; }
    static DROVAN_KERNEL_INLINE Vec mulWeight(Vec a, const double* w) { return a * *w; }
    static DROVAN_KERNEL_INLINE Vec add(Vec a, Vec b) { return a + b; }
    static DROVAN_KERNEL_INLINE void store(double* p, Vec v) { *p = v; }
};

// The plane sums of one block: C response columns by V vectors of rows.
// requires (of every member): 1 <= C <= filterCols.
template <typename Ops, int C, int V, bool BottomUp>
struct PlaneSums {
    using Vec = typename Ops::Vec;
    static constexpr int kLanes = Ops::kLanes;

    Vec sums[C][V];

    DROVAN_KERNEL_INLINE PlaneSums() {
#pragma GCC unroll 16
        for (int i = 0; i < C; ++i) {
#pragma GCC unroll 16
            for (int v = 0; v < V; ++v) {
                sums[i][v] = Ops::zero();
            }
        }
    }

    // Adds one feature row (cells: the block's first row there) times one
    // weight per block column to block columns First .. Last; the weight for
    // First is at weights, the next ones follow.
    template <int First, int Last>
    DROVAN_KERNEL_INLINE void addRow(const double* cells, const double* weights) {
        Vec loaded[V];
#pragma GCC unroll 16
        for (int v = 0; v < V; ++v) {
            loaded[v] = Ops::load(cells + v * kLanes);
            // Loaded once for all block columns: a compiler short of
            // registers would rather load it again for each, which makes
            // the loads, not the arithmetic, the limit.
            asm("" : "+v"(loaded[v]));
        }
#pragma GCC unroll 16
        for (int i = First; i <= Last; ++i) {
#pragma GCC unroll 16
            for (int v = 0; v < V; ++v) {
                sums[i][v] = Ops::add(sums[i][v], Ops::mulWeight(loaded[v], weights + (i - First)));
            }
        }
    }

    // Adds feature column j (column: the block's first row there) to block
    // columns First .. Last, which meet filter columns j - First down to
    // j - Last there, row by row in the filter's order. In the kernels'
    // order those weights lie side by side in each filter row.
    template <int First, int Last>
    DROVAN_KERNEL_INLINE void addColumn(const double* column, const double* weights, int filterRows, int filterCols,
                                        int j) {
        const std::ptrdiff_t rowStride = filterCols;
        const double* rowWeights = weights + (filterCols - 1 - (j - First));
        if (BottomUp) {
            const double* cells = column + (filterRows - 1);
            const double* w = rowWeights + (filterRows - 1) * rowStride;
            for (int k = 0; k < filterRows; ++k, --cells, w -= rowStride) {
                addRow<First, Last>(cells, w);
            }
        } else {
            const double* cells = column;
            const double* w = rowWeights;
            for (int k = 0; k < filterRows; ++k, ++cells, w += rowStride) {
                addRow<First, Last>(cells, w);
            }
        }
    }

    // Adds a whole plane: features and weights are the plane's, features at
    // the block's first row and column. Block column i meets filter column
    // c in feature column i + c, so the first and the last C - 1 feature
    // columns reach only some of the block columns.
    DROVAN_KERNEL_INLINE void addPlane(const double* features, std::size_t featureRows, const double* weights,
                                       int filterRows, int filterCols) {
        forEachIndex<0, C - 1>([&](auto index) __attribute__((always_inline)) {
            constexpr int J = decltype(index)::value;
            addColumn<0, J>(features + J * featureRows, weights, filterRows, filterCols, J);
        });
        for (int j = C - 1; j < filterCols; ++j) {
            addColumn<0, C - 1>(features + j * featureRows, weights, filterRows, filterCols, j);
        }
        forEachIndex<1, C>([&](auto index) __attribute__((always_inline)) {
            constexpr int T = decltype(index)::value;
            const int j = filterCols - 1 + T;
            addColumn<T, C - 1>(features + j * featureRows, weights, filterRows, filterCols, j);
        });
    }
};

// How far ahead of the plane being summed a block asks for the cells it
// will read first: into the first-level cache one plane ahead, and into
// the second-level cache four planes ahead. A block reads a few cache lines
// from each of many columns of every plane: far more streams than the
// hardware prefetchers follow, so without asking early every plane of a
// large map would wait for its lines. These distances measured fastest
// (one plane against two for the first level; asking the second level as
// well gains a few per cent on the largest maps).
constexpr int kFirstLevelAhead = 1;
constexpr int kSecondLevelAhead = 4;

// The feature cells that the blocks of one band read in one block column
// (all planes): small enough to stay in a second-level cache until the next
// block column, which reads most of them again.
constexpr std::size_t kBandBytes = 256 * 1024;

// Asks for the cache lines of `rows` rows from the top of `columns` feature
// columns, the first at `features`, into the cache level that Locality
// names (3: first level, 2: second level).
template <int Locality>
DROVAN_KERNEL_INLINE void prefetchRegion(const double* features, std::size_t featureRows, int columns, int rows) {
    constexpr int kLineDoubles = 64 / sizeof(double);
    for (int j = 0; j < columns; ++j) {
        const double* column = features + j * featureRows;
        for (int r = 0; r < rows; r += kLineDoubles) {
            __builtin_prefetch(column + r, 0, Locality);
        }
        // The last row's line, which a column that does not start on a line
        // reaches beyond the steps above.
        __builtin_prefetch(column + rows - 1, 0, Locality);
    }
}

// The response block whose first element is (y, x): C columns by V vectors
// of rows, all planes. freshColumns: how many of the feature columns it
// reads, counted from the right, the block to its left did not read.
template <typename Ops, int C, int V, bool BottomUp>
__attribute__((noinline)) void convolveBlock(const KernelTask& task, int x, int y, int freshColumns) {
    using Vec = typename Ops::Vec;
    constexpr int kLanes = Ops::kLanes;
    const std::size_t featureRows = static_cast<std::size_t>(task.featureRows);
    const std::size_t featurePlane = featureRows * task.featureCols;
    const std::size_t filterPlane = static_cast<std::size_t>(task.filterRows) * task.filterCols;
    const double* features = task.features + static_cast<std::size_t>(x) * featureRows + y;
    const double* fresh = features + (C + task.filterCols - 1 - freshColumns) * featureRows;
    const int regionRows = V * kLanes + task.filterRows - 1;

    Vec totals[C][V];
#pragma GCC unroll 16
    for (int i = 0; i < C; ++i) {
#pragma GCC unroll 16
        for (int v = 0; v < V; ++v) {
            totals[i][v] = Ops::zero();
        }
    }
    for (int p = 0; p < task.planes; ++p) {
        if (p + kFirstLevelAhead < task.planes) {
            prefetchRegion<3>(fresh + (p + kFirstLevelAhead) * featurePlane, featureRows, freshColumns, regionRows);
        }
        if (p + kSecondLevelAhead < task.planes) {
            prefetchRegion<2>(fresh + (p + kSecondLevelAhead) * featurePlane, featureRows, freshColumns, regionRows);
        }
        PlaneSums<Ops, C, V, BottomUp> plane;
        plane.addPlane(features + p * featurePlane, featureRows, task.weights + p * filterPlane, task.filterRows,
                       task.filterCols);
#pragma GCC unroll 16
        for (int i = 0; i < C; ++i) {
#pragma GCC unroll 16
            for (int v = 0; v < V; ++v) {
                totals[i][v] = Ops::add(totals[i][v], plane.sums[i][v]);
            }
        }
    }
#pragma GCC unroll 16
    for (int i = 0; i < C; ++i) {
        double* column = task.response + static_cast<std::size_t>(x + i) * task.columnStride + y;
#pragma GCC unroll 16
        for (int v = 0; v < V; ++v) {
            Ops::store(column + v * kLanes, totals[i][v]);
        }
    }
}

// Calls convolveBlock with V = vectors, 1 <= vectors <= MaxV.
template <typename Ops, int C, int MaxV, bool BottomUp>
DROVAN_KERNEL_INLINE void convolveBlockOf(int vectors, const KernelTask& task, int x, int y, int freshColumns) {
    if constexpr (MaxV > 1) {
        if (vectors < MaxV) {
            convolveBlockOf<Ops, C, MaxV - 1, BottomUp>(vectors, task, x, y, freshColumns);
            return;
        }
    }
    convolveBlock<Ops, C, MaxV, BottomUp>(task, x, y, freshColumns);
}

// How the rows of a response column of at least one vector are covered:
// whole blocks of MaxV vectors from the top, then one block moved up to end
// at the last row, or, in a column shorter than that block, whole vectors
// from the top and one vector that ends at the last row.
struct RowBlocks {
    struct Block {
        int y;
        int vectors;
    };
    int full = 0;  // blocks of MaxV vectors
    Block tail[2] = {};
    int tails = 0;

    DROVAN_KERNEL_INLINE RowBlocks(int rows, int lanes, int maxVectors) {
        full = rows / (maxVectors * lanes);
        const int left = rows - full * maxVectors * lanes;
        if (left == 0) {
            return;
        }
        const int vectors = (left + lanes - 1) / lanes;
        if (vectors * lanes <= rows) {
            tail[tails++] = {rows - vectors * lanes, vectors};
            return;
        }
        if (left / lanes > 0) {
            tail[tails++] = {0, left / lanes};
        }
        tail[tails++] = {rows - lanes, 1};
    }

    int count() const { return full + tails; }
    DROVAN_KERNEL_INLINE Block operator()(int k, int lanes, int maxVectors) const {
        return k < full ? Block{k * maxVectors * lanes, maxVectors} : tail[k - full];
    }
};

// Blocks k0 .. k1-1 of the C response columns from x on.
template <typename Ops, int C, int MaxV, bool BottomUp>
void convolveColumns(const KernelTask& task, const RowBlocks& blocks, int k0, int k1, int x, int freshColumns) {
    for (int k = k0; k < k1; ++k) {
        const RowBlocks::Block b = blocks(k, Ops::kLanes, MaxV);
        convolveBlockOf<Ops, C, MaxV, BottomUp>(b.vectors, task, x, b.y, freshColumns);
    }
}

// Calls convolveColumns with C = columns, 1 <= columns <= MaxC.
template <typename Ops, int MaxC, int MaxV, bool BottomUp>
DROVAN_KERNEL_INLINE void convolveColumnsOf(int columns, const KernelTask& task, const RowBlocks& blocks, int k0,
                                            int k1, int x, int freshColumns) {
    if constexpr (MaxC > 1) {
        if (columns < MaxC) {
            convolveColumnsOf<Ops, MaxC - 1, MaxV, BottomUp>(columns, task, blocks, k0, k1, x, freshColumns);
            return;
        }
    }
    convolveColumns<Ops, MaxC, MaxV, BottomUp>(task, blocks, k0, k1, x, freshColumns);
}

// The response columns [x0, x1), band of rows after band of rows; within a
// band, block columns of as many response columns as the width allows and
// the filter has (a block must not be wider than the filter), from left to
// right.
// requires: task.responseRows >= Ops::kLanes.
template <typename Ops, int MaxC, int MaxV, bool BottomUp>
void convolveRange(const KernelTask& task) {
    const RowBlocks blocks(task.responseRows, Ops::kLanes, MaxV);
    const int step = task.filterCols < MaxC ? task.filterCols : MaxC;
    const int regionColumns = step + task.filterCols - 1;
    const std::size_t blockBytes =
        static_cast<std::size_t>(MaxV * Ops::kLanes) * regionColumns * task.planes * sizeof(double);
    const int band = blockBytes < kBandBytes ? static_cast<int>(kBandBytes / blockBytes) : 1;
    for (int k0 = 0; k0 < blocks.count(); k0 += band) {
        const int k1 = k0 + band < blocks.count() ? k0 + band : blocks.count();
        int x = task.x0;
        int fresh = regionColumns;
        for (; x + step <= task.x1; x += step, fresh = step) {
            convolveColumnsOf<Ops, MaxC, MaxV, BottomUp>(step, task, blocks, k0, k1, x, fresh);
        }
        if (x < task.x1) {
            const int columns = task.x1 - x;
            convolveColumnsOf<Ops, MaxC, MaxV, BottomUp>(columns, task, blocks, k0, k1, x,
                                                         x == task.x0 ? columns + task.filterCols - 1 : columns);
        }
    }
}

// One width's kernel: Ops with blocks of up to MaxC columns by MaxV vectors.
template <typename Ops, int MaxC, int MaxV>
struct Tier {
    static constexpr int kLanes = Ops::kLanes;
    static void run(const KernelTask& task) {
        if (task.filterRows <= kBottomUpMaxHeight) {
            convolveRange<Ops, MaxC, MaxV, true>(task);
        } else {
            convolveRange<Ops, MaxC, MaxV, false>(task);
        }
    }
};

// Runs the widest tier whose vector fits in a response column.
template <typename First, typename... Narrower>
void convolveWithWidestFitting(const KernelTask& task) {
    if constexpr (sizeof...(Narrower) == 0) {
        First::run(task);
    } else {
        if (task.responseRows >= First::kLanes) {
            First::run(task);
        } else {
            convolveWithWidestFitting<Narrower...>(task);
        }
    }
}

#undef DROVAN_KERNEL_INLINE

}  // namespace
}  // namespace kernels
}  // namespace drovan

#endif
