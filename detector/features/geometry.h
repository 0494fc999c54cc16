// The sizes and scales of a feature pyramid, worked out from the image size
// and the model's cell size and levels per octave without reading a pixel.
//
// Every formula here is the one the construction itself uses (the resizing,
// the cell grid and the level count call these functions), so a pyramid's
// memory can be computed before anything is allocated.
#ifndef DROVAN_FEATURES_GEOMETRY_H
#define DROVAN_FEATURES_GEOMETRY_H

#include <cstdint>
#include <vector>

namespace drovan {

// Planes of every feature cell; the last one marks border cells.
constexpr int kFeaturePlanes = 32;
constexpr int kBoundaryPlane = 31;

struct LevelGeometry {
    int imageRows = 0;  // the resized image the level's cells are taken from
    int imageCols = 0;
    int cellSize = 0;   // pixels per cell side; 0 when a half cell has none
    int rows = 0;       // unpadded map rows (0 when there is none)
    int cols = 0;       // unpadded map columns (0 when there is none)
    float scale = 0;    // one cell spans sbin / scale input pixels
    int chain = 0;      // the first octave's scale whose image it descends from
    int halvings = 0;   // how often that image was halved to reach this level

    // ensures: the number of unpadded cells, without overflow.
    std::int64_t cells() const { return static_cast<std::int64_t>(rows) * cols; }
    // ensures: rows and columns of the map padded by pady + 1 cells at the
    //          top and bottom and padx + 1 left and right, without overflow.
    std::int64_t paddedRows(int pady) const { return rows + 2 * (static_cast<std::int64_t>(pady) + 1); }
    std::int64_t paddedCols(int padx) const { return cols + 2 * (static_cast<std::int64_t>(padx) + 1); }
    // ensures: bytes of the padded map's values (32 doubles per cell).
    // throws: std::length_error when they exceed the int64 range.
    std::int64_t paddedBytes(int padx, int pady) const;
};

// requires: imageRows, imageCols, sbin, levelsPerOctave >= 1.
// ensures: one entry per pyramid level, in level order, exactly as the
//          construction of a three-channel image of that size makes them.
// throws: std::invalid_argument when a requirement does not hold;
//         std::length_error when the level count leaves the int range.
std::vector<LevelGeometry> pyramidGeometry(int imageRows, int imageCols, int sbin, int levelsPerOctave);

// The formulas shared by the geometry and the construction.

// How many levels a pyramid has and how its scales step.
struct PyramidShape {
    int levelsPerOctave = 0;  // I
    float step = 0;           // sc = 2^(1 / I)
    int sbinLevels = 0;       // levels of sbin cells before the shorter side
                              // falls below five cells (may be 0 or less)
    int numlevels = 0;        // max(2 I, I + sbinLevels)
};

// requires and throws: as pyramidGeometry.
PyramidShape pyramidShape(int imageRows, int imageCols, int sbin, int levelsPerOctave);

// ensures: length * factor rounded to the nearest integer, halves up; the
//          floor and ceiling from the single-precision product, the fraction
//          judged on the exact one. 0 when the factor is not positive or the
//          length would leave the int range.
int scaledLength(int length, float factor);

// ensures: the pixels of a cell side for a cell-size argument: truncated
//          toward zero, 0 below 1, and capped at the int range.
int cellPixels(float cellSize);

// requires: cellSize >= 1.
// ensures: length / cellSize rounded to the nearest integer, halves up; the
//          floor and ceiling from the float quotient, the fraction judged on
//          the double one.
int cellCount(int length, int cellSize);

// ensures: 2^(1 / levelsPerOctave): the exponent in float, the power in
//          double, the result rounded to float.
float octaveStep(int levelsPerOctave);

// ensures: base^exponent by repeated squaring, every product rounded to
//          float, so that the scales do not depend on how pow rounds.
float floatPower(float base, int exponent);

}  // namespace drovan

#endif
