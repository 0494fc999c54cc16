// The distance transform's one-dimensional pass in vector lanes, written
// once over the vector operations of one width. Included only by the files
// that compile it for an instruction set (distance_transform_avx512.cpp,
// distance_transform_avx2.cpp); everything here is in an unnamed namespace,
// so that each of them gets its own copy.
//
// Many one-dimensional passes run side by side, one per lane: element i of
// lane l lies at src[i*step + l]. The targets of every lane are split in
// the same halves, so each target d is worked on by all lanes at once; only
// the source ranges differ from lane to lane, and a lane takes part only in
// its own. Each lane thus gets exactly the sources, the scores (the same
// arithmetic in the same order) and the comparisons of distanceTransform1D:
// its first source is taken, a later one only when its score is strictly
// greater (which a NaN never is). The lanes form several vectors, whose
// running maxima depend on each other in no way, so that one waits less
// for the other's comparisons.
#ifndef DROVAN_GRAMMAR_DISTANCE_TRANSFORM_LANE_PASS_H
#define DROVAN_GRAMMAR_DISTANCE_TRANSFORM_LANE_PASS_H

#include "grammar/distance_transform_lanes.h"

#include <immintrin.h>

#include <cstddef>
#include <cstdint>

namespace drovan {
namespace lanes {
namespace {

#define DROVAN_LANES_INLINE inline __attribute__((always_inline))

// Each operation set has a vector of doubles (Vec), one of 64-bit sources
// (Sources) and the lanes' "taken" flags (Take); broadcasts, loads and
// stores; the comparisons of a source with a lane's first and last one and
// of two scores; the flags' and/or; and the choice by the flags.

#ifdef __AVX512F__
// The flags are a mask register, and the blends pick by it.
struct Avx512Ops {
    using Vec = __m512d;
    using Sources = __m512i;
    using Take = __mmask8;
    static constexpr int kLanes = 8;
    static DROVAN_LANES_INLINE Vec zero() { return _mm512_setzero_pd(); }
    static DROVAN_LANES_INLINE Vec broadcast(double x) { return _mm512_set1_pd(x); }
    static DROVAN_LANES_INLINE Sources broadcastSource(int64_t s) { return _mm512_set1_epi64(s); }
    static DROVAN_LANES_INLINE Vec load(const double* p) { return _mm512_loadu_pd(p); }
    static DROVAN_LANES_INLINE void store(double* p, Vec v) { _mm512_storeu_pd(p, v); }
    // requires: p aligned to a vector.
    static DROVAN_LANES_INLINE void storeSources(int64_t* p, Sources s) { _mm512_store_si512(p, s); }
    static DROVAN_LANES_INLINE Vec sub(Vec x, Vec y) { return _mm512_sub_pd(x, y); }
    static DROVAN_LANES_INLINE Take isFirst(Sources at, Sources first) { return _mm512_cmpeq_epi64_mask(at, first); }
    // After the first source and not after the last.
    static DROVAN_LANES_INLINE Take isInside(Sources at, Sources first, Sources last) {
        return _mm512_cmpgt_epi64_mask(at, first) & _mm512_cmple_epi64_mask(at, last);
    }
    static DROVAN_LANES_INLINE Take isGreater(Vec x, Vec y) { return _mm512_cmp_pd_mask(x, y, _CMP_GT_OQ); }
    static DROVAN_LANES_INLINE Take both(Take x, Take y) { return x & y; }
    static DROVAN_LANES_INLINE Take either(Take x, Take y) { return x | y; }
    // Each lane of taken where it is taken, of kept elsewhere.
    static DROVAN_LANES_INLINE Vec select(Take take, Vec kept, Vec taken) {
        return _mm512_mask_blend_pd(take, kept, taken);
    }
    static DROVAN_LANES_INLINE Sources selectSources(Take take, Sources kept, Sources taken) {
        return _mm512_mask_blend_epi64(take, kept, taken);
    }
};
#endif

#ifdef __AVX2__
// AVX2 has no mask registers: a lane's flag is an all-ones 64-bit element,
// and the blends pick by it.
struct Avx2Ops {
    using Vec = __m256d;
    using Sources = __m256i;
    using Take = __m256d;
    static constexpr int kLanes = 4;
    static DROVAN_LANES_INLINE Vec zero() { return _mm256_setzero_pd(); }
    static DROVAN_LANES_INLINE Vec broadcast(double x) { return _mm256_set1_pd(x); }
    static DROVAN_LANES_INLINE Sources broadcastSource(int64_t s) { return _mm256_set1_epi64x(s); }
    static DROVAN_LANES_INLINE Vec load(const double* p) { return _mm256_loadu_pd(p); }
    static DROVAN_LANES_INLINE void store(double* p, Vec v) { _mm256_storeu_pd(p, v); }
    // requires: p aligned to a vector.
    static DROVAN_LANES_INLINE void storeSources(int64_t* p, Sources s) {
        _mm256_store_si256(reinterpret_cast<__m256i*>(p), s);
    }
    static DROVAN_LANES_INLINE Vec sub(Vec x, Vec y) { return _mm256_sub_pd(x, y); }
    static DROVAN_LANES_INLINE Take isFirst(Sources at, Sources first) {
        return _mm256_castsi256_pd(_mm256_cmpeq_epi64(at, first));
    }
    // After the first source and not after the last.
    static DROVAN_LANES_INLINE Take isInside(Sources at, Sources first, Sources last) {
        return _mm256_castsi256_pd(_mm256_andnot_si256(_mm256_cmpgt_epi64(at, last), _mm256_cmpgt_epi64(at, first)));
    }
    static DROVAN_LANES_INLINE Take isGreater(Vec x, Vec y) { return _mm256_cmp_pd(x, y, _CMP_GT_OQ); }
    static DROVAN_LANES_INLINE Take both(Take x, Take y) { return _mm256_and_pd(x, y); }
    static DROVAN_LANES_INLINE Take either(Take x, Take y) { return _mm256_or_pd(x, y); }
    // Each lane of taken where it is taken, of kept elsewhere.
    static DROVAN_LANES_INLINE Vec select(Take take, Vec kept, Vec taken) { return _mm256_blendv_pd(kept, taken, take); }
    static DROVAN_LANES_INLINE Sources selectSources(Take take, Sources kept, Sources taken) {
        return _mm256_castpd_si256(_mm256_blendv_pd(_mm256_castsi256_pd(kept), _mm256_castsi256_pd(taken), take));
    }
};
#endif

// The sources that any of count lanes searches: from the smallest first
// source to the largest last one.
struct SourceSpan {
    int64_t lowest, highest;
};

DROVAN_LANES_INLINE SourceSpan spanOfLanes(const int64_t* firsts, const int64_t* lasts, int count) {
    SourceSpan span{firsts[0], lasts[0]};
    for (int l = 1; l < count; ++l) {
        span.lowest = firsts[l] < span.lowest ? firsts[l] : span.lowest;
        span.highest = lasts[l] > span.highest ? lasts[l] : span.highest;
    }
    return span;
}

// Target d's chosen source of each of count lanes, at idx[d*step + lane].
DROVAN_LANES_INLINE void storeChosenSources(int32_t* idx, ptrdiff_t step, int d, const int64_t* sources, int count) {
    for (int l = 0; l < count; ++l) {
        idx[d * step + l] = static_cast<int32_t>(sources[l]);
    }
}

// The targets d1 .. d2 still to be worked on, and each lane's first and
// last source for them.
template <typename Ops, int V>
struct LaneFrame {
    typename Ops::Sources first[V];
    typename Ops::Sources last[V];
    int d1, d2;
};

// Passes side by side in whole vectors of Ops::kLanes, as passesAvx2 and
// passesAvx512 state (grammar/distance_transform_lanes.h).
template <typename Ops, int Passes>
void lanePasses(const double* src, double* dst, int32_t* idx, ptrdiff_t step, int n, double a, double b) {
    static_assert(Passes % Ops::kLanes == 0, "whole vectors of passes");
    constexpr int kVectorLanes = Ops::kLanes;
    constexpr int kLanes = Passes;
    constexpr int V = Passes / kVectorLanes;
    using Vec = typename Ops::Vec;
    using Sources = typename Ops::Sources;
    using Take = typename Ops::Take;
    using Frame = LaneFrame<Ops, V>;
    // Depth-first over the halves, the left one first; at most two frames
    // per level of halving wait, so 128 frames are plenty.
    Frame stack[128];
    int top = 0;
    Frame whole;
    for (int v = 0; v < V; ++v) {
        whole.first[v] = Ops::broadcastSource(0);
        whole.last[v] = Ops::broadcastSource(n - 1);
    }
    whole.d1 = 0;
    whole.d2 = n - 1;
    stack[top++] = whole;
    while (top > 0) {
        const Frame frame = stack[--top];
        if (frame.d1 > frame.d2) {
            continue;
        }
        const int d = (frame.d1 + frame.d2) >> 1;
        alignas(sizeof(Sources)) int64_t firsts[kLanes];
        alignas(sizeof(Sources)) int64_t lasts[kLanes];
        for (int v = 0; v < V; ++v) {
            Ops::storeSources(firsts + kVectorLanes * v, frame.first[v]);
            Ops::storeSources(lasts + kVectorLanes * v, frame.last[v]);
        }
        const SourceSpan span = spanOfLanes(firsts, lasts, kLanes);
        Vec best[V];
        Sources chosen[V];
        for (int v = 0; v < V; ++v) {
            best[v] = Ops::zero();
            chosen[v] = frame.first[v];
        }
        for (int64_t p = span.lowest; p <= span.highest; ++p) {
            const int32_t distance = d - static_cast<int32_t>(p);
            const Vec quadratic = Ops::broadcast(a * squaredDistance(distance));
            const Vec linear = Ops::broadcast(b * distance);
            const Sources at = Ops::broadcastSource(p);
            for (int v = 0; v < V; ++v) {
                const Vec score = Ops::sub(Ops::sub(Ops::load(src + p * step + kVectorLanes * v), quadratic), linear);
                const Take take = Ops::either(
                    Ops::isFirst(at, frame.first[v]),
                    Ops::both(Ops::isInside(at, frame.first[v], frame.last[v]), Ops::isGreater(score, best[v])));
                best[v] = Ops::select(take, best[v], score);
                chosen[v] = Ops::selectSources(take, chosen[v], at);
            }
        }
        alignas(sizeof(Sources)) int64_t sources[kLanes];
        for (int v = 0; v < V; ++v) {
            Ops::store(dst + d * step + kVectorLanes * v, best[v]);
            Ops::storeSources(sources + kVectorLanes * v, chosen[v]);
        }
        storeChosenSources(idx, step, d, sources, kLanes);
        Frame right = frame;
        Frame left = frame;
        for (int v = 0; v < V; ++v) {
            right.first[v] = chosen[v];
            left.last[v] = chosen[v];
        }
        right.d1 = d + 1;
        left.d2 = d - 1;
        stack[top++] = right;
        stack[top++] = left;
    }
}

#undef DROVAN_LANES_INLINE

}  // namespace
}  // namespace lanes
}  // namespace drovan

#endif
