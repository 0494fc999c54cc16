// The arithmetic of the gradient-histogram features, one pixel or one cell
// at a time, shared by the straightforward feature computation and the
// fast pyramid so that both round at exactly the same points.
//
// Precision: every formula is evaluated in double and rounded to float only
// where its result is stored: the squared magnitudes, the orientation dot
// products, the cell fractions, every histogram and energy addition, the
// normalisers and every feature value. The pixel differences, the magnitude
// and the running totals of the energy planes stay in double. Filters were
// trained on exactly these numbers, so the casts below mark the rounding
// points and must not move.
#ifndef DROVAN_FEATURES_HOG_CELLS_H
#define DROVAN_FEATURES_HOG_CELLS_H

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <vector>

namespace drovan {
namespace hog {

constexpr int kOrientations = 9;
constexpr int kBins = 18;
constexpr int kEnergyPlanes = kBins + kOrientations;  // first of the four energy planes

// cos and sin of 20 degrees times o, to four decimals; direction 9 - j
// mirrors direction j (cosine negated, sine the same).
constexpr float kCos[kOrientations] = {1.0000f, 0.9397f, 0.7660f, 0.5000f, 0.1736f,
                                       -0.1736f, -0.5000f, -0.7660f, -0.9397f};
constexpr float kSin[kOrientations] = {0.0000f, 0.3420f, 0.6428f, 0.8660f, 0.9848f,
                                       0.9848f, 0.8660f, 0.6428f, 0.3420f};

constexpr double kEnergyEpsilon = 0.0001;
constexpr double kClip = 0.2;
constexpr double kAverage = 0.5;
constexpr double kEnergyPlaneFactor = 0.2357;

struct Gradient {
    double dx;
    double dy;
    float magnitude2;
};

// The strongest channel's gradient at a pixel of a planar image (planes of
// `plane` floats, columns of H floats); centre points at the pixel in plane
// 0. A later channel wins only with a strictly greater squared magnitude.
inline Gradient strongestGradient(const float* centre, std::size_t plane, int H) {
    Gradient best{0, 0, 0};
    for (int k = 0; k < 3; ++k) {
        const float* p = centre + k * plane;
        const double dy = static_cast<double>(p[1]) - p[-1];
        const double dx = static_cast<double>(p[H]) - p[-H];
        const float magnitude2 = static_cast<float>(dx * dx + dy * dy);
        if (k == 0 || magnitude2 > best.magnitude2) {
            best = Gradient{dx, dy, magnitude2};
        }
    }
    return best;
}

// Bins 0-8 for a positive projection on direction o, 9-17 for a negative
// one; strict tests keep the earlier bin on a tie and send a zero gradient
// to bin 0. As the best projection never falls below 0, testing dot and -dot
// against it is testing |dot|, which runs without unpredictable branches.
inline int orientationBin(double dx, double dy) {
    float best = 0;
    int bin = 0;
    for (int o = 0; o < kOrientations; ++o) {
        const float dot = static_cast<float>(kCos[o] * dx + kSin[o] * dy);
        const float projection = std::fabs(dot);
        const int better = -static_cast<int>(projection > best);
        const int candidate = o + (-static_cast<int>(dot < 0) & kOrientations);
        bin = (bin & ~better) | (candidate & better);
        best = std::max(best, projection);
    }
    return bin;
}

// Where a pixel row or column falls between the centres of two cells.
struct CellPosition {
    int cell;      // the cell before the pixel
    float weight;  // share of the cell after it
};

// ensures: positions of pixels 1 .. count - 2 (those with a neighbour on
//          each side) at their own index.
inline std::vector<CellPosition> cellPositions(int count, int cs) {
    std::vector<CellPosition> positions(static_cast<std::size_t>(std::max(count, 0)));
    for (int i = 1; i < count - 1; ++i) {
        const float p = static_cast<float>((i + 0.5) / cs - 0.5);
        const int cell = static_cast<int>(std::floor(p));
        positions[i] = CellPosition{cell, p - cell};
    }
    return positions;
}

inline void addTo(float& cell, double amount) {
    cell = static_cast<float>(cell + amount);
}

// The energy of a cell: the sum over the 9 directions of the squared sum of
// its two opposite bins; bins of one cell lie `cells` floats apart.
inline float cellEnergy(const float* bins, std::size_t cells) {
    float energy = 0;
    for (int o = 0; o < kOrientations; ++o) {
        const double folded = static_cast<double>(bins[o * cells]) + bins[(o + kOrientations) * cells];
        addTo(energy, folded * folded);
    }
    return energy;
}

// 1 / sqrt of the energy of 2 x 2 cells, given the upper-left one in a grid
// of b0 cell rows, summed upper-left, lower-left, upper-right, lower-right.
inline float blockNormaliser(const float* upperLeft, int b0) {
    const double sum = static_cast<double>(upperLeft[0]) + upperLeft[1] + upperLeft[b0] + upperLeft[b0 + 1] +
                       kEnergyEpsilon;
    return static_cast<float>(1.0 / std::sqrt(sum));
}

inline double clipped(double value) {
    return value > kClip ? kClip : value;
}

// Planes 0-30 of one output cell from its histogram bins (`cells` floats
// apart) and its four normalisers; plane p goes to out[p * stride].
inline void cellFeatures(const float* bins, std::size_t cells, const float n[4], double* out, std::size_t stride) {
    double t[4] = {0, 0, 0, 0};
    for (int o = 0; o < kBins; ++o) {
        const double h = bins[o * cells];
        double sum = 0;
        for (int k = 0; k < 4; ++k) {
            const double gk = clipped(h * n[k]);
            sum += gk;
            t[k] += gk;
        }
        out[o * stride] = static_cast<float>(kAverage * sum);
    }
    for (int o = 0; o < kOrientations; ++o) {
        const double h = static_cast<double>(bins[o * cells]) + bins[(o + kOrientations) * cells];
        double sum = 0;
        for (int k = 0; k < 4; ++k) {
            sum += clipped(h * n[k]);
        }
        out[(kBins + o) * stride] = static_cast<float>(kAverage * sum);
    }
    for (int k = 0; k < 4; ++k) {
        out[(kEnergyPlanes + k) * stride] = static_cast<float>(kEnergyPlaneFactor * t[k]);
    }
}

}  // namespace hog
}  // namespace drovan

#endif
