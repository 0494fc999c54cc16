#include "grammar/distance_transform.h"

#include "numeric/aligned_array.h"

#include <cstddef>
#include <cstring>
#include <type_traits>

#include <immintrin.h>

namespace drovan {

namespace {

// The squared distance as a 32-bit integer product, wrapping as the
// processor's multiplication does rather than overflowing.
inline int32_t squaredDistance(int32_t distance) {
    return static_cast<int32_t>(static_cast<uint32_t>(distance) * static_cast<uint32_t>(distance));
}

// Score of reaching target d from source q; the terms are subtracted left
// to right.
inline double reachedScore(const double* src, int step, int d, int q, double a, double b) {
    const int32_t distance = d - q;
    return src[static_cast<ptrdiff_t>(q) * step] - a * squaredDistance(distance) - b * distance;
}

// Sixteen one-dimensional passes side by side, one per lane: element i of
// lane l lies at src[i*step + l]. The targets of every lane are split in
// the same halves, so each target d is worked on by all lanes at once; only
// the source ranges differ from lane to lane, and a lane takes part only in
// its own. Each lane thus gets exactly the sources, the scores (the same
// arithmetic in the same order) and the comparisons of distanceTransform1D:
// its first source is taken, a later one only when its score is strictly
// greater (which a NaN never is). The lanes form two vectors of eight, whose
// running maxima depend on each other in no way, so that one waits less
// for the other's comparisons.
constexpr int kVectorLanes = 8;
constexpr int kVectors = 2;
constexpr int kLanes = kVectorLanes * kVectors;

struct LaneFrame {
    __m512i s1[kVectors];
    __m512i s2[kVectors];
    int d1, d2;
};

__attribute__((target("avx512f"))) void distanceTransformLanes(const double* src, double* dst, int32_t* idx,
                                                                ptrdiff_t step, int n, double a, double b) {
    // Depth-first over the halves, the left one first; at most two frames
    // per level of halving wait, so 128 frames are plenty.
    LaneFrame stack[128];
    int top = 0;
    LaneFrame whole;
    for (int v = 0; v < kVectors; ++v) {
        whole.s1[v] = _mm512_set1_epi64(0);
        whole.s2[v] = _mm512_set1_epi64(n - 1);
    }
    whole.d1 = 0;
    whole.d2 = n - 1;
    stack[top++] = whole;
    while (top > 0) {
        const LaneFrame frame = stack[--top];
        if (frame.d1 > frame.d2) {
            continue;
        }
        const int d = (frame.d1 + frame.d2) >> 1;
        alignas(64) int64_t firsts[kLanes];
        alignas(64) int64_t lasts[kLanes];
        for (int v = 0; v < kVectors; ++v) {
            _mm512_store_si512(firsts + kVectorLanes * v, frame.s1[v]);
            _mm512_store_si512(lasts + kVectorLanes * v, frame.s2[v]);
        }
        int64_t lowest = firsts[0];
        int64_t highest = lasts[0];
        for (int l = 1; l < kLanes; ++l) {
            lowest = firsts[l] < lowest ? firsts[l] : lowest;
            highest = lasts[l] > highest ? lasts[l] : highest;
        }
        __m512d best[kVectors];
        __m512i chosen[kVectors];
        for (int v = 0; v < kVectors; ++v) {
            best[v] = _mm512_setzero_pd();
            chosen[v] = frame.s1[v];
        }
        for (int64_t p = lowest; p <= highest; ++p) {
            const int32_t distance = d - static_cast<int32_t>(p);
            const __m512d quadratic = _mm512_set1_pd(a * squaredDistance(distance));
            const __m512d linear = _mm512_set1_pd(b * distance);
            const __m512i at = _mm512_set1_epi64(p);
            for (int v = 0; v < kVectors; ++v) {
                const __m512d score = _mm512_sub_pd(
                    _mm512_sub_pd(_mm512_loadu_pd(src + p * step + kVectorLanes * v), quadratic), linear);
                const __mmask8 first = _mm512_cmpeq_epi64_mask(at, frame.s1[v]);
                const __mmask8 inside =
                    _mm512_cmpgt_epi64_mask(at, frame.s1[v]) & _mm512_cmple_epi64_mask(at, frame.s2[v]);
                const __mmask8 take = first | (inside & _mm512_cmp_pd_mask(score, best[v], _CMP_GT_OQ));
                best[v] = _mm512_mask_blend_pd(take, best[v], score);
                chosen[v] = _mm512_mask_blend_epi64(take, chosen[v], at);
            }
        }
        alignas(64) int64_t sources[kLanes];
        for (int v = 0; v < kVectors; ++v) {
            _mm512_storeu_pd(dst + d * step + kVectorLanes * v, best[v]);
            _mm512_store_si512(sources + kVectorLanes * v, chosen[v]);
        }
        for (int l = 0; l < kLanes; ++l) {
            idx[d * step + l] = static_cast<int32_t>(sources[l]);
        }
        LaneFrame right = frame;
        LaneFrame left = frame;
        for (int v = 0; v < kVectors; ++v) {
            right.s1[v] = chosen[v];
            left.s2[v] = chosen[v];
        }
        right.d1 = d + 1;
        left.d2 = d - 1;
        stack[top++] = right;
        stack[top++] = left;
    }
}

// The vertical pass of the columns x0 .. x0 + kLanes - 1: copied into lanes,
// transformed, copied back.
void verticalLanes(const double* score, int R, int x0, const DeformationCost& cost, double* vertical,
                   int32_t* verticalRows, AlignedArray<double>& lanes, AlignedArray<double>& laneOut,
                   AlignedArray<int32_t>& laneRows) {
    for (int l = 0; l < kLanes; ++l) {
        const double* column = score + static_cast<size_t>(x0 + l) * R;
        for (int y = 0; y < R; ++y) {
            lanes[static_cast<size_t>(y) * kLanes + l] = column[y];
        }
    }
    distanceTransformLanes(lanes.data(), laneOut.data(), laneRows.data(), kLanes, R, cost.ay, cost.by);
    for (int l = 0; l < kLanes; ++l) {
        const size_t column = static_cast<size_t>(x0 + l) * R;
        for (int y = 0; y < R; ++y) {
            vertical[column + y] = laneOut[static_cast<size_t>(y) * kLanes + l];
            verticalRows[column + y] = laneRows[static_cast<size_t>(y) * kLanes + l];
        }
    }
}

// The two passes over a column-major R x Q map, leaving the transformed
// scores in out and handing every cell's chosen column and row to
// choose(cell, column, row), unless choose is nullptr. The vertical pass reads the whole source before
// the horizontal one writes anything, so out may be the source itself. In
// lanes, groups of columns (rows) run side by side; the columns (rows) left
// over run one by one.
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

template <typename Choose>
void transformPasses(const double* score, int R, int Q, const DeformationCost& cost, double* out, bool inLanes,
                     Choose choose) {
    const size_t cells = static_cast<size_t>(R) * Q;
    Scratch& scratch = Scratch::ofThisThread();
    double* vertical = Scratch::atLeast(scratch.vertical, cells);
    int32_t* verticalRows = Scratch::atLeast(scratch.verticalRows, cells);
    int x = 0;
    if (inLanes && Q >= kLanes) {
        Scratch::atLeast(scratch.lanes, static_cast<size_t>(R) * kLanes);
        Scratch::atLeast(scratch.laneOut, static_cast<size_t>(R) * kLanes);
        Scratch::atLeast(scratch.laneRows, static_cast<size_t>(R) * kLanes);
        for (; x + kLanes <= Q; x += kLanes) {
            verticalLanes(score, R, x, cost, vertical, verticalRows, scratch.lanes, scratch.laneOut,
                          scratch.laneRows);
        }
    }
    for (; x < Q; ++x) {
        const size_t column = static_cast<size_t>(x) * R;
        distanceTransform1D(score + column, vertical + column, verticalRows + column, 1, 0, R - 1, 0, R - 1, cost.ay,
                            cost.by);
    }
    int32_t* columns = Scratch::atLeast(scratch.columns, cells);
    int y = 0;
    if (inLanes) {
        for (; y + kLanes <= R; y += kLanes) {
            distanceTransformLanes(vertical + y, out + y, columns + y, R, Q, cost.ax, cost.bx);
        }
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
    transformPasses(score.data(), R, Q, DeformationCost{ax, bx, ay, by}, m.data(), false,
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
    const bool inLanes = checkedTarget(target) == VectorTarget::kAvx512;
    if (!choice) {
        transformPasses(source, R, Q, cost, out, inLanes, nullptr);
        const size_t cells = static_cast<size_t>(R) * Q;
        for (size_t cell = 0; cell < cells; ++cell) {
            out[cell] += offset;
        }
        return;
    }
    transformPasses(source, R, Q, cost, out, inLanes, [&](size_t cell, int32_t column, int32_t row) {
        out[cell] += offset;
        choice[cell] = column * R + row;
    });
}

}  // namespace drovan
