#include "reference/hog.h"

#include "features/geometry.h"
#include "features/hog_cells.h"
#include "features/resample.h"

#include <algorithm>

namespace drovan {

namespace {

using namespace hog;

struct CellGrid {
    int cs;  // cell size in pixels
    int b0;  // cell rows
    int b1;  // cell columns
};

// Spreads every visible pixel's gradient magnitude over the four nearest
// cells of its orientation plane (cells column-major within a plane).
void accumulateHistogram(const float* planes, int H, int W, const CellGrid& g, float* hist) {
    const size_t cells = static_cast<size_t>(g.b0) * g.b1;
    const size_t plane = static_cast<size_t>(H) * W;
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
            const Gradient grad = strongestGradient(planes + static_cast<size_t>(xs) * H + ys, plane, H);
            const int bin = orientationBin(grad.dx, grad.dy);
            const int cy = rows[y].cell;
            const float fy = rows[y].weight;
            const double m = std::sqrt(static_cast<double>(grad.magnitude2));
            float* binPlane = hist + bin * cells;
            const bool left = cx >= 0;
            const bool right = cx + 1 < g.b1;
            const bool top = cy >= 0;
            const bool bottom = cy + 1 < g.b0;
            if (left && top) {
                addTo(binPlane[static_cast<size_t>(cx) * g.b0 + cy], (1.0 - fy) * (1.0 - fx) * m);
            }
            if (right && top) {
                addTo(binPlane[static_cast<size_t>(cx + 1) * g.b0 + cy], (1.0 - fy) * fx * m);
            }
            if (left && bottom) {
                addTo(binPlane[static_cast<size_t>(cx) * g.b0 + cy + 1], (1.0 - fx) * fy * m);
            }
            if (right && bottom) {
                addTo(binPlane[static_cast<size_t>(cx + 1) * g.b0 + cy + 1], static_cast<double>(fy) * fx * m);
            }
        }
    }
}

// The 32 planes of every output cell from the histogram cell one row and
// one column further in.
void normaliseCells(const float* hist, const float* energy, const CellGrid& g, FeatureMap& out) {
    const size_t cells = static_cast<size_t>(g.b0) * g.b1;
    const size_t stride = out.planeSize();
    for (int x = 0; x < out.cols; ++x) {
        for (int y = 0; y < out.rows; ++y) {
            const int cx = x + 1;
            const int cy = y + 1;
            const float* e = energy + static_cast<size_t>(cx) * g.b0 + cy;
            const float n[4] = {blockNormaliser(e, g.b0), blockNormaliser(e - 1, g.b0),
                                blockNormaliser(e - g.b0, g.b0), blockNormaliser(e - g.b0 - 1, g.b0)};
            double* cell = &out.at(y, x, 0);
            cellFeatures(hist + static_cast<size_t>(cx) * g.b0 + cy, cells, n, cell, stride);
            cell[kBoundaryPlane * stride] = 0;
        }
    }
}

}  // namespace

FeatureMap computeFeatures(const ImageView& image, float cellSize, const ProblemReport& problems) {
    if (image.channels != 3) {
        problems(Problem::kImageNotColour);
        return FeatureMap(0, 0, kFeaturePlanes);
    }
    CellGrid g;
    g.cs = cellPixels(cellSize);
    if (g.cs < 1) {
        return FeatureMap(0, 0, kFeaturePlanes);
    }
    g.b0 = cellCount(image.rows, g.cs);
    g.b1 = cellCount(image.cols, g.cs);
    FeatureMap map(std::max(g.b0 - 2, 0), std::max(g.b1 - 2, 0), kFeaturePlanes);
    if (map.rows == 0 || map.cols == 0) {
        // No cell to compute. Skipping the histogram also keeps the gradient
        // stencil off images under three pixels on a side, which are exactly
        // the ones that give no row or no column of cells.
        return map;
    }
    const size_t cells = static_cast<size_t>(g.b0) * g.b1;
    const AlignedArray<float> planes = imageToPlanar(image);
    std::vector<float> hist(cells * kBins, 0.0f);
    accumulateHistogram(planes.data(), image.rows, image.cols, g, hist.data());
    std::vector<float> energy(cells);
    for (size_t c = 0; c < cells; ++c) {
        energy[c] = cellEnergy(hist.data() + c, cells);
    }
    normaliseCells(hist.data(), energy.data(), g, map);
    return map;
}

}  // namespace drovan
