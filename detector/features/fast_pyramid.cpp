#include "features/fast_pyramid.h"

#include "features/hog_cells.h"
#include "features/resample.h"

#include <algorithm>
#include <cmath>
#include <functional>
#include <memory>

// How the work is laid out.
//
// Each scale of the first octave starts a chain of images: the full image
// resized by 1 / sc^i, then halved once per further octave. The images of one
// chain are its waves; wave 0 gives two levels (cells of sbin / 2 and of sbin
// pixels), every later wave one. A wave goes through three stages:
//   R: resizing its image (blocks of 16 rows, one plane each);
//   H: gradients and histograms (stripes of cell columns, see below);
//   N: cell energies, normalisation and the map's values (blocks of columns).
// Phase p runs R of wave p, H of wave p - 1 and N of wave p - 2 of every
// chain in one parallel loop, largest tasks first, so that the chains of the
// first octave run side by side and short chains leave no thread idle.
// An image lives from its R to the end of the next phase (which holds its H
// and the next wave's R); a histogram from its H to the end of its N.
//
// Every value is computed by the same operations in the same order as the
// straightforward construction: a resampled sample adds its taps in table
// order, a histogram cell receives its contributions in the order of the
// pixels (columns, then rows), and the cell arithmetic is shared with it.

namespace drovan {

namespace {

using namespace hog;

// Rows resampled side by side.
constexpr int kLanes = 16;

// The work one task aims at, in rough nanoseconds of one thread: large
// enough to make the loop's overhead vanish, small enough to balance.
constexpr double kTaskCost = 60000;

// Rough costs of the units of work, in the same nanoseconds.
constexpr double kTapCost = 1.0;
constexpr double kGradientCost = 20.0;
constexpr double kScatterCost = 6.0;
constexpr double kCellCost = 250.0;

// A resized image as the feature computation reads it: three planes, each
// column-major, in the order in which computeFeatures would read the
// channels of the image that resizeImage returns.
struct Planes {
    int rows = 0;
    int cols = 0;
    AlignedArray<float> values;

    Planes() = default;
    Planes(int rows_, int cols_) : rows(rows_), cols(cols_), values(static_cast<size_t>(rows_) * cols_ * 3) {}
    size_t planeSize() const { return static_cast<size_t>(rows) * cols; }
    const float* plane(int k) const { return values.data() + k * planeSize(); }
    float* plane(int k) { return values.data() + k * planeSize(); }
};

// The taps of one axis grouped by destination sample.
struct AxisTaps {
    std::vector<size_t> begin;  // taps of destination d: [begin[d], begin[d + 1])
    std::vector<int32_t> source;
    std::vector<float> weight;

    AxisTaps(int S, int D) : begin(static_cast<size_t>(D) + 1) {
        const std::vector<ResampleTap> taps = resampleTaps(S, D, 1);
        source.reserve(taps.size());
        weight.reserve(taps.size());
        size_t t = 0;
        for (int d = 0; d <= D; ++d) {
            while (t < taps.size() && taps[t].dstOffset < d) {
                ++t;
            }
            begin[d] = t;
        }
        for (const ResampleTap& tap : taps) {
            source.push_back(tap.srcIndex);
            weight.push_back(tap.weight);
        }
    }

    double tapsPerSample() const { return static_cast<double>(source.size()) / std::max<size_t>(1, begin.size() - 1); }
};

// Resamples count (at most kLanes) lines of S samples, line b starting at
// base + b*S, to the taps' destinations, and writes the count values of
// destination d at out + d*outStride. The lines are first laid side by side
// as lanes, so that every tap adds to all of them with one vector operation;
// each value still takes its taps in table order, product and sum rounded to
// float, as the straightforward resampling does.
__attribute__((target_clones("avx2", "default"))) void resampleLines(const float* base, int S, int count,
                                                                      const AxisTaps& taps, float* out,
                                                                      size_t outStride,
                   float* lanes) {
    // Four lines at a time, so that each step reads four streams and writes
    // a quarter of a cache line of lanes.
    for (int b = 0; b < kLanes; b += 4) {
        const float* line[4];
        for (int i = 0; i < 4; ++i) {
            line[i] = b + i < count ? base + static_cast<size_t>(b + i) * S : nullptr;
        }
        float* lane = lanes + b;
        if (line[3]) {
            for (int s = 0; s < S; ++s) {
                float* row = lane + static_cast<size_t>(s) * kLanes;
                row[0] = line[0][s];
                row[1] = line[1][s];
                row[2] = line[2][s];
                row[3] = line[3][s];
            }
        } else {
            for (int s = 0; s < S; ++s) {
                float* row = lane + static_cast<size_t>(s) * kLanes;
                for (int i = 0; i < 4; ++i) {
                    row[i] = line[i] ? line[i][s] : 0.0f;
                }
            }
        }
    }
    const int D = static_cast<int>(taps.begin.size()) - 1;
    for (int d = 0; d < D; ++d) {
        float sum[kLanes] = {};
        for (size_t t = taps.begin[d]; t < taps.begin[d + 1]; ++t) {
            const float w = taps.weight[t];
            const float* row = lanes + static_cast<size_t>(taps.source[t]) * kLanes;
            for (int b = 0; b < kLanes; ++b) {
                sum[b] += w * row[b];
            }
        }
        float* to = out + static_cast<size_t>(d) * outStride;
        if (count == kLanes) {
            for (int b = 0; b < kLanes; ++b) {
                to[b] = sum[b];
            }
        } else {
            for (int b = 0; b < count; ++b) {
                to[b] = sum[b];
            }
        }
    }
}

// The pixel rows or columns of a cell grid: the cell before each pixel and
// the shares, in double, of that cell and the next.
struct GridAxis {
    std::vector<int> cell;
    std::vector<double> before;  // 1 - f
    std::vector<double> after;   // f

    GridAxis(int count, int cs) {
        const std::vector<CellPosition> positions = cellPositions(count, cs);
        cell.resize(positions.size());
        before.resize(positions.size());
        after.resize(positions.size());
        for (size_t i = 0; i < positions.size(); ++i) {
            cell[i] = positions[i].cell;
            before[i] = 1.0 - positions[i].weight;
            after[i] = positions[i].weight;
        }
    }
};

// The histogram of one level with cells.
struct Grid {
    int level;
    int cs;
    int b0;  // cell rows
    int b1;  // cell columns
    int visibleRows;
    int visibleCols;
    GridAxis rows;
    GridAxis cols;
    // Pixel rows 1 .. firstInside - 1 lie above the centres of the first
    // cell row and add to the cells below them only; rows lastInside ..
    // visibleRows - 2 lie below the centres of the last and add to the
    // cells above them only.
    int firstInside;
    int lastInside;
    AlignedArray<float> hist;    // 18 planes of b0 x b1 cells, column-major, zeroed
    AlignedArray<float> energy;  // b0 x b1

    Grid(int level_, const LevelGeometry& g)
        : level(level_), cs(g.cellSize), b0(g.rows + 2), b1(g.cols + 2), visibleRows(b0 * cs),
          visibleCols(b1 * cs), rows(visibleRows, cs), cols(visibleCols, cs), firstInside(1),
          lastInside(visibleRows - 1), hist(static_cast<size_t>(b0) * b1 * kBins),
          energy(static_cast<size_t>(b0) * b1) {
        while (firstInside < visibleRows - 1 && rows.cell[firstInside] < 0) {
            ++firstInside;
        }
        while (lastInside > firstInside && rows.cell[lastInside - 1] + 1 >= b0) {
            --lastInside;
        }
        std::fill(hist.data(), hist.data() + hist.size(), 0.0f);
    }

    size_t cells() const { return static_cast<size_t>(b0) * b1; }

    // ensures: the pixel columns that add to cells [c0, c1): those whose
    //          cell before lies in [c0 - 1, c1 - 1], as [first, last).
    std::pair<int, int> pixelColumns(int c0, int c1) const {
        const auto from = cols.cell.begin() + 1;
        const auto to = cols.cell.begin() + std::max(visibleCols - 1, 1);
        const int first = static_cast<int>(std::lower_bound(from, to, c0 - 1) - cols.cell.begin());
        const int last = static_cast<int>(std::upper_bound(from, to, c1 - 1) - cols.cell.begin());
        return {first, std::max(first, last)};
    }
};

// Pixels whose gradients, and cells whose features, are computed side by
// side as the lanes of vector operations.
constexpr int kPixelLanes = 8;

static_assert(kOrientations == 9 && kCos[8] == -kCos[1] && kCos[7] == -kCos[2] && kCos[6] == -kCos[3] && kCos[5] == -kCos[4] &&
                  kSin[8] == kSin[1] && kSin[7] == kSin[2] && kSin[6] == kSin[3] && kSin[5] == kSin[4],
              "direction 9 - j mirrors direction j");

// strongestGradient, orientationBin and the magnitude of kPixelLanes pixels
// down a column, lane by lane with the same operations in the same order.
// Inlined into the vector clones of its caller, which vectorise its lanes.
__attribute__((always_inline)) inline void gradientLanes(const float* centre, size_t plane, int H,
                                                         int* __restrict bin, double* __restrict magnitude) {
    double dx[kPixelLanes];
    double dy[kPixelLanes];
    float magnitude2[kPixelLanes];
    for (int k = 0; k < 3; ++k) {
        const float* p = centre + k * plane;
        for (int l = 0; l < kPixelLanes; ++l) {
            const double gy = static_cast<double>(p[l + 1]) - p[l - 1];
            const double gx = static_cast<double>(p[l + H]) - p[l - H];
            const float m2 = static_cast<float>(gx * gx + gy * gy);
            const bool stronger = k == 0 || m2 > magnitude2[l];
            dx[l] = stronger ? gx : dx[l];
            dy[l] = stronger ? gy : dy[l];
            magnitude2[l] = stronger ? m2 : magnitude2[l];
        }
    }
    float best[kPixelLanes];
    int found[kPixelLanes];
    for (int l = 0; l < kPixelLanes; ++l) {
        best[l] = 0;
        found[l] = 0;
    }
    // Direction 9 - j mirrors direction j: its cosine is the negated one and
    // its sine the same, so its products are the negated and the same ones,
    // exactly. Only the order of the tests, 0 to 8, decides ties.
    float dots[kOrientations / 2 + 1][kPixelLanes];
    float mirrored[kOrientations / 2 + 1][kPixelLanes];
    for (int l = 0; l < kPixelLanes; ++l) {
        dots[0][l] = static_cast<float>(kCos[0] * dx[l] + kSin[0] * dy[l]);
    }
    for (int j = 1; j <= kOrientations / 2; ++j) {
        for (int l = 0; l < kPixelLanes; ++l) {
            const double across = kCos[j] * dx[l];
            const double along = kSin[j] * dy[l];
            dots[j][l] = static_cast<float>(across + along);
            mirrored[j][l] = static_cast<float>(-across + along);
        }
    }
    // The nine tests written out, so that each has its direction as a
    // constant.
    const auto test = [&](const float* dot, int o) {
        for (int l = 0; l < kPixelLanes; ++l) {
            const float projection = std::fabs(dot[l]);
            const int candidate = dot[l] < 0 ? o + kOrientations : o;
            found[l] = projection > best[l] ? candidate : found[l];
            best[l] = std::max(best[l], projection);
        }
    };
    test(dots[0], 0);
    test(dots[1], 1);
    test(dots[2], 2);
    test(dots[3], 3);
    test(dots[4], 4);
    test(mirrored[4], 5);
    test(mirrored[3], 6);
    test(mirrored[2], 7);
    test(mirrored[1], 8);
    for (int l = 0; l < kPixelLanes; ++l) {
        bin[l] = found[l];
        magnitude[l] = std::sqrt(static_cast<double>(magnitude2[l]));
    }
}

// The strongest gradient's orientation bin and magnitude of pixel rows
// 1 .. rowEnd - 1 of one image column.
__attribute__((target_clones("avx2", "default"))) void gradientColumn(const Planes& image, int x, int rowEnd,
                                                                       int* bin, double* magnitude) {
    const float* centre = image.plane(0) + static_cast<size_t>(x) * image.rows;
    const size_t plane = image.planeSize();
    int y = 1;
    for (; y + kPixelLanes <= rowEnd; y += kPixelLanes) {
        gradientLanes(centre + y, plane, image.rows, bin + y, magnitude + y);
    }
    for (; y < rowEnd; ++y) {
        const Gradient g = strongestGradient(centre + y, plane, image.rows);
        bin[y] = orientationBin(g.dx, g.dy);
        magnitude[y] = std::sqrt(static_cast<double>(g.magnitude2));
    }
}

// Adds rows [y0, y1) of one pixel column to the cells of the cell rows
// before and after them (those that Top and Bottom say exist) in the cell
// columns before and after it (those that Left and Right say the stripe
// owns). Each pixel adds to four different cells, so the order of its
// additions does not matter; each cell receives the pixels in row order.
// The amounts of kPixelLanes rows are computed side by side first.
template <bool Left, bool Right, bool Top, bool Bottom>
__attribute__((target_clones("avx2", "default"))) void scatterRows(const int* bin, const double* magnitude, Grid& g,
                                                                    int y0, int y1, ptrdiff_t left, double ax,
                                                                    double bx) {
    const size_t cells = g.cells();
    float* hist = g.hist.data();
    const ptrdiff_t right = left + g.b0;
    const int* rowCell = g.rows.cell.data();
    const double* before = g.rows.before.data();
    const double* after = g.rows.after.data();
    const auto add = [&](int y, double upperLeft, double upperRight, double lowerLeft, double lowerRight) {
        float* plane = hist + bin[y] * cells;
        const int cy = rowCell[y];
        if (Left && Top) {
            addTo(plane[left + cy], upperLeft);
        }
        if (Right && Top) {
            addTo(plane[right + cy], upperRight);
        }
        if (Left && Bottom) {
            addTo(plane[left + cy + 1], lowerLeft);
        }
        if (Right && Bottom) {
            addTo(plane[right + cy + 1], lowerRight);
        }
    };
    int y = y0;
    for (; y + kPixelLanes <= y1; y += kPixelLanes) {
        double upperLeft[kPixelLanes];
        double upperRight[kPixelLanes];
        double lowerLeft[kPixelLanes];
        double lowerRight[kPixelLanes];
        for (int l = 0; l < kPixelLanes; ++l) {
            const double m = magnitude[y + l];
            upperLeft[l] = before[y + l] * ax * m;
            upperRight[l] = before[y + l] * bx * m;
            lowerLeft[l] = ax * after[y + l] * m;
            lowerRight[l] = after[y + l] * bx * m;
        }
        for (int l = 0; l < kPixelLanes; ++l) {
            add(y + l, upperLeft[l], upperRight[l], lowerLeft[l], lowerRight[l]);
        }
    }
    for (; y < y1; ++y) {
        const double m = magnitude[y];
        add(y, before[y] * ax * m, before[y] * bx * m, ax * after[y] * m, after[y] * bx * m);
    }
}

template <bool Left, bool Right>
void scatterColumn(const int* bin, const double* magnitude, Grid& g, int x) {
    const ptrdiff_t left = static_cast<ptrdiff_t>(g.cols.cell[x]) * g.b0;
    const double ax = g.cols.before[x];
    const double bx = g.cols.after[x];
    scatterRows<Left, Right, false, true>(bin, magnitude, g, 1, g.firstInside, left, ax, bx);
    scatterRows<Left, Right, true, true>(bin, magnitude, g, g.firstInside, g.lastInside, left, ax, bx);
    scatterRows<Left, Right, true, false>(bin, magnitude, g, g.lastInside, g.visibleRows - 1, left, ax, bx);
}

// Adds pixel column x, whose gradients are given by pixel row, to the cells
// of columns cell(x) (when ownLeft) and cell(x) + 1 (when ownRight).
void scatterColumn(const int* bin, const double* magnitude, Grid& g, int x, bool ownLeft, bool ownRight) {
    if (ownLeft && ownRight) {
        scatterColumn<true, true>(bin, magnitude, g, x);
    } else if (ownLeft) {
        scatterColumn<true, false>(bin, magnitude, g, x);
    } else if (ownRight) {
        scatterColumn<false, true>(bin, magnitude, g, x);
    }
}

// The cells of every grid of one wave that a stripe owns: for grid q, cell
// columns [first[q], last[q]).
struct Stripe {
    std::vector<int> first;
    std::vector<int> last;
};

// Histograms and energies of the cells a stripe owns. Pixel columns next to
// the stripe's edges add to cells of two stripes; each stripe computes their
// gradients and adds only to its own cells, so every cell still receives its
// contributions in pixel order.
void histogramStripe(const Planes& image, const std::vector<Grid*>& grids, const Stripe& stripe) {
    int xFirst = image.cols;
    int xLast = 0;
    int rowEnd = 1;
    std::vector<std::pair<int, int>> ranges(grids.size());
    for (size_t q = 0; q < grids.size(); ++q) {
        Grid& g = *grids[q];
        const int c0 = stripe.first[q];
        const int c1 = stripe.last[q];
        ranges[q] = c0 < c1 ? g.pixelColumns(c0, c1) : std::make_pair(0, 0);
        if (ranges[q].first < ranges[q].second) {
            xFirst = std::min(xFirst, ranges[q].first);
            xLast = std::max(xLast, ranges[q].second);
            rowEnd = std::max(rowEnd, g.visibleRows - 1);
        }
    }
    // Rows past the image's last interior row reuse its gradients, and so do
    // columns past its last interior column.
    const int lastRow = image.rows - 2;
    std::vector<int> bin(static_cast<size_t>(std::max(rowEnd, image.rows)));
    std::vector<double> magnitude(bin.size());
    int computed = -1;
    for (int x = xFirst; x < xLast; ++x) {
        const int xs = std::min(x, image.cols - 2);
        if (xs != computed) {
            gradientColumn(image, xs, std::min(rowEnd, lastRow + 1), bin.data(), magnitude.data());
            for (int y = lastRow + 1; y < rowEnd; ++y) {
                bin[y] = bin[lastRow];
                magnitude[y] = magnitude[lastRow];
            }
            computed = xs;
        }
        for (size_t q = 0; q < grids.size(); ++q) {
            if (x < ranges[q].first || x >= ranges[q].second) {
                continue;
            }
            Grid& g = *grids[q];
            const int cx = g.cols.cell[x];
            const bool ownLeft = cx >= stripe.first[q] && cx < stripe.last[q];
            const bool ownRight = cx + 1 >= stripe.first[q] && cx + 1 < stripe.last[q];
            scatterColumn(bin.data(), magnitude.data(), g, x, ownLeft, ownRight);
        }
    }
    for (size_t q = 0; q < grids.size(); ++q) {
        Grid& g = *grids[q];
        const size_t cells = g.cells();
        for (size_t c = static_cast<size_t>(stripe.first[q]) * g.b0; c < static_cast<size_t>(stripe.last[q]) * g.b0;
             ++c) {
            g.energy[c] = cellEnergy(g.hist.data() + c, cells);
        }
    }
}

// Column X of a map outside the level's cells: zero, and the boundary value
// in plane 31.
void borderColumn(FeatureMap& map, int X, double boundary) {
    for (int p = 0; p < kFeaturePlanes; ++p) {
        double* column = map.plane(p) + static_cast<size_t>(X) * map.rows;
        std::fill(column, column + map.rows, p == kBoundaryPlane ? boundary : 0.0);
    }
}

// cellFeatures of kPixelLanes cells down a column, lane by lane with the
// same operations in the same order; n[k] points at the lanes' k-th
// normalisers. The four normalisations are written out, so that the lanes
// are the innermost loop.
// Inlined into the vector clones of its caller, which vectorise its lanes.
__attribute__((always_inline)) inline void cellFeatureLanes(const float* bins, size_t cells, const float* const n[4],
                                                            double* out, size_t stride) {
    const float* n0 = n[0];
    const float* n1 = n[1];
    const float* n2 = n[2];
    const float* n3 = n[3];
    double t0[kPixelLanes] = {};
    double t1[kPixelLanes] = {};
    double t2[kPixelLanes] = {};
    double t3[kPixelLanes] = {};
    for (int o = 0; o < kBins; ++o) {
        const float* h = bins + o * cells;
        double* plane = out + o * stride;
        for (int l = 0; l < kPixelLanes; ++l) {
            const double g0 = clipped(h[l] * static_cast<double>(n0[l]));
            const double g1 = clipped(h[l] * static_cast<double>(n1[l]));
            const double g2 = clipped(h[l] * static_cast<double>(n2[l]));
            const double g3 = clipped(h[l] * static_cast<double>(n3[l]));
            double sum = 0;
            sum += g0;
            sum += g1;
            sum += g2;
            sum += g3;
            t0[l] += g0;
            t1[l] += g1;
            t2[l] += g2;
            t3[l] += g3;
            plane[l] = static_cast<float>(kAverage * sum);
        }
    }
    for (int o = 0; o < kOrientations; ++o) {
        const float* h = bins + o * cells;
        const float* opposite = bins + (o + kOrientations) * cells;
        double* plane = out + (kBins + o) * stride;
        for (int l = 0; l < kPixelLanes; ++l) {
            const double folded = static_cast<double>(h[l]) + opposite[l];
            double sum = 0;
            sum += clipped(folded * n0[l]);
            sum += clipped(folded * n1[l]);
            sum += clipped(folded * n2[l]);
            sum += clipped(folded * n3[l]);
            plane[l] = static_cast<float>(kAverage * sum);
        }
    }
    const double* totals[4] = {t0, t1, t2, t3};
    for (int k = 0; k < 4; ++k) {
        double* plane = out + (kEnergyPlanes + k) * stride;
        for (int l = 0; l < kPixelLanes; ++l) {
            plane[l] = static_cast<float>(kEnergyPlaneFactor * totals[k][l]);
        }
    }
}

// Planes 0-30 of `count` cells down cell column cx, from the normalisers of
// the blocks to their left and right by upper cell row.
__attribute__((target_clones("avx2", "default"))) void cellFeatureColumn(const Grid& g, int cx, int count,
                                                                          const float* leftBlocks,
                                                                          const float* rightBlocks, double* out,
                                                                          size_t stride) {
    const size_t cells = g.cells();
    const float* bins = g.hist.data() + static_cast<size_t>(cx) * g.b0 + 1;
    int y = 0;
    for (; y + kPixelLanes <= count; y += kPixelLanes) {
        const float* const n[4] = {rightBlocks + y + 1, rightBlocks + y, leftBlocks + y + 1, leftBlocks + y};
        cellFeatureLanes(bins + y, cells, n, out + y, stride);
    }
    for (; y < count; ++y) {
        const float n[4] = {rightBlocks[y + 1], rightBlocks[y], leftBlocks[y + 1], leftBlocks[y]};
        cellFeatures(bins + y, cells, n, out + y, stride);
    }
}

// Column X of a map that holds cell column x of the level: its border rows,
// then the features of its cells at rows [top, top + cells).
void cellColumn(const Grid& g, int x, FeatureMap& map, int X, int top, double boundary) {
    const int count = g.b0 - 2;
    for (int p = 0; p < kFeaturePlanes; ++p) {
        double* column = map.plane(p) + static_cast<size_t>(X) * map.rows;
        const double fill = p == kBoundaryPlane ? boundary : 0.0;
        std::fill(column, column + top, fill);
        std::fill(column + top + count, column + map.rows, fill);
    }
    std::fill_n(map.plane(kBoundaryPlane) + static_cast<size_t>(X) * map.rows + top, count, 0.0);
    // Normalisers of the blocks of cell columns (cx - 1, cx) and (cx, cx + 1)
    // by the block's upper cell row: each serves two cells.
    const int cx = x + 1;
    std::vector<float> leftBlocks(static_cast<size_t>(count) + 1);
    std::vector<float> rightBlocks(static_cast<size_t>(count) + 1);
    const float* energyLeft = g.energy.data() + static_cast<size_t>(cx - 1) * g.b0;
    const float* energyMiddle = energyLeft + g.b0;
    for (int r = 0; r <= count; ++r) {
        leftBlocks[r] = blockNormaliser(energyLeft + r, g.b0);
        rightBlocks[r] = blockNormaliser(energyMiddle + r, g.b0);
    }
    cellFeatureColumn(g, cx, count, leftBlocks.data(), rightBlocks.data(),
                      map.plane(0) + static_cast<size_t>(X) * map.rows + top, map.planeSize());
}

// The work of one parallel loop: tasks run largest first.
class Phase {
public:
    void add(double cost, std::function<void()> run) { tasks_.push_back(Task{cost, std::move(run)}); }

    void run(const Parallelism& parallelism) {
        std::stable_sort(tasks_.begin(), tasks_.end(), [](const Task& a, const Task& b) { return a.cost > b.cost; });
        parallelism.forEach(static_cast<int>(tasks_.size()), [this](int t) { tasks_[t].run(); });
        tasks_.clear();
    }

private:
    struct Task {
        double cost;
        std::function<void()> run;
    };
    std::vector<Task> tasks_;
};

// Splits count units of the given cost into pieces of about one task's work.
int piecesFor(int count, double unitCost) {
    const double pieces = std::ceil(count * unitCost / kTaskCost);
    return static_cast<int>(std::clamp(pieces, 1.0, static_cast<double>(std::max(count, 1))));
}

class FastBuilder {
public:
    FastBuilder(const ImageView& image, const std::vector<LevelGeometry>& geometry, int levelsPerOctave,
                const LevelBorder& border, std::vector<FeatureMap>& maps, const PyramidOptions& options)
        : image_(image), geometry_(geometry), border_(border), maps_(maps), options_(options),
          grids_(geometry.size()), chains_(static_cast<size_t>(levelsPerOctave)) {
        for (size_t l = 0; l < geometry.size(); ++l) {
            const LevelGeometry& g = geometry[l];
            std::vector<Wave>& waves = chains_[g.chain].waves;
            if (waves.size() <= static_cast<size_t>(g.halvings)) {
                waves.resize(static_cast<size_t>(g.halvings) + 1);
            }
            Wave& wave = waves[g.halvings];
            wave.rows = g.imageRows;
            wave.cols = g.imageCols;
            wave.levels.push_back(static_cast<int>(l));
        }
        for (Chain& chain : chains_) {
            for (size_t w = 1; w < chain.waves.size(); ++w) {
                chain.waves[w].previous = &chain.waves[w - 1];
            }
            // A wave's image is needed when it or a later one has cells.
            bool needed = false;
            for (size_t w = chain.waves.size(); w-- > 0;) {
                for (int l : chain.waves[w].levels) {
                    needed = needed || hasCells(l);
                }
                chain.waves[w].needed = needed;
            }
            waveCount_ = std::max(waveCount_, static_cast<int>(chain.waves.size()));
        }
    }

    // Wave w resamples along the rows in phase 2w and along the columns in
    // phase 2w + 1, takes its histograms in phase 2w + 2 (beside the next
    // wave's first pass, which reads the same image) and its features in
    // phase 2w + 3. Each phase prepares what the next one needs.
    void run() {
        if (image_.channels != 3) {
            // Every scale of the first octave refuses the image once.
            for (size_t i = 0; i < chains_.size(); ++i) {
                options_.messages.line("Invalid input");
            }
        }
        Phase phase;
        if (anyWaveNeeded(0)) {
            input_ = Planes(image_.rows, image_.cols);
            addConversion(phase);
        }
        addTaps(phase, 0);
        phase.run(options_.parallelism);
        for (int q = 0; q < 2 * waveCount_ + 2; ++q) {
            const int w = q / 2;
            if (q % 2 == 0) {
                addPassAlongRows(phase, w);
                addHistograms(phase, w - 1);
            } else {
                addPassAlongColumns(phase, w);
                addGrids(phase, w);
                addTaps(phase, w + 1);
                addNormalisation(phase, w - 1);
            }
            phase.run(options_.parallelism);
            if (q % 2 == 0) {
                releaseImage(w - 1);
                if (w == 0) {
                    input_ = Planes();
                }
            } else {
                releaseRowPass(w);
                releaseGrids(w - 1);
            }
        }
    }

private:
    struct Wave {
        int rows = 0;
        int cols = 0;
        std::vector<int> levels;
        bool needed = false;
        const Wave* previous = nullptr;  // the wave whose image is halved, none for the first
        std::unique_ptr<AxisTaps> rowTaps;
        std::unique_ptr<AxisTaps> colTaps;
        AlignedArray<float> rowPass;  // 3 planes of rows x source columns, row-major
        Planes image;
    };
    struct Chain {
        std::vector<Wave> waves;
    };

    bool hasCells(int l) const { return geometry_[l].rows > 0 && geometry_[l].cols > 0; }

    // The wave w of every chain that needs its image, longest chain first.
    std::vector<Wave*> neededWaves(int w) {
        std::vector<Wave*> found;
        for (Chain& chain : chains_) {
            if (w >= 0 && static_cast<size_t>(w) < chain.waves.size() && chain.waves[w].needed) {
                found.push_back(&chain.waves[w]);
            }
        }
        return found;
    }

    bool anyWaveNeeded(int w) { return !neededWaves(w).empty(); }

    // The image a wave is resized from, and its size (which outlives it).
    const Planes& sourceOf(const Wave& wave) const { return wave.previous ? wave.previous->image : input_; }
    int sourceRows(const Wave& wave) const { return wave.previous ? wave.previous->rows : image_.rows; }
    int sourceCols(const Wave& wave) const { return wave.previous ? wave.previous->cols : image_.cols; }

    void addConversion(Phase& phase) {
        const int pieces = piecesFor(image_.cols, 3.0 * image_.rows);
        for (int k = 0; k < pieces; ++k) {
            const int x0 = static_cast<int>(static_cast<int64_t>(image_.cols) * k / pieces);
            const int x1 = static_cast<int>(static_cast<int64_t>(image_.cols) * (k + 1) / pieces);
            phase.add(3.0 * image_.rows * (x1 - x0),
                      [this, x0, x1] { imageColumnsToPlanar(image_, x0, x1, input_.values.data()); });
        }
    }

    void addTaps(Phase& phase, int w) {
        for (Wave* v : neededWaves(w)) {
            const int srcRows = sourceRows(*v);
            const int srcCols = sourceCols(*v);
            phase.add(srcRows + srcCols, [v, srcRows, srcCols] {
                v->rowTaps = std::make_unique<AxisTaps>(srcRows, v->rows);
                v->colTaps = std::make_unique<AxisTaps>(srcCols, v->cols);
            });
        }
    }

    // Splits count lines into tasks of whole groups of kLanes lines, each
    // line costing lineCost; task(first, last) resamples lines [first, last).
    template <typename Task>
    static void addLineTasks(Phase& phase, int count, double lineCost, const Task& task) {
        const int groups = (count + kLanes - 1) / kLanes;
        const int groupsPerTask = std::max(1, groups / piecesFor(groups, kLanes * lineCost));
        for (int g = 0; g < groups; g += groupsPerTask) {
            const int first = g * kLanes;
            const int last = std::min(count, (g + groupsPerTask) * kLanes);
            phase.add((last - first) * lineCost, [task, first, last] { task(first, last); });
        }
    }

    // The pass along the rows: every source column of every plane resampled
    // to the wave's rows, stored row-major.
    void addPassAlongRows(Phase& phase, int w) {
        for (Wave* wave : neededWaves(w)) {
            const Planes& src = sourceOf(*wave);
            wave->rowPass = AlignedArray<float>(static_cast<size_t>(3) * wave->rows * src.cols);
            const double lineCost = kTapCost * (src.rows + wave->rows * wave->rowTaps->tapsPerSample());
            for (int k = 0; k < 3; ++k) {
                addLineTasks(phase, src.cols, lineCost, [wave, &src, k](int x0, int x1) {
                    AlignedArray<float> lanes(static_cast<size_t>(src.rows) * kLanes);
                    float* out = wave->rowPass.data() + static_cast<size_t>(k) * wave->rows * src.cols;
                    for (int x = x0; x < x1; x += kLanes) {
                        resampleLines(src.plane(k) + static_cast<size_t>(x) * src.rows, src.rows,
                                      std::min(kLanes, x1 - x), *wave->rowTaps, out + x, src.cols, lanes.data());
                    }
                });
            }
        }
    }

    // The pass along the columns: every row of the first pass resampled to
    // the wave's columns, stored column-major, planes reversed as writing
    // the image back and reading it again orders them.
    void addPassAlongColumns(Phase& phase, int w) {
        for (Wave* wave : neededWaves(w)) {
            const int srcCols = sourceCols(*wave);
            wave->image = Planes(wave->rows, wave->cols);
            const double lineCost = kTapCost * (srcCols + wave->cols * wave->colTaps->tapsPerSample());
            for (int k = 0; k < 3; ++k) {
                addLineTasks(phase, wave->rows, lineCost, [wave, srcCols, k](int y0, int y1) {
                    AlignedArray<float> lanes(static_cast<size_t>(srcCols) * kLanes);
                    const float* in = wave->rowPass.data() + static_cast<size_t>(k) * wave->rows * srcCols;
                    for (int y = y0; y < y1; y += kLanes) {
                        resampleLines(in + static_cast<size_t>(y) * srcCols, srcCols, std::min(kLanes, y1 - y),
                                      *wave->colTaps, wave->image.plane(2 - k) + y, wave->rows, lanes.data());
                    }
                });
            }
        }
    }

    void addGrids(Phase& phase, int w) {
        for (Wave* v : neededWaves(w)) {
            for (int l : v->levels) {
                if (hasCells(l)) {
                    const LevelGeometry& g = geometry_[l];
                    phase.add(g.imageRows + g.imageCols,
                              [this, l] { grids_[l] = std::make_unique<Grid>(l, geometry_[l]); });
                }
            }
        }
    }

    void addHistograms(Phase& phase, int w) {
        for (Wave* v : neededWaves(w)) {
            std::vector<Grid*> grids;
            int widest = 0;
            int visibleCols = 0;
            int visibleRows = 0;
            for (int l : v->levels) {
                if (grids_[l]) {
                    grids.push_back(grids_[l].get());
                    widest = std::max(widest, grids_[l]->cs);
                    visibleCols = std::max(visibleCols, grids_[l]->visibleCols);
                    visibleRows = std::max(visibleRows, grids_[l]->visibleRows);
                }
            }
            if (grids.empty()) {
                continue;
            }
            // Stripes are whole multiples of the widest cell, at least four
            // of them, so that the columns computed twice stay few.
            const double columnCost = visibleRows * (kGradientCost + kScatterCost * grids.size());
            const int cellsWide = (visibleCols + widest - 1) / widest;
            const int pieces = std::min(piecesFor(visibleCols, columnCost), std::max(1, cellsWide / 4));
            const int stripeCells = (cellsWide + pieces - 1) / pieces;
            const int stripePixels = stripeCells * widest;
            const Planes* image = &v->image;
            for (int s = 0; s * stripePixels < visibleCols; ++s) {
                Stripe stripe;
                const bool lastStripe = (s + 1) * stripePixels >= visibleCols;
                for (Grid* g : grids) {
                    const int first = std::min(g->b1, (s * stripePixels + g->cs - 1) / g->cs);
                    const int last =
                        lastStripe ? g->b1 : std::min(g->b1, ((s + 1) * stripePixels + g->cs - 1) / g->cs);
                    stripe.first.push_back(first);
                    stripe.last.push_back(last);
                }
                phase.add(stripePixels * columnCost,
                          [image, grids, stripe] { histogramStripe(*image, grids, stripe); });
            }
        }
    }

    // Every level of wave w, whether its image was needed or not: a level
    // without cells is all border.
    void addNormalisation(Phase& phase, int w) {
        const double boundary = border_.marked ? 1.0 : 0.0;
        for (Chain& chain : chains_) {
            if (w < 0 || static_cast<size_t>(w) >= chain.waves.size()) {
                continue;
            }
            for (int l : chain.waves[w].levels) {
                FeatureMap& map = maps_[l];
                const Grid* grid = grids_[l].get();
                const double columnCost = grid ? kCellCost * (grid->b0 - 2) : map.rows;
                const int pieces = piecesFor(map.cols, columnCost);
                for (int k = 0; k < pieces; ++k) {
                    const int X0 = static_cast<int>(static_cast<int64_t>(map.cols) * k / pieces);
                    const int X1 = static_cast<int>(static_cast<int64_t>(map.cols) * (k + 1) / pieces);
                    phase.add((X1 - X0) * columnCost, [this, &map, grid, X0, X1, boundary] {
                        for (int X = X0; X < X1; ++X) {
                            const int x = X - border_.cols;
                            if (grid && x >= 0 && x < grid->b1 - 2) {
                                cellColumn(*grid, x, map, X, border_.rows, boundary);
                            } else {
                                borderColumn(map, X, boundary);
                            }
                        }
                    });
                }
            }
        }
    }

    void releaseImage(int w) {
        for (Wave* v : neededWaves(w)) {
            v->image = Planes();
        }
    }

    void releaseRowPass(int w) {
        for (Wave* v : neededWaves(w)) {
            v->rowPass = AlignedArray<float>();
            v->rowTaps.reset();
            v->colTaps.reset();
        }
    }

    void releaseGrids(int w) {
        for (Wave* v : neededWaves(w)) {
            for (int l : v->levels) {
                grids_[l].reset();
            }
        }
    }

    const ImageView& image_;
    const std::vector<LevelGeometry>& geometry_;
    const LevelBorder border_;
    std::vector<FeatureMap>& maps_;
    const PyramidOptions& options_;
    std::vector<std::unique_ptr<Grid>> grids_;
    std::vector<Chain> chains_;
    int waveCount_ = 0;
    Planes input_;
};

}  // namespace

void fillLevelsFast(const ImageView& image, const std::vector<LevelGeometry>& geometry, int levelsPerOctave,
                    const LevelBorder& border, std::vector<FeatureMap>& maps, const PyramidOptions& options) {
    FastBuilder(image, geometry, levelsPerOctave, border, maps, options).run();
}

}  // namespace drovan
