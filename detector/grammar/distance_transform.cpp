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

// The sources that any of count lanes searches: from the smallest first
// source to the largest last one.
struct SourceSpan {
    int64_t lowest, highest;
};

SourceSpan spanOfLanes(const int64_t* firsts, const int64_t* lasts, int count) {
    SourceSpan span{firsts[0], lasts[0]};
    for (int l = 1; l < count; ++l) {
        span.lowest = firsts[l] < span.lowest ? firsts[l] : span.lowest;
        span.highest = lasts[l] > span.highest ? lasts[l] : span.highest;
    }
    return span;
}

// Target d's chosen source of each of count lanes, at idx[d*step + lane].
void storeChosenSources(int32_t* idx, ptrdiff_t step, int d, const int64_t* sources, int count) {
    for (int l = 0; l < count; ++l) {
        idx[d * step + l] = static_cast<int32_t>(sources[l]);
    }
}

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
        const SourceSpan span = spanOfLanes(firsts, lasts, kLanes);
        __m512d best[kVectors];
        __m512i chosen[kVectors];
        for (int v = 0; v < kVectors; ++v) {
            best[v] = _mm512_setzero_pd();
            chosen[v] = frame.s1[v];
        }
        for (int64_t p = span.lowest; p <= span.highest; ++p) {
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
        storeChosenSources(idx, step, d, sources, kLanes);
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

// The same passes on AVX2, twelve side by side: three vectors of four
// lanes, with the same sources, arithmetic and comparisons per lane as the
// AVX-512 form (and so as distanceTransform1D). AVX2 has no mask registers:
// a lane's "taken" flag is an all-ones 64-bit element, and the blends pick
// by it. Three vectors rather than two or four: on a 100 x 80 part map
// 2.3x the one-by-one passes against 2.0x and 1.9x (AMD Zen 2), the union
// of twelve lanes' source ranges staying narrower than sixteen's while
// three running maxima still hide each other's latency.
constexpr int kAvx2VectorLanes = 4;
constexpr int kAvx2Vectors = 3;
constexpr int kAvx2Lanes = kAvx2VectorLanes * kAvx2Vectors;

struct Avx2LaneFrame {
    __m256i s1[kAvx2Vectors];
    __m256i s2[kAvx2Vectors];
    int d1, d2;
};

__attribute__((target("avx2"))) void distanceTransformLanesAvx2(const double* src, double* dst, int32_t* idx,
                                                                 ptrdiff_t step, int n, double a, double b) {
    Avx2LaneFrame stack[128];
    int top = 0;
    Avx2LaneFrame whole;
    for (int v = 0; v < kAvx2Vectors; ++v) {
        whole.s1[v] = _mm256_set1_epi64x(0);
        whole.s2[v] = _mm256_set1_epi64x(n - 1);
    }
    whole.d1 = 0;
    whole.d2 = n - 1;
    stack[top++] = whole;
    while (top > 0) {
        const Avx2LaneFrame frame = stack[--top];
        if (frame.d1 > frame.d2) {
            continue;
        }
        const int d = (frame.d1 + frame.d2) >> 1;
        alignas(32) int64_t firsts[kAvx2Lanes];
        alignas(32) int64_t lasts[kAvx2Lanes];
        for (int v = 0; v < kAvx2Vectors; ++v) {
            _mm256_store_si256(reinterpret_cast<__m256i*>(firsts + kAvx2VectorLanes * v), frame.s1[v]);
            _mm256_store_si256(reinterpret_cast<__m256i*>(lasts + kAvx2VectorLanes * v), frame.s2[v]);
        }
        const SourceSpan span = spanOfLanes(firsts, lasts, kAvx2Lanes);
        __m256d best[kAvx2Vectors];
        __m256i chosen[kAvx2Vectors];
        for (int v = 0; v < kAvx2Vectors; ++v) {
            best[v] = _mm256_setzero_pd();
            chosen[v] = frame.s1[v];
        }
        for (int64_t p = span.lowest; p <= span.highest; ++p) {
            const int32_t distance = d - static_cast<int32_t>(p);
            const __m256d quadratic = _mm256_set1_pd(a * squaredDistance(distance));
            const __m256d linear = _mm256_set1_pd(b * distance);
            const __m256i at = _mm256_set1_epi64x(p);
            for (int v = 0; v < kAvx2Vectors; ++v) {
                const __m256d score = _mm256_sub_pd(
                    _mm256_sub_pd(_mm256_loadu_pd(src + p * step + kAvx2VectorLanes * v), quadratic), linear);
                const __m256i first = _mm256_cmpeq_epi64(at, frame.s1[v]);
                const __m256i inside =
                    _mm256_andnot_si256(_mm256_cmpgt_epi64(at, frame.s2[v]), _mm256_cmpgt_epi64(at, frame.s1[v]));
                const __m256d better = _mm256_cmp_pd(score, best[v], _CMP_GT_OQ);
                const __m256d take =
                    _mm256_or_pd(_mm256_castsi256_pd(first), _mm256_and_pd(_mm256_castsi256_pd(inside), better));
                best[v] = _mm256_blendv_pd(best[v], score, take);
                chosen[v] = _mm256_castpd_si256(
                    _mm256_blendv_pd(_mm256_castsi256_pd(chosen[v]), _mm256_castsi256_pd(at), take));
            }
        }
        alignas(32) int64_t sources[kAvx2Lanes];
        for (int v = 0; v < kAvx2Vectors; ++v) {
            _mm256_storeu_pd(dst + d * step + kAvx2VectorLanes * v, best[v]);
            _mm256_store_si256(reinterpret_cast<__m256i*>(sources + kAvx2VectorLanes * v), chosen[v]);
        }
        storeChosenSources(idx, step, d, sources, kAvx2Lanes);
        Avx2LaneFrame right = frame;
        Avx2LaneFrame left = frame;
        for (int v = 0; v < kAvx2Vectors; ++v) {
            right.s1[v] = chosen[v];
            left.s2[v] = chosen[v];
        }
        right.d1 = d + 1;
        left.d2 = d - 1;
        stack[top++] = right;
        stack[top++] = left;
    }
}

// The lanes of the widest target this file has them for; none below AVX2.
struct LanePass {
    void (*run)(const double*, double*, int32_t*, ptrdiff_t, int, double, double) = nullptr;
    int width = 1;  // passes side by side
    explicit operator bool() const { return run != nullptr; }
};

LanePass lanePassOf(VectorTarget target) {
    switch (target) {
    case VectorTarget::kAvx512:
        return LanePass{&distanceTransformLanes, kLanes};
    case VectorTarget::kAvx2:
        return LanePass{&distanceTransformLanesAvx2, kAvx2Lanes};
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
