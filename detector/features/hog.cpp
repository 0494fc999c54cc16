#include "features/hog.h"

#include "features/resample.h"
#include "numeric/arrays.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <vector>

// Precision: every formula is evaluated in double and rounded to float only
// where its result is stored: the squared magnitudes, the orientation dot
// products, the cell fractions, every histogram and energy addition, the
// normalisers and every feature value. The pixel differences, the magnitude
// and the running totals of the energy planes stay in double. Filters were
// trained on exactly these numbers, so the casts below mark the rounding
// points and must not move.

namespace {

const int kOrientations = 9;
const int kBins = 18;
const int kPlanes = 32;

// cos and sin of 20 degrees times o, to four decimals.
const float kCos[kOrientations] = {1.0000f, 0.9397f, 0.7660f, 0.5000f, 0.1736f,
                                   -0.1736f, -0.5000f, -0.7660f, -0.9397f};
const float kSin[kOrientations] = {0.0000f, 0.3420f, 0.6428f, 0.8660f, 0.9848f,
                                   0.9848f, 0.8660f, 0.6428f, 0.3420f};

const double kEnergyEpsilon = 0.0001;
const double kClip = 0.2;
const double kAverage = 0.5;
const double kEnergyPlaneFactor = 0.2357;

// Number of cells along a side: length / cellSize to the nearest integer,
// halves up; floor and ceiling from the float quotient, the fraction judged
// on the double one.
int cellCount(int length, int cellSize) {
    const double exact = static_cast<double>(length) / cellSize;
    const float rounded = static_cast<float>(exact);
    const double below = std::floor(rounded);
    return static_cast<int>(exact - below >= 0.5 ? std::ceil(rounded) : below);
}

struct CellGrid {
    int cs;  // cell size in pixels
    int b0;  // cell rows
    int b1;  // cell columns
};

struct Gradient {
    double dx;
    double dy;
    float magnitude2;
};

// The strongest channel's gradient at (y, x) of the planar image; a later
// channel wins only with a strictly greater squared magnitude.
Gradient strongestGradient(const float* planes, int H, int W, int y, int x) {
    const size_t plane = static_cast<size_t>(H) * W;
    const float* centre = planes + static_cast<size_t>(x) * H + y;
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
int orientationBin(double dx, double dy) {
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
std::vector<CellPosition> cellPositions(int count, int cs) {
    std::vector<CellPosition> positions(count);
    for (int i = 1; i < count - 1; ++i) {
        const float p = static_cast<float>((i + 0.5) / cs - 0.5);
        const int cell = static_cast<int>(std::floor(p));
        positions[i] = CellPosition{cell, p - cell};
    }
    return positions;
}

void addTo(float& cell, double amount) {
    cell = static_cast<float>(cell + amount);
}

// Spreads every visible pixel's gradient magnitude over the four nearest
// cells of its orientation plane (cells column-major within a plane).
void accumulateHistogram(const float* planes, int H, int W, const CellGrid& g, float* hist) {
    const size_t cells = static_cast<size_t>(g.b0) * g.b1;
    const int visibleRows = g.b0 * g.cs;
    const int visibleCols = g.b1 * g.cs;
    const std::vector<CellPosition> rows = cellPositions(visibleRows, g.cs);
    const std::vector<CellPosition> cols = cellPositions(visibleCols, g.cs);
    for (int x = 1; x < visibleCols - 1; ++x) {
        const int xs = std::min(x, W - 2);
        const int cx = cols[x].cell;
        const float fx = cols[x].weight;
        for (int y = 1; y < visibleRows - 1; ++y) {
            const int ys = std::min(y, H - 2);
            const Gradient grad = strongestGradient(planes, H, W, ys, xs);
            const int bin = orientationBin(grad.dx, grad.dy);
            const int cy = rows[y].cell;
            const float fy = rows[y].weight;
            const double m = std::sqrt(static_cast<double>(grad.magnitude2));
            float* plane = hist + bin * cells;
            const bool left = cx >= 0;
            const bool right = cx + 1 < g.b1;
            const bool top = cy >= 0;
            const bool bottom = cy + 1 < g.b0;
            if (left && top) {
                addTo(plane[static_cast<size_t>(cx) * g.b0 + cy], (1.0 - fy) * (1.0 - fx) * m);
            }
            if (right && top) {
                addTo(plane[static_cast<size_t>(cx + 1) * g.b0 + cy], (1.0 - fy) * fx * m);
            }
            if (left && bottom) {
                addTo(plane[static_cast<size_t>(cx) * g.b0 + cy + 1], (1.0 - fx) * fy * m);
            }
            if (right && bottom) {
                addTo(plane[static_cast<size_t>(cx + 1) * g.b0 + cy + 1], static_cast<double>(fy) * fx * m);
            }
        }
    }
}

// Energy of every cell: the sum over the 9 directions of the squared sum of
// its two opposite bins.
void cellEnergies(const float* hist, const CellGrid& g, float* energy) {
    const size_t cells = static_cast<size_t>(g.b0) * g.b1;
    for (size_t c = 0; c < cells; ++c) {
        for (int o = 0; o < kOrientations; ++o) {
            const double folded = static_cast<double>(hist[o * cells + c]) + hist[(o + kOrientations) * cells + c];
            addTo(energy[c], folded * folded);
        }
    }
}

// 1 / sqrt of the energy of the 2 x 2 cells whose upper-left cell is
// (cx, cy), summed upper-left, lower-left, upper-right, lower-right.
float blockNormaliser(const float* energy, const CellGrid& g, int cx, int cy) {
    const float* ul = energy + static_cast<size_t>(cx) * g.b0 + cy;
    const double sum = static_cast<double>(ul[0]) + ul[1] + ul[g.b0] + ul[g.b0 + 1] + kEnergyEpsilon;
    return static_cast<float>(1.0 / std::sqrt(sum));
}

double clipped(double value) {
    return value > kClip ? kClip : value;
}

// The 32 planes of every output cell from the histogram cell one row and
// one column further in. Each value is rounded to float and stored straight
// into the zeroed map, cell (y, x) at (y * out1 + x) * 32: the same numbers
// as going through an array of float planes, without the strided copy.
void normaliseCells(const float* hist, const float* energy, const CellGrid& g, int out0, int out1, double* out) {
    const size_t cells = static_cast<size_t>(g.b0) * g.b1;
    for (int x = 0; x < out1; ++x) {
        for (int y = 0; y < out0; ++y) {
            const int cx = x + 1;
            const int cy = y + 1;
            const float n[4] = {blockNormaliser(energy, g, cx, cy), blockNormaliser(energy, g, cx, cy - 1),
                                blockNormaliser(energy, g, cx - 1, cy), blockNormaliser(energy, g, cx - 1, cy - 1)};
            const size_t c = static_cast<size_t>(cx) * g.b0 + cy;
            double* cell = out + (static_cast<size_t>(y) * out1 + x) * kPlanes;
            double t[4] = {0, 0, 0, 0};
            for (int o = 0; o < kBins; ++o) {
                const double h = hist[o * cells + c];
                double sum = 0;
                for (int k = 0; k < 4; ++k) {
                    const double gk = clipped(h * n[k]);
                    sum += gk;
                    t[k] += gk;
                }
                cell[o] = static_cast<float>(kAverage * sum);
            }
            for (int o = 0; o < kOrientations; ++o) {
                const double h = static_cast<double>(hist[o * cells + c]) + hist[(o + kOrientations) * cells + c];
                double sum = 0;
                for (int k = 0; k < 4; ++k) {
                    sum += clipped(h * n[k]);
                }
                cell[kBins + o] = static_cast<float>(kAverage * sum);
            }
            for (int k = 0; k < 4; ++k) {
                cell[kBins + kOrientations + k] = static_cast<float>(kEnergyPlaneFactor * t[k]);
            }
        }
    }
}

// The feature values of a grid with at least one output cell.
void computeCells(const IplImage* image, const CellGrid& g, int out0, int out1, double* out) {
    const int H = image->height;
    const int W = image->width;
    const size_t cells = static_cast<size_t>(g.b0) * g.b1;
    float* planes = imageToPlanar(image);
    float* hist = new float[cells * kBins]();
    float* energy = new float[cells]();
    accumulateHistogram(planes, H, W, g, hist);
    cellEnergies(hist, g, energy);
    normaliseCells(hist, energy, g, out0, out1, out);
    delete[] planes;
    delete[] hist;
    delete[] energy;
}

}  // namespace

CvMatND* computeFeatures(const IplImage* image, float cellSize) {
    if (image->nChannels != 3) {
        std::printf("Invalid input\n");
        return nullptr;
    }
    CellGrid g;
    g.cs = static_cast<int>(cellSize);
    if (g.cs < 1) {
        return nullptr;
    }
    g.b0 = cellCount(image->height, g.cs);
    g.b1 = cellCount(image->width, g.cs);
    const int out0 = std::max(g.b0 - 2, 0);
    const int out1 = std::max(g.b1 - 2, 0);
    if (out0 == 0 && out1 == 0) {
        return nullptr;
    }
    const int32_t sizes[3] = {out0, out1, kPlanes};
    if (out0 == 0 || out1 == 0) {
        // No cell to compute, and nothing to zero: OpenCV refuses to clear a
        // matrix without elements. Skipping the histogram also keeps the
        // gradient stencil off images under three pixels on a side, which
        // are exactly the ones that give no row or no column of cells.
        return cvCreateMatND(3, sizes, CV_64FC1);
    }
    CvMatND* map = nullptr;
    createZeroMatND(3, sizes, CV_64FC1, &map);
    computeCells(image, g, out0, out1, map->data.db);
    return map;
}

float* mapToFloats(const CvMatND* map) {
    int32_t size[3];
    getMatNDSize(map, size);
    const size_t count = static_cast<size_t>(size[0]) * size[1] * size[2];
    float* values = new float[count];
    for (int i = 0; i < size[0]; ++i) {
        for (int j = 0; j < size[1]; ++j) {
            const double* row = reinterpret_cast<const double*>(map->data.ptr + static_cast<size_t>(i) * map->dim[0].step +
                                                                static_cast<size_t>(j) * map->dim[1].step);
            for (int k = 0; k < size[2]; ++k) {
                values[(static_cast<size_t>(k) * size[1] + j) * size[0] + i] = static_cast<float>(row[k]);
            }
        }
    }
    return values;
}

void floatsToMap(CvMatND* map, const float* values) {
    int32_t size[3];
    getMatNDSize(map, size);
    for (int i = 0; i < size[0]; ++i) {
        for (int j = 0; j < size[1]; ++j) {
            double* row = reinterpret_cast<double*>(map->data.ptr + static_cast<size_t>(i) * map->dim[0].step +
                                                    static_cast<size_t>(j) * map->dim[1].step);
            for (int k = 0; k < size[2]; ++k) {
                row[k] = values[(static_cast<size_t>(k) * size[1] + j) * size[0] + i];
            }
        }
    }
}
