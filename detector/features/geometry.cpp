/*
 * Sizes are worked out by pure functions that keep no state. pyramidGeometry first has
 * pyramidShape check the arguments and count the levels, then fills one octave of resized images,
 * used twice with half and full cells, and derives every further octave by halving the one before.
 * Sizes that cannot exist become 0 and pass through as levels without cells, while counts too
 * large to represent throw.
 */
#include "features/geometry.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <stdexcept>

namespace drovan {

namespace {

// Levels of sbin cells: 1 + floor(ln(shorter side / (5 sbin)) / ln(sc)),
// every intermediate rounded to float. A count of 0 or less means no level
// beyond the first octave; a step of exactly 1 (a vast levelsPerOctave)
// would make it unbounded.
int sbinLevelCount(int shorterSide, int sbin, float step, int levelsPerOctave) {
    // For a shorter side of 480, sbin 8 and 10 levels per octave, the quotient is 12 and the ratio
    // about 35.85, which gives 36 levels.
    const float quotient = static_cast<float>(static_cast<double>(shorterSide) / (5.0 * sbin));
    const float logQuotient = static_cast<float>(std::log(static_cast<double>(quotient)));
    const float logStep = static_cast<float>(std::log(static_cast<double>(step)));
    const float ratio = static_cast<float>(static_cast<double>(logQuotient) / logStep);
    const double levels = 1.0 + std::floor(static_cast<double>(ratio));
    // A step of 1 has logarithm 0, so the ratio becomes infinite or NaN. Keeping levelsPerOctave
    // of headroom lets pyramidShape add it to the count without overflow.
    if (std::isnan(levels) || levels > static_cast<double>(INT_MAX - levelsPerOctave)) {
        throw std::length_error("the feature pyramid would have too many levels");
    }
    return levels < 0 ? 0 : static_cast<int>(levels);
}

// Cell rows and columns of a level inside the outer ring that only serves
// as normalisation context.
void setMapSize(LevelGeometry& level) {
    // Leaves rows and cols at 0, and keeps a cell size of 0 from reaching the division in
    // cellCount.
    if (level.cellSize < 1 || level.imageRows < 1 || level.imageCols < 1) {
        return;
    }
    level.rows = std::max(cellCount(level.imageRows, level.cellSize) - 2, 0);
    level.cols = std::max(cellCount(level.imageCols, level.cellSize) - 2, 0);
}

LevelGeometry level(int imageRows, int imageCols, int cellSize, float scale, int chain, int halvings) {
    LevelGeometry g;
    g.imageRows = imageRows;
    g.imageCols = imageCols;
    g.cellSize = cellSize;
    g.scale = scale;
    g.chain = chain;
    g.halvings = halvings;
    setMapSize(g);
    return g;
}

}  // namespace

std::int64_t LevelGeometry::paddedBytes(int padx, int pady) const {
    std::int64_t cells = 0;
    std::int64_t bytes = 0;
    // The builtin reports overflow instead of wrapping, so both products are checked before the
    // result is used.
    if (__builtin_mul_overflow(paddedRows(pady), paddedCols(padx), &cells) ||
        __builtin_mul_overflow(cells, static_cast<std::int64_t>(kFeaturePlanes * sizeof(double)), &bytes)) {
        throw std::length_error("a padded feature map would be too large");
    }
    return bytes;
}

int scaledLength(int length, float factor) {
    const double exact = static_cast<double>(length) * factor;
    // The negated test also turns NaN into 0.
    if (!(exact > 0) || exact >= 2147483647.0) {
        return 0;
    }
    const float rounded = static_cast<float>(exact);
    const double below = std::floor(rounded);
    // 5 * 0.5 is 2.5, whose fraction of exactly 0.5 gives 3. If the float product is already
    // whole, floor and ceiling agree and either branch returns it.
    return static_cast<int>(exact - below >= 0.5 ? std::ceil(rounded) : below);
}

int cellPixels(float cellSize) {
    if (!(cellSize >= 1)) {
        return 0;
    }
    // As a float the limit is 2^31, so every smaller value fits the cast.
    return cellSize >= 2147483647.0f ? INT_MAX : static_cast<int>(cellSize);
}

int cellCount(int length, int cellSize) {
    const double exact = static_cast<double>(length) / cellSize;
    const float rounded = static_cast<float>(exact);
    const double below = std::floor(rounded);
    return static_cast<int>(exact - below >= 0.5 ? std::ceil(rounded) : below);
}

float octaveStep(int levelsPerOctave) {
    return static_cast<float>(std::pow(2.0, static_cast<double>(1.0f / levelsPerOctave)));
}

float floatPower(float base, int exponent) {
    float result = 1;
    // Exponent 5 multiplies in base, then base^4; exponent 0 leaves 1.
    for (int e = exponent; e > 0; e >>= 1) {
        if (e & 1) {
            result = result * base;
        }
        base = base * base;
    }
    return result;
}

PyramidShape pyramidShape(int imageRows, int imageCols, int sbin, int levelsPerOctave) {
    if (imageRows < 1 || imageCols < 1 || sbin < 1 || levelsPerOctave < 1) {
        throw std::invalid_argument("a feature pyramid needs an image, a cell size and levels per octave");
    }
    // Keeps 2 * levelsPerOctave below within int.
    if (levelsPerOctave > INT_MAX / 2) {
        throw std::length_error("the feature pyramid would have too many levels");
    }
    PyramidShape shape;
    shape.levelsPerOctave = levelsPerOctave;
    shape.step = octaveStep(levelsPerOctave);
    shape.sbinLevels = sbinLevelCount(std::min(imageRows, imageCols), sbin, shape.step, levelsPerOctave);
    shape.numlevels = std::max(2 * levelsPerOctave, levelsPerOctave + shape.sbinLevels);
    return shape;
}

std::vector<LevelGeometry> pyramidGeometry(int imageRows, int imageCols, int sbin, int levelsPerOctave) {
    const PyramidShape shape = pyramidShape(imageRows, imageCols, sbin, levelsPerOctave);
    const int I = shape.levelsPerOctave;
    const int halfCell = cellPixels(sbin * 0.5f);
    const int fullCell = cellPixels(static_cast<float>(sbin));
    std::vector<LevelGeometry> levels(static_cast<size_t>(shape.numlevels));
    for (int i = 0; i < I; ++i) {
        const float si = floatPower(shape.step, i);
        const float factor = 1.0f / si;
        int rows = scaledLength(imageRows, factor);
        int cols = scaledLength(imageCols, factor);
        levels[i] = level(rows, cols, halfCell, 2.0f / si, i, 0);
        levels[I + i] = level(rows, cols, fullCell, 1.0f / si, i, 0);
        int halvings = 0;
        for (int j = I + i; j < shape.sbinLevels; j += I) {
            // Halves the already rounded size, so 5 goes to 3 and then 2, whereas a direct quarter
            // would give 1.
            rows = scaledLength(rows, 0.5f);
            cols = scaledLength(cols, 0.5f);
            ++halvings;
            levels[j + I] = level(rows, cols, fullCell, levels[j].scale * 0.5f, i, halvings);
        }
    }
    return levels;
}

}  // namespace drovan
