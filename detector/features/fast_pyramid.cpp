#include "features/fast_pyramid.h"

#include "features/hog_cells.h"
#include "features/resample.h"

#include <sys/mman.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <functional>
#include <memory>
#include <utility>

// How the work is laid out.
//
// Each scale of the first octave starts a chain of images: the full image
// resized by 1 / sc^i, then halved once per further octave. The images of a
// chain are its waves; wave 0 gives two levels (cells of sbin / 2 and of sbin
// pixels) from one set of gradients, every later wave one level. A wave goes
// through these stages, each split into tasks:
//   resizing:  for wave 0, both passes of the resampling on groups of rows of
//              a row-major copy of the input; for a later wave, the pass
//              along the rows (lines of columns of the image it halves), then
//              the pass along the columns (lines of rows of the first pass);
//   histogram: gradients, histograms and cell energies (stripes of cells);
//   features:  normalisation into the maps (blocks of map columns).
// The phases of a chain are given in FastBuilder::run; every phase runs the
// stages of all chains that fall into it as one parallel loop, largest tasks
// first. The chains start as early as their working arrays fit into the
// working budget, the longest first; within it they all run side by side.
//
// The working arrays (the input, every first pass, image and histogram) are
// laid out in advance in one arena of the workspace by the phases in which
// they live, so that a construction allocates nothing once the workspace has
// served one of the same size.
//
// Every value is computed by the same operations in the same order as the
// straightforward construction: a resampled sample takes its taps in table
// order, a histogram cell receives its contributions in pixel order (columns,
// then rows), and the arithmetic of a pixel or a cell is that of hog_cells.h,
// lane by lane.

namespace drovan {

namespace {

// The vector loops below are built twice, for AVX2 and for every x86-64,
// and called by the construction's vector target (AVX-512 takes the AVX2
// form). The choice is made here rather than by the loader's indirect
// functions, which run before sanitizers (and anything else) are set up.
bool usesAvx2(VectorTarget target) { return target != VectorTarget::kBaseline; }

using namespace hog;

// Lines resampled side by side.
constexpr int kLanes = 16;

// Pixels whose gradients, cells whose features, are computed side by side.
constexpr int kPixelLanes = 8;

// The work one task aims at, in rough nanoseconds of one thread: large
// enough to make the loop's overhead vanish, small enough to balance.
constexpr double kTaskCost = 60000;

// Rough costs of the units of work, in the same nanoseconds.
constexpr double kTapCost = 1.0;
constexpr double kGradientCost = 20.0;
constexpr double kScatterCost = 6.0;
constexpr double kCellCost = 150.0;

// Stripes of histogram cells are at least this many of the widest cells
// wide, so that the pixel columns whose gradients two stripes both compute
// stay few.
constexpr int kStripeCells = 8;

// Splits count units of the given cost into pieces of about one task's work.
int piecesFor(int count, double unitCost) {
    const double pieces = std::ceil(count * unitCost / kTaskCost);
    return static_cast<int>(std::clamp(pieces, 1.0, static_cast<double>(std::max(count, 1))));
}

// Scratch of the workspace for one task, given back when it goes.
class Scratch {
public:
    Scratch(PyramidWorkspace& workspace, size_t count) : workspace_(workspace), array_(workspace.takeScratch(count)) {}
    Scratch(const Scratch&) = delete;
    Scratch& operator=(const Scratch&) = delete;
    ~Scratch() { workspace_.giveScratch(std::move(array_)); }

    float* data() { return array_.data(); }

private:
    PyramidWorkspace& workspace_;
    AlignedArray<float> array_;
};

// ---------------------------------------------------------------------------
// Resampling
// ---------------------------------------------------------------------------

// A resized image as the feature computation reads it: three planes, each
// column-major, in the order in which computeFeatures would read the
// channels of the image that resizeImage returns.
struct Planes {
    int rows = 0;
    int cols = 0;
    float* values = nullptr;  // in the arena

    size_t planeSize() const { return static_cast<size_t>(rows) * cols; }
    const float* plane(int k) const { return values + k * planeSize(); }
    float* plane(int k) { return values + k * planeSize(); }
};

// ensures: the floats of the three planes of an image.
size_t planesFloats(int rows, int cols) {
    return static_cast<size_t>(3) * rows * cols;
}

// The taps of one axis grouped by destination sample.
struct AxisTaps {
    std::vector<size_t> begin;  // the taps of destination d: [begin[d], begin[d + 1])
    std::vector<int32_t> source;
    std::vector<float> weight;

    AxisTaps(int S, int D) : begin(static_cast<size_t>(D) + 1) {
        const std::vector<ResampleTap> taps = resampleTaps(S, D, 1);
        size_t t = 0;
        for (int d = 0; d <= D; ++d) {
            while (t < taps.size() && taps[t].dstOffset < d) {
                ++t;
            }
            begin[d] = t;
        }
        source.reserve(taps.size());
        weight.reserve(taps.size());
        for (const ResampleTap& tap : taps) {
            source.push_back(tap.srcIndex);
            weight.push_back(tap.weight);
        }
    }

    int destinations() const { return static_cast<int>(begin.size()) - 1; }
    double tapsPerSample() const { return static_cast<double>(source.size()) / std::max(destinations(), 1); }
};

// The input image for the first octave: three planes, each row-major with
// rows of stride floats (a whole number of lane groups, zero past the last
// column), in the channels' order.
struct RowPlanes {
    int rows = 0;
    int cols = 0;
    size_t stride = 0;
    float* values = nullptr;  // in the arena

    const float* row(int k, int y) const { return values + (static_cast<size_t>(k) * rows + y) * stride; }
};

// Lays count (at most kLanes) lines of S samples, line b starting at
// base + b*lineStride, side by side: sample s of line b goes to
// lanes[s*kLanes + b], missing lines are zero. Four lines at a time, so that
// each step reads four streams and writes a quarter of a cache line.
void layLanes(const float* base, size_t lineStride, int S, int count, float* lanes) {
    for (int b = 0; b < kLanes; b += 4) {
        const float* line[4];
        for (int i = 0; i < 4; ++i) {
            line[i] = b + i < count ? base + (b + i) * lineStride : nullptr;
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
}

// Resamples the lines laid as lanes to the taps' destinations and writes
// the count values of destination d at out + d*outStride. Every tap adds to
// all lanes with one vector operation; each value still takes its taps in
// table order, product and sum rounded to float, as resampleAxis does.
// Inlined into the vector clones of its callers.
__attribute__((always_inline)) inline void resampleLanes(const float* lanes, const AxisTaps& taps, int count,
                                                         float* out, size_t outStride) {
    for (int d = 0; d < taps.destinations(); ++d) {
        float sum[kLanes] = {};
        for (size_t t = taps.begin[d]; t < taps.begin[d + 1]; ++t) {
            const float w = taps.weight[t];
            const float* row = lanes + static_cast<size_t>(taps.source[t]) * kLanes;
            for (int b = 0; b < kLanes; ++b) {
                sum[b] += w * row[b];
            }
        }
        float* to = out + static_cast<size_t>(d) * outStride;
        // A whole set of lanes is copied by a loop of known length, which
        // the compiler turns into vector moves.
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

// Resamples count (at most kLanes) lines of S samples, line b starting at
// base + b*S, as resampleLanes writes them.
inline void resampleLinesBody(const float* base, int S, int count, const AxisTaps& taps, float* out, size_t outStride,
                              float* lanes) {
    layLanes(base, S, S, count, lanes);
    resampleLanes(lanes, taps, count, out, outStride);
}

__attribute__((target("avx2"), flatten)) void resampleLinesAvx2(const float* base, int S, int count,
                                                                const AxisTaps& taps, float* out, size_t outStride,
                                                                float* lanes) {
    resampleLinesBody(base, S, count, taps, out, outStride, lanes);
}
__attribute__((flatten)) void resampleLinesPlain(const float* base, int S, int count, const AxisTaps& taps, float* out,
                                                 size_t outStride, float* lanes) {
    resampleLinesBody(base, S, count, taps, out, outStride, lanes);
}

void resampleLines(VectorTarget target, const float* base, int S, int count, const AxisTaps& taps, float* out,
                   size_t outStride, float* lanes) {
    (usesAvx2(target) ? resampleLinesAvx2 : resampleLinesPlain)(base, S, count, taps, out, outStride, lanes);
}

// Rows [y0, y0 + count) of plane k of the first octave's image for the
// taps, from plane k of the input, with both passes on the same rows: the
// pass along the rows adds whole input rows (count rows of stride floats
// into `rows`), then those rows are laid as lanes and resampled along the
// columns. The result goes to out + d*outStride for column d.
inline void resampleRowGroupBody(const RowPlanes& src, int k, const AxisTaps& rowTaps, const AxisTaps& colTaps, int y0,
                                 int count, float* rows, float* lanes, float* out, size_t outStride) {
    for (int b = 0; b < count; ++b) {
        const int d = y0 + b;
        float* row = rows + b * src.stride;
        for (size_t x = 0; x < src.stride; x += kLanes) {
            for (int l = 0; l < kLanes; ++l) {
                row[x + l] = 0;
            }
        }
        for (size_t t = rowTaps.begin[d]; t < rowTaps.begin[d + 1]; ++t) {
            const float w = rowTaps.weight[t];
            const float* in = src.row(k, rowTaps.source[t]);
            for (size_t x = 0; x < src.stride; x += kLanes) {
                for (int l = 0; l < kLanes; ++l) {
                    row[x + l] += w * in[x + l];
                }
            }
        }
    }
    layLanes(rows, src.stride, src.cols, count, lanes);
    resampleLanes(lanes, colTaps, count, out, outStride);
}

__attribute__((target("avx2"), flatten)) void resampleRowGroupAvx2(const RowPlanes& src, int k, const AxisTaps& rowTaps,
                                                                   const AxisTaps& colTaps, int y0, int count,
                                                                   float* rows, float* lanes, float* out,
                                                                   size_t outStride) {
    resampleRowGroupBody(src, k, rowTaps, colTaps, y0, count, rows, lanes, out, outStride);
}
__attribute__((flatten)) void resampleRowGroupPlain(const RowPlanes& src, int k, const AxisTaps& rowTaps,
                                                    const AxisTaps& colTaps, int y0, int count, float* rows,
                                                    float* lanes, float* out, size_t outStride) {
    resampleRowGroupBody(src, k, rowTaps, colTaps, y0, count, rows, lanes, out, outStride);
}

void resampleRowGroup(VectorTarget target, const RowPlanes& src, int k, const AxisTaps& rowTaps,
                      const AxisTaps& colTaps, int y0, int count, float* rows, float* lanes, float* out,
                      size_t outStride) {
    (usesAvx2(target) ? resampleRowGroupAvx2 : resampleRowGroupPlain)(src, k, rowTaps, colTaps, y0, count, rows, lanes, out,
                                                               outStride);
}

// ---------------------------------------------------------------------------
// Gradients and histograms
// ---------------------------------------------------------------------------

// The pixel rows or columns of a cell grid: the cell before each pixel and
// the shares, in double, of that cell (1 - f) and of the next (f).
struct GridAxis {
    std::vector<int> cell;
    std::vector<double> before;
    std::vector<double> after;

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
    int cs;
    int b0;  // cell rows
    int b1;  // cell columns
    int visibleRows;
    int visibleCols;
    GridAxis rows;
    GridAxis cols;
    // Pixel rows 1 .. firstInside - 1 lie above the centres of the first
    // cell row and add to the cells below them only; rows lastInside ..
    // visibleRows - 2 lie below the centres of the last and add to the cells
    // above them only.
    int firstInside;
    int lastInside;
    float* hist;    // 18 planes of b0 x b1 cells, column-major, zeroed
    float* energy;  // b0 x b1

    // requires: memory holds floatsFor(g) floats.
    Grid(const LevelGeometry& g, float* memory)
        : cs(g.cellSize), b0(g.rows + 2), b1(g.cols + 2), visibleRows(b0 * cs), visibleCols(b1 * cs),
          rows(visibleRows, cs), cols(visibleCols, cs), firstInside(1), lastInside(visibleRows - 1), hist(memory),
          energy(memory + cells() * kBins) {
        while (firstInside < visibleRows - 1 && rows.cell[firstInside] < 0) {
            ++firstInside;
        }
        while (lastInside > firstInside && rows.cell[lastInside - 1] + 1 >= b0) {
            --lastInside;
        }
        std::fill(hist, hist + cells() * kBins, 0.0f);
    }

    // ensures: the floats of the histogram and the energies of a level.
    static size_t floatsFor(const LevelGeometry& g) { return (kBins + 1) * (g.rows + size_t(2)) * (g.cols + 2); }

    size_t cells() const { return static_cast<size_t>(b0) * b1; }

    // ensures: the pixel columns that add to cells [c0, c1), those whose
    //          cell before lies in [c0 - 1, c1 - 1], as [first, last).
    std::pair<int, int> pixelColumns(int c0, int c1) const {
        const auto from = cols.cell.begin() + 1;
        const auto to = cols.cell.begin() + std::max(visibleCols - 1, 1);
        const int first = static_cast<int>(std::lower_bound(from, to, c0 - 1) - cols.cell.begin());
        const int last = static_cast<int>(std::upper_bound(from, to, c1 - 1) - cols.cell.begin());
        return {first, std::max(first, last)};
    }
};

static_assert(kOrientations == 9 && kCos[8] == -kCos[1] && kCos[7] == -kCos[2] && kCos[6] == -kCos[3] &&
                  kCos[5] == -kCos[4] && kSin[8] == kSin[1] && kSin[7] == kSin[2] && kSin[6] == kSin[3] &&
                  kSin[5] == kSin[4],
              "direction 9 - j mirrors direction j");

// strongestGradient, orientationBin and the magnitude of kPixelLanes pixels
// down a column, lane by lane with the same operations in the same order.
// Inlined into the vector clones of its caller, which vectorise the lanes.
__attribute__((always_inline)) inline void gradientLanes(const float* centre, size_t plane, int H, int* __restrict bin,
                                                         double* __restrict magnitude) {
    // The first channel's gradient, then each later channel's where it is
    // strictly stronger.
    double dx[kPixelLanes];
    double dy[kPixelLanes];
    float magnitude2[kPixelLanes];
    for (int l = 0; l < kPixelLanes; ++l) {
        dy[l] = static_cast<double>(centre[l + 1]) - centre[l - 1];
        dx[l] = static_cast<double>(centre[l + H]) - centre[l - H];
        magnitude2[l] = static_cast<float>(dx[l] * dx[l] + dy[l] * dy[l]);
    }
    for (int k = 1; k < 3; ++k) {
        const float* p = centre + k * plane;
        for (int l = 0; l < kPixelLanes; ++l) {
            const double gy = static_cast<double>(p[l + 1]) - p[l - 1];
            const double gx = static_cast<double>(p[l + H]) - p[l - H];
            const float m2 = static_cast<float>(gx * gx + gy * gy);
            const bool stronger = m2 > magnitude2[l];
            dx[l] = stronger ? gx : dx[l];
            dy[l] = stronger ? gy : dy[l];
            magnitude2[l] = stronger ? m2 : magnitude2[l];
        }
    }
    // Direction 9 - j mirrors direction j: its products are the negated
    // and the same ones, exactly.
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
    float best[kPixelLanes];
    int found[kPixelLanes];
    for (int l = 0; l < kPixelLanes; ++l) {
        best[l] = 0;
        found[l] = 0;
    }
    // The directions are tested in the order 0 to 8, which decides ties;
    // written out, each test has its direction as a constant.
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
inline void gradientColumnBody(const Planes& image, int x, int rowEnd, int* bin, double* magnitude) {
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

__attribute__((target("avx2"), flatten)) void gradientColumnAvx2(const Planes& image, int x, int rowEnd, int* bin,
                                                                 double* magnitude) {
    gradientColumnBody(image, x, rowEnd, bin, magnitude);
}
__attribute__((flatten)) void gradientColumnPlain(const Planes& image, int x, int rowEnd, int* bin, double* magnitude) {
    gradientColumnBody(image, x, rowEnd, bin, magnitude);
}

void gradientColumn(VectorTarget target, const Planes& image, int x, int rowEnd, int* bin, double* magnitude) {
    (usesAvx2(target) ? gradientColumnAvx2 : gradientColumnPlain)(image, x, rowEnd, bin, magnitude);
}

// Adds rows [y0, y1) of one pixel column to the cells of the cell rows
// before and after them (those that Top and Bottom say exist) in the cell
// columns before and after it (those that Left and Right say the stripe
// owns). A pixel adds to four different cells, so the order of its own
// additions does not matter; each cell receives the pixels in row order.
// The amounts of kPixelLanes rows are computed side by side first.
// Inlined into the vector clones of scatterColumn.
template <bool Left, bool Right, bool Top, bool Bottom>
__attribute__((always_inline)) inline void scatterRows(const int* bin, const double* magnitude, Grid& g, int y0, int y1,
                                                       ptrdiff_t left, double ax, double bx) {
    const size_t cells = g.cells();
    float* hist = g.hist;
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
__attribute__((always_inline)) inline void scatterOwnedColumns(const int* bin, const double* magnitude, Grid& g,
                                                               int x) {
    const ptrdiff_t left = static_cast<ptrdiff_t>(g.cols.cell[x]) * g.b0;
    const double ax = g.cols.before[x];
    const double bx = g.cols.after[x];
    scatterRows<Left, Right, false, true>(bin, magnitude, g, 1, g.firstInside, left, ax, bx);
    scatterRows<Left, Right, true, true>(bin, magnitude, g, g.firstInside, g.lastInside, left, ax, bx);
    scatterRows<Left, Right, true, false>(bin, magnitude, g, g.lastInside, g.visibleRows - 1, left, ax, bx);
}

// Adds pixel column x, whose gradients are given by pixel row, to the cells
// of cell column cell(x) (when ownLeft) and cell(x) + 1 (when ownRight).
inline void scatterColumnBody(const int* bin, const double* magnitude, Grid& g, int x, bool ownLeft, bool ownRight) {
    if (ownLeft && ownRight) {
        scatterOwnedColumns<true, true>(bin, magnitude, g, x);
    } else if (ownLeft) {
        scatterOwnedColumns<true, false>(bin, magnitude, g, x);
    } else if (ownRight) {
        scatterOwnedColumns<false, true>(bin, magnitude, g, x);
    }
}

__attribute__((target("avx2"), flatten)) void scatterColumnAvx2(const int* bin, const double* magnitude, Grid& g, int x,
                                                                bool ownLeft, bool ownRight) {
    scatterColumnBody(bin, magnitude, g, x, ownLeft, ownRight);
}
__attribute__((flatten)) void scatterColumnPlain(const int* bin, const double* magnitude, Grid& g, int x, bool ownLeft,
                                                 bool ownRight) {
    scatterColumnBody(bin, magnitude, g, x, ownLeft, ownRight);
}

void scatterColumn(VectorTarget target, const int* bin, const double* magnitude, Grid& g, int x, bool ownLeft,
                   bool ownRight) {
    (usesAvx2(target) ? scatterColumnAvx2 : scatterColumnPlain)(bin, magnitude, g, x, ownLeft, ownRight);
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
void histogramStripe(VectorTarget target, const Planes& image, const std::vector<Grid*>& grids, const Stripe& stripe) {
    int xFirst = image.cols;
    int xLast = 0;
    int rowEnd = 1;
    std::vector<std::pair<int, int>> ranges(grids.size());
    for (size_t q = 0; q < grids.size(); ++q) {
        const Grid& g = *grids[q];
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
            gradientColumn(target, image, xs, std::min(rowEnd, lastRow + 1), bin.data(), magnitude.data());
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
            scatterColumn(target, bin.data(), magnitude.data(), g, x, ownLeft, ownRight);
        }
    }
    for (size_t q = 0; q < grids.size(); ++q) {
        Grid& g = *grids[q];
        const size_t end = static_cast<size_t>(stripe.last[q]) * g.b0;
        for (size_t c = static_cast<size_t>(stripe.first[q]) * g.b0; c < end; ++c) {
            g.energy[c] = cellEnergy(g.hist + c, g.cells());
        }
    }
}

// ---------------------------------------------------------------------------
// Features
// ---------------------------------------------------------------------------

// cellFeatures of kPixelLanes cells down a column, lane by lane with the
// same operations in the same order; n[k] points at the lanes' k-th
// normalisers. The four normalisations are written out, so that the lanes
// are the innermost loop.
// Inlined into the vector clones of its caller, which vectorise the lanes.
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

// Planes 0-30 of the cells of cell column cx (rows 1 .. b0 - 2), given the
// normalisers of the blocks of cell columns (cx - 1, cx) and (cx, cx + 1) by
// the block's upper cell row, each of which serves two cells.
inline void cellFeatureColumnBody(const Grid& g, int cx, const float* leftBlocks, const float* rightBlocks, double* out,
                                  size_t stride) {
    const int count = g.b0 - 2;
    const size_t cells = g.cells();
    const float* bins = g.hist + static_cast<size_t>(cx) * g.b0 + 1;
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

__attribute__((target("avx2"), flatten)) void cellFeatureColumnAvx2(const Grid& g, int cx, const float* leftBlocks,
                                                                    const float* rightBlocks, double* out,
                                                                    size_t stride) {
    cellFeatureColumnBody(g, cx, leftBlocks, rightBlocks, out, stride);
}
__attribute__((flatten)) void cellFeatureColumnPlain(const Grid& g, int cx, const float* leftBlocks,
                                                     const float* rightBlocks, double* out, size_t stride) {
    cellFeatureColumnBody(g, cx, leftBlocks, rightBlocks, out, stride);
}

void cellFeatureColumn(VectorTarget target, const Grid& g, int cx, const float* leftBlocks, const float* rightBlocks,
                       double* out, size_t stride) {
    (usesAvx2(target) ? cellFeatureColumnAvx2 : cellFeatureColumnPlain)(g, cx, leftBlocks, rightBlocks, out, stride);
}

// ensures: blocks[r] = the normaliser of the 2 x 2 cells at cell columns
//          (c, c + 1) and cell rows (r, r + 1), for r in 0 .. b0 - 2.
void blockNormalisers(const Grid& g, int c, std::vector<float>& blocks) {
    const float* energy = g.energy + static_cast<size_t>(c) * g.b0;
    blocks.resize(static_cast<size_t>(g.b0) - 1);
    for (int r = 0; r + 1 < g.b0; ++r) {
        blocks[r] = blockNormaliser(energy + r, g.b0);
    }
}

// Column X of a map outside the cells at rows [top, top + cells), which the
// features fill: zero in every plane but the boundary one, which holds
// `boundary` there, and 0 at the cells.
void fillBorder(FeatureMap& map, int X, int top, int cells, double boundary) {
    for (int p = 0; p < kFeaturePlanes; ++p) {
        double* column = map.plane(p) + static_cast<size_t>(X) * map.rows;
        const double outside = p == kBoundaryPlane ? boundary : 0.0;
        std::fill(column, column + top, outside);
        std::fill(column + top + cells, column + map.rows, outside);
    }
    double* boundaryColumn = map.plane(kBoundaryPlane) + static_cast<size_t>(X) * map.rows;
    std::fill(boundaryColumn + top, boundaryColumn + top + cells, 0.0);
}

// Map columns [X0, X1) of a level, whose cells (when it has a grid) start at
// map row border.rows and map column border.cols.
void featureColumns(VectorTarget target, const Grid* grid, const LevelBorder& border, FeatureMap& map, int X0,
                    int X1) {
    const double boundary = border.marked ? 1.0 : 0.0;
    const int cellCols = grid ? grid->b1 - 2 : 0;
    const int cellRows = grid ? grid->b0 - 2 : 0;
    std::vector<float> leftBlocks;
    std::vector<float> rightBlocks;
    int rightColumn = -1;  // the cell column whose blocks rightBlocks holds
    for (int X = X0; X < X1; ++X) {
        const int x = X - border.cols;
        if (x < 0 || x >= cellCols) {
            fillBorder(map, X, 0, 0, boundary);
            continue;
        }
        // Output cell column x is histogram column cx = x + 1; the blocks to
        // the right of one column are those to the left of the next.
        const int cx = x + 1;
        if (rightColumn == cx - 1) {
            std::swap(leftBlocks, rightBlocks);
        } else {
            blockNormalisers(*grid, cx - 1, leftBlocks);
        }
        blockNormalisers(*grid, cx, rightBlocks);
        rightColumn = cx;
        fillBorder(map, X, border.rows, cellRows, boundary);
        cellFeatureColumn(target, *grid, cx, leftBlocks.data(), rightBlocks.data(),
                          map.plane(0) + static_cast<size_t>(X) * map.rows + border.rows, map.planeSize());
    }
}

// ---------------------------------------------------------------------------
// The schedule
// ---------------------------------------------------------------------------

// Pages touched by one task: new memory is mapped by whichever thread first
// writes a page, and threads that write the same fresh pages at once (as the
// tasks of one resampling pass do, each writing a few columns of every row)
// queue in the kernel for each of them.
constexpr size_t kTouchBytes = size_t(2) << 20;
constexpr size_t kPageBytes = 4096;

void touchPages(unsigned char* begin, unsigned char* end) {
    for (unsigned char* page = begin; page < end; page += kPageBytes) {
        *page = 0;
    }
}

// Asks the kernel to map the whole 2 MiB stretches of a region with huge
// pages: one fault and one TLB entry for each instead of 512. The advice is
// only advice; where it is refused the pages come as usual.
void adviseHugePages(void* data, size_t bytes) {
    constexpr uintptr_t kHuge = uintptr_t(2) << 20;
    const uintptr_t begin = (reinterpret_cast<uintptr_t>(data) + kHuge - 1) & ~(kHuge - 1);
    const uintptr_t end = (reinterpret_cast<uintptr_t>(data) + bytes) & ~(kHuge - 1);
    if (end > begin) {
        madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
    }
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

// Splits count lines into tasks of whole groups of kLanes lines, a line
// costing lineCost; task(first, last) resamples lines [first, last).
template <typename Task>
void addLineTasks(Phase& phase, int count, double lineCost, const Task& task) {
    const int groups = (count + kLanes - 1) / kLanes;
    const int groupsPerTask = std::max(1, groups / piecesFor(groups, kLanes * lineCost));
    for (int g = 0; g < groups; g += groupsPerTask) {
        const int first = g * kLanes;
        const int last = std::min(count, (g + groupsPerTask) * kLanes);
        phase.add((last - first) * lineCost, [task, first, last] { task(first, last); });
    }
}

class FastBuilder {
public:
    FastBuilder(const ImageView& image, const std::vector<LevelGeometry>& geometry, int levelsPerOctave,
                const LevelBorder& border, std::vector<FeatureMap>& maps, const std::vector<bool>& freshMaps,
                const PyramidOptions& options, PyramidWorkspace& workspace)
        : image_(image), geometry_(geometry), border_(border), maps_(maps), freshMaps_(freshMaps), options_(options),
          workspace_(workspace), grids_(geometry.size()), chains_(static_cast<size_t>(levelsPerOctave)) {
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
        }
        input_.rows = image.rows;
        input_.cols = image.cols;
        input_.stride = (static_cast<size_t>(image.cols) + kLanes - 1) / kLanes * kLanes;
        scheduleChains();
        planMemory();
    }

    // The floats of the arena, as laid out for the construction.
    size_t arenaFloats() const { return arenaFloats_; }

    // A chain that starts in phase s resizes its first image in phase s
    // (both passes at once) and every later one in phases s + 2w - 1 and
    // s + 2w; it takes the histograms of wave w in phase s + 2w + 1, beside
    // the next wave's first pass (which reads the same image), and writes
    // its features in phase s + 2w + 2, beside the next wave's second pass.
    // Each phase also prepares what the next one needs: taps and histograms.
    void run() {
        if (image_.channels != 3) {
            // Every scale of the first octave refuses the image once.
            for (size_t i = 0; i < chains_.size(); ++i) {
                options_.problems(Problem::kImageNotColour);
            }
        }
        bool freshArena = false;
        arena_ = workspace_.arena(arenaFloats_, &freshArena);
        Phase phase;
        addTouches(phase, freshArena);
        if (inputUntil_ >= 0) {
            input_.values = arena_ + inputOffset_;
            addConversion(phase);
        }
        for (Chain& chain : chains_) {
            addTaps(phase, chain, 0);
        }
        phase.run(options_.parallelism);
        for (int q = 0; q < phaseCount_; ++q) {
            for (Chain& chain : chains_) {
                const int local = q - chain.start;
                if (local == 0) {
                    addFirstResizing(phase, chain);
                    addGrids(phase, chain, 0);
                    addTaps(phase, chain, 1);
                } else if (local > 0 && local % 2 == 1) {
                    const int w = local / 2;
                    addHistograms(phase, chain, w);
                    addPassAlongRows(phase, chain, w + 1);
                } else if (local > 0) {
                    const int w = local / 2;
                    addPassAlongColumns(phase, chain, w);
                    addGrids(phase, chain, w);
                    addTaps(phase, chain, w + 1);
                    addFeatures(phase, chain, w - 1);
                }
            }
            phase.run(options_.parallelism);
            for (Chain& chain : chains_) {
                const int local = q - chain.start;
                if (local >= 0 && local % 2 == 1) {
                    releaseImage(chain, local / 2);
                } else if (local >= 0) {
                    releaseRowPass(chain, local / 2);
                    releaseGrids(chain, local / 2 - 1);
                }
            }
        }
    }

private:
    struct Wave {
        int rows = 0;
        int cols = 0;
        std::vector<int> levels;
        bool needed = false;
        const Wave* previous = nullptr;  // the wave whose image is halved; none for the first
        std::unique_ptr<AxisTaps> rowTaps;
        std::unique_ptr<AxisTaps> colTaps;
        size_t rowPassOffset = 0;  // in the arena
        size_t imageOffset = 0;
        float* rowPass = nullptr;  // 3 planes of rows x source columns, row-major
        Planes image;
    };
    struct Chain {
        std::vector<Wave> waves;
        int start = 0;  // the phase of its first resizing
    };

    // An array of the arena: its floats, the phases (of its chain, or of
    // the construction once placed) from which and up to which it is alive,
    // and where its offset goes.
    struct Block {
        size_t floats;
        int from;
        int to;
        size_t* offset;
    };

    bool hasCells(int l) const { return geometry_[l].rows > 0 && geometry_[l].cols > 0; }

    // Wave w of the chain when its image is needed, else none.
    Wave* neededWave(Chain& chain, int w) {
        return w >= 0 && static_cast<size_t>(w) < chain.waves.size() && chain.waves[w].needed ? &chain.waves[w]
                                                                                              : nullptr;
    }

    // The image a later wave is halved from; the size of the image a wave is
    // resized from, which outlives it.
    const Planes& sourceOf(const Wave& wave) const { return wave.previous->image; }
    int sourceRows(const Wave& wave) const { return wave.previous ? wave.previous->rows : image_.rows; }
    int sourceCols(const Wave& wave) const { return wave.previous ? wave.previous->cols : image_.cols; }

    int phasesOf(const Chain& chain) const { return 2 * static_cast<int>(chain.waves.size()) + 1; }

    // The arrays of a chain with their lifetimes from its start: the first
    // image lives in phases 0-1 and its histograms in 0-2; for a later wave
    // w the first pass lives in 2w - 1 to 2w, the image in 2w to 2w + 1 and
    // the histograms in 2w to 2w + 2.
    std::vector<Block> blocksOf(Chain& chain) {
        std::vector<Block> blocks;
        for (int w = 0; w < static_cast<int>(chain.waves.size()); ++w) {
            Wave* wave = neededWave(chain, w);
            if (!wave) {
                continue;
            }
            if (w > 0) {
                blocks.push_back(
                    Block{planesFloats(wave->rows, sourceCols(*wave)), 2 * w - 1, 2 * w, &wave->rowPassOffset});
            }
            blocks.push_back(Block{planesFloats(wave->rows, wave->cols), 2 * w, 2 * w + 1, &wave->imageOffset});
            for (int l : wave->levels) {
                if (hasCells(l)) {
                    blocks.push_back(Block{Grid::floatsFor(geometry_[l]), 2 * w, 2 * w + 2, &gridOffsets_[l]});
                }
            }
        }
        return blocks;
    }

    // ensures: the floats of the input image, when it is read.
    size_t inputFloats() const { return 3 * static_cast<size_t>(input_.rows) * input_.stride; }

    // Starts the chains, longest first, each in the first phase from the
    // previous chain's start on where the working arrays of every chain
    // then running, with the input image until the last start, stay within
    // options.workingBytes; a chain that needs more on its own starts when
    // no other chain runs.
    void scheduleChains() {
        const double budget = static_cast<double>(options_.workingBytes) / sizeof(float);
        std::vector<double> load;
        int earliest = 0;
        for (Chain& chain : chains_) {
            const int span = phasesOf(chain);
            std::vector<double> own(static_cast<size_t>(span), 0.0);
            for (const Block& b : blocksOf(chain)) {
                for (int l = b.from; l <= b.to; ++l) {
                    own[l] += static_cast<double>(b.floats);
                }
            }
            const bool usesInput = neededWave(chain, 0) != nullptr;
            for (int s = earliest;; ++s) {
                load.resize(std::max(load.size(), static_cast<size_t>(s + span)), 0.0);
                const double input = usesInput && inputUntil_ < s ? static_cast<double>(inputFloats()) : 0.0;
                bool fits = true;
                bool alone = true;
                for (int l = 0; l < span; ++l) {
                    fits = fits && load[s + l] + own[l] + (l == 0 ? input : 0.0) <= budget;
                    alone = alone && load[s + l] == 0;
                }
                if (fits || alone) {
                    chain.start = s;
                    break;
                }
            }
            for (int l = 0; l < span; ++l) {
                load[chain.start + l] += own[l];
            }
            if (usesInput) {
                for (int q = std::max(inputUntil_ + 1, 0); q <= chain.start; ++q) {
                    load[q] += static_cast<double>(inputFloats());
                }
                inputUntil_ = std::max(inputUntil_, chain.start);
            }
            earliest = chain.start;
            phaseCount_ = std::max(phaseCount_, chain.start + span);
        }
    }

    // Lays every array of the arena out at the lowest offset where it meets
    // no array alive in any of its phases, largest first, each on a cache
    // line of its own.
    void planMemory() {
        std::vector<Block> blocks;
        if (inputUntil_ >= 0) {
            blocks.push_back(Block{inputFloats(), -1, inputUntil_, &inputOffset_});
        }
        for (Chain& chain : chains_) {
            for (Block b : blocksOf(chain)) {
                b.from += chain.start;
                b.to += chain.start;
                blocks.push_back(b);
            }
        }
        const size_t line = kCacheLine / sizeof(float);
        for (Block& b : blocks) {
            b.floats = (b.floats + line - 1) / line * line;
        }
        std::stable_sort(blocks.begin(), blocks.end(),
                         [](const Block& a, const Block& b) { return a.floats > b.floats; });
        std::vector<const Block*> placed;
        for (Block& b : blocks) {
            std::vector<std::pair<size_t, size_t>> taken;
            for (const Block* p : placed) {
                if (p->from <= b.to && b.from <= p->to) {
                    taken.emplace_back(*p->offset, *p->offset + p->floats);
                }
            }
            std::sort(taken.begin(), taken.end());
            size_t offset = 0;
            for (const auto& [begin, end] : taken) {
                if (begin >= offset + b.floats) {
                    break;
                }
                offset = std::max(offset, end);
            }
            *b.offset = offset;
            arenaFloats_ = std::max(arenaFloats_, offset + b.floats);
            placed.push_back(&b);
        }
    }

    // Maps every page of a new arena and of new maps in the phase before
    // the passes write them, each page by one task. The input's part of the
    // arena is left to the conversion, whose tasks write disjoint rows.
    void addTouches(Phase& phase, bool freshArena) {
        const auto touch = [&phase](void* data, size_t bytes) {
            adviseHugePages(data, bytes);
            unsigned char* begin = static_cast<unsigned char*>(data);
            for (size_t offset = 0; offset < bytes; offset += kTouchBytes) {
                unsigned char* from = begin + offset;
                unsigned char* to = begin + std::min(bytes, offset + kTouchBytes);
                phase.add(static_cast<double>(to - from) / kPageBytes, [from, to] { touchPages(from, to); });
            }
        };
        if (freshArena) {
            const size_t input = inputUntil_ >= 0 ? inputFloats() : 0;
            touch(arena_, inputOffset_ * sizeof(float));
            touch(arena_ + inputOffset_ + input, (arenaFloats_ - inputOffset_ - input) * sizeof(float));
        }
        for (size_t l = 0; l < maps_.size(); ++l) {
            if (freshMaps_[l]) {
                touch(maps_[l].values.data(), maps_[l].bytes());
            }
        }
    }

    void addConversion(Phase& phase) {
        const int pieces = piecesFor(image_.rows, 3.0 * image_.cols);
        for (int k = 0; k < pieces; ++k) {
            const int y0 = static_cast<int>(static_cast<int64_t>(image_.rows) * k / pieces);
            const int y1 = static_cast<int>(static_cast<int64_t>(image_.rows) * (k + 1) / pieces);
            phase.add(3.0 * image_.cols * (y1 - y0),
                      [this, y0, y1] { imageRowsToRowPlanes(image_, y0, y1, input_.stride, input_.values); });
        }
    }

    void addTaps(Phase& phase, Chain& chain, int w) {
        if (Wave* wave = neededWave(chain, w)) {
            const int srcRows = sourceRows(*wave);
            const int srcCols = sourceCols(*wave);
            phase.add(srcRows + srcCols, [wave, srcRows, srcCols] {
                wave->rowTaps = std::make_unique<AxisTaps>(srcRows, wave->rows);
                wave->colTaps = std::make_unique<AxisTaps>(srcCols, wave->cols);
            });
        }
    }

    // The first image of a chain from the input, groups of rows at a time,
    // stored column-major, plane k as plane 2 - k, as writing the image back
    // and reading it again orders them.
    void addFirstResizing(Phase& phase, Chain& chain) {
        Wave* wave = neededWave(chain, 0);
        if (!wave) {
            return;
        }
        wave->image = Planes{wave->rows, wave->cols, arena_ + wave->imageOffset};
        const double rowCost = kTapCost * (input_.stride * wave->rowTaps->tapsPerSample() + input_.cols +
                                           wave->cols * wave->colTaps->tapsPerSample());
        for (int k = 0; k < 3; ++k) {
            addLineTasks(phase, wave->rows, rowCost, [this, wave, k](int y0, int y1) {
                Scratch rows(workspace_, kLanes * input_.stride);
                Scratch lanes(workspace_, static_cast<size_t>(input_.cols) * kLanes);
                for (int y = y0; y < y1; y += kLanes) {
                    resampleRowGroup(options_.target, input_, k, *wave->rowTaps, *wave->colTaps, y, std::min(kLanes, y1 - y),
                                     rows.data(), lanes.data(), wave->image.plane(2 - k) + y, wave->rows);
                }
            });
        }
    }

    // The pass along the rows of a later image: every column of every plane
    // of the image it halves resampled to the wave's rows, stored row-major.
    void addPassAlongRows(Phase& phase, Chain& chain, int w) {
        Wave* wave = neededWave(chain, w);
        if (!wave) {
            return;
        }
        const Planes& src = sourceOf(*wave);
        wave->rowPass = arena_ + wave->rowPassOffset;
        const double lineCost = kTapCost * (src.rows + wave->rows * wave->rowTaps->tapsPerSample());
        for (int k = 0; k < 3; ++k) {
            addLineTasks(phase, src.cols, lineCost, [this, wave, &src, k](int x0, int x1) {
                Scratch lanes(workspace_, static_cast<size_t>(src.rows) * kLanes);
                float* out = wave->rowPass + static_cast<size_t>(k) * wave->rows * src.cols;
                for (int x = x0; x < x1; x += kLanes) {
                    resampleLines(options_.target, src.plane(k) + static_cast<size_t>(x) * src.rows, src.rows, std::min(kLanes, x1 - x),
                                  *wave->rowTaps, out + x, src.cols, lanes.data());
                }
            });
        }
    }

    // The pass along the columns: every row of the first pass resampled to
    // the wave's columns, stored column-major, planes reversed as for the
    // first image.
    void addPassAlongColumns(Phase& phase, Chain& chain, int w) {
        Wave* wave = neededWave(chain, w);
        if (!wave) {
            return;
        }
        const int srcCols = sourceCols(*wave);
        wave->image = Planes{wave->rows, wave->cols, arena_ + wave->imageOffset};
        const double lineCost = kTapCost * (srcCols + wave->cols * wave->colTaps->tapsPerSample());
        for (int k = 0; k < 3; ++k) {
            addLineTasks(phase, wave->rows, lineCost, [this, wave, srcCols, k](int y0, int y1) {
                Scratch lanes(workspace_, static_cast<size_t>(srcCols) * kLanes);
                const float* in = wave->rowPass + static_cast<size_t>(k) * wave->rows * srcCols;
                for (int y = y0; y < y1; y += kLanes) {
                    resampleLines(options_.target, in + static_cast<size_t>(y) * srcCols, srcCols, std::min(kLanes, y1 - y),
                                  *wave->colTaps, wave->image.plane(2 - k) + y, wave->rows, lanes.data());
                }
            });
        }
    }

    void addGrids(Phase& phase, Chain& chain, int w) {
        Wave* wave = neededWave(chain, w);
        if (!wave) {
            return;
        }
        for (int l : wave->levels) {
            if (hasCells(l)) {
                const LevelGeometry& g = geometry_[l];
                phase.add(g.imageRows + g.imageCols,
                          [this, l] { grids_[l] = std::make_unique<Grid>(geometry_[l], arena_ + gridOffsets_[l]); });
            }
        }
    }

    void addHistograms(Phase& phase, Chain& chain, int w) {
        Wave* wave = neededWave(chain, w);
        if (!wave) {
            return;
        }
        std::vector<Grid*> grids;
        int widest = 0;
        int visibleCols = 0;
        int visibleRows = 0;
        for (int l : wave->levels) {
            if (grids_[l]) {
                grids.push_back(grids_[l].get());
                widest = std::max(widest, grids_[l]->cs);
                visibleCols = std::max(visibleCols, grids_[l]->visibleCols);
                visibleRows = std::max(visibleRows, grids_[l]->visibleRows);
            }
        }
        if (grids.empty()) {
            return;
        }
        // Stripe s covers the pixel columns [s, s + 1) * stripePixels and
        // owns, in every grid, the cells that start there.
        const double columnCost = visibleRows * (kGradientCost + kScatterCost * grids.size());
        const int cellsWide = (visibleCols + widest - 1) / widest;
        const int pieces = std::min(piecesFor(visibleCols, columnCost), std::max(1, cellsWide / kStripeCells));
        const int stripePixels = (cellsWide + pieces - 1) / pieces * widest;
        const Planes* image = &wave->image;
        for (int s = 0; s * stripePixels < visibleCols; ++s) {
            const bool lastStripe = (s + 1) * stripePixels >= visibleCols;
            Stripe stripe;
            for (const Grid* g : grids) {
                const int first = std::min(g->b1, (s * stripePixels + g->cs - 1) / g->cs);
                const int last = lastStripe ? g->b1 : std::min(g->b1, ((s + 1) * stripePixels + g->cs - 1) / g->cs);
                stripe.first.push_back(first);
                stripe.last.push_back(last);
            }
            phase.add(stripePixels * columnCost, [target = options_.target, image, grids, stripe] { histogramStripe(target, *image, grids, stripe); });
        }
    }

    // Every level of wave w, whether its image was needed or not: a level
    // without cells is all border.
    void addFeatures(Phase& phase, Chain& chain, int w) {
        if (w < 0 || static_cast<size_t>(w) >= chain.waves.size()) {
            return;
        }
        for (int l : chain.waves[w].levels) {
            FeatureMap& map = maps_[l];
            const Grid* grid = grids_[l].get();
            const double columnCost = grid ? kCellCost * (grid->b0 - 2) : map.rows;
            const int pieces = piecesFor(map.cols, columnCost);
            for (int k = 0; k < pieces; ++k) {
                const int X0 = static_cast<int>(static_cast<int64_t>(map.cols) * k / pieces);
                const int X1 = static_cast<int>(static_cast<int64_t>(map.cols) * (k + 1) / pieces);
                phase.add((X1 - X0) * columnCost,
                          [this, &map, grid, X0, X1] { featureColumns(options_.target, grid, border_, map, X0, X1); });
            }
        }
    }

    void releaseImage(Chain& chain, int w) {
        if (Wave* wave = neededWave(chain, w)) {
            wave->image = Planes{};
        }
    }

    void releaseRowPass(Chain& chain, int w) {
        if (Wave* wave = neededWave(chain, w)) {
            wave->rowPass = nullptr;
            wave->rowTaps.reset();
            wave->colTaps.reset();
        }
    }

    void releaseGrids(Chain& chain, int w) {
        if (Wave* wave = neededWave(chain, w)) {
            for (int l : wave->levels) {
                grids_[l].reset();
            }
        }
    }

    const ImageView& image_;
    const std::vector<LevelGeometry>& geometry_;
    const LevelBorder border_;
    std::vector<FeatureMap>& maps_;
    const std::vector<bool>& freshMaps_;
    const PyramidOptions& options_;
    PyramidWorkspace& workspace_;
    std::vector<std::unique_ptr<Grid>> grids_;
    std::vector<size_t> gridOffsets_ = std::vector<size_t>(geometry_.size());
    std::vector<Chain> chains_;
    int phaseCount_ = 0;
    int inputUntil_ = -1;  // the last phase that reads the input image, -1 when none does
    size_t inputOffset_ = 0;
    size_t arenaFloats_ = 0;
    float* arena_ = nullptr;
    RowPlanes input_;
};

}  // namespace

std::size_t fastWorkingBytes(int rows, int cols, const std::vector<LevelGeometry>& geometry, int levelsPerOctave,
                             std::size_t workingBytes, int tasks) {
    const ImageView shape{nullptr, rows, cols, 3, PixelDepth::U8, 0};
    std::vector<FeatureMap> noMaps;
    const std::vector<bool> noneFresh;
    PyramidOptions options;
    options.workingBytes = workingBytes;
    PyramidWorkspace unused;
    const FastBuilder layout(shape, geometry, levelsPerOctave, LevelBorder(), noMaps, noneFresh, options, unused);
    // A task holds at most two scratch arrays of kLanes lines of the input's
    // (padded) width or of an image's height.
    const size_t stride = (static_cast<size_t>(cols) + kLanes - 1) / kLanes * kLanes;
    const size_t scratch = 2 * static_cast<size_t>(kLanes) * std::max(stride, static_cast<size_t>(rows));
    return (layout.arenaFloats() + static_cast<size_t>(std::max(tasks, 1)) * scratch) * sizeof(float);
}

void fillLevelsFast(const ImageView& image, const std::vector<LevelGeometry>& geometry, int levelsPerOctave,
                    const LevelBorder& border, std::vector<FeatureMap>& maps, const std::vector<bool>& freshMaps,
                    const PyramidOptions& options) {
    checkedTarget(options.target);
    PyramidWorkspace ownWorkspace;
    FastBuilder(image, geometry, levelsPerOctave, border, maps, freshMaps, options,
                options.workspace ? *options.workspace : ownWorkspace)
        .run();
}

}  // namespace drovan
