/*
 * Builds the feature levels in independent chains, one for each scale position within an octave. A
 * chain resizes the full image once, takes two levels from that result with different cell sizes,
 * then halves the image repeatedly for the coarser octaves. Each chain writes its own slots of the
 * shared FeatureLevels, whose vectors are sized beforehand. The pyramid form pads the finished
 * levels.
 */
#include "reference/pyramid.h"

#include "features/geometry.h"
#include "features/resample.h"
#include "reference/hog.h"
#include "reference/resize.h"

namespace drovan {

namespace {

FeatureMap featuresOf(const FloatImage& image, float cellSize, const ProblemReport& problems) {
    return image.empty() ? FeatureMap(0, 0, kFeaturePlanes) : computeFeatures(image.view(), cellSize, problems);
}

// Fills level i of the first band, level I + i and every level one or more
// octaves coarser, each from the image of the level I places finer.
void referenceChain(const ImageView& image, int i, int sbin, const PyramidShape& shape, FeatureLevels& levels,
                    const ProblemReport& problems) {
    const int I = shape.levelsPerOctave;
    const float si = floatPower(shape.step, i);
    FloatImage current = resizeImage(image, 1.0f / si, problems);
    levels.maps[i] = featuresOf(current, sbin * 0.5f, problems);
    // Half-size cells on the same image sample it twice as densely, hence twice the scale of level
    // I + i. With I = 10, i = 0 and si = 1, level 0 has scale 2, level 10 scale 1 and level 20
    // scale 0.5.
    levels.scales[i] = 2.0f / si;
    levels.maps[I + i] = featuresOf(current, static_cast<float>(sbin), problems);
    levels.scales[I + i] = 1.0f / si;
    for (int j = I + i; j < shape.sbinLevels; j += I) {
        // Once an image is empty it stays empty without another resize, so the problem is not
        // reported again; the remaining levels get 0 x 0 maps but still their scales.
        current = current.empty() ? FloatImage() : resizeImage(current.view(), 0.5f, problems);
        levels.maps[j + I] = featuresOf(current, static_cast<float>(sbin), problems);
        levels.scales[j + I] = levels.scales[j] * 0.5f;
    }
}

}  // namespace

FeatureLevels referenceFeatureLevels(const ImageView& image, int sbin, int levelsPerOctave,
                                     const ProblemReport& problems) {
    const PyramidShape shape = pyramidShape(image.rows, image.cols, sbin, levelsPerOctave);
    FeatureLevels levels;
    levels.numlevels = shape.numlevels;
    levels.maps.resize(static_cast<size_t>(shape.numlevels));
    levels.scales.resize(static_cast<size_t>(shape.numlevels));
    for (int i = 0; i < levelsPerOctave; ++i) {
        referenceChain(image, i, sbin, shape, levels, problems);
    }
    return levels;
}

FeaturePyramid referenceFeaturePyramid(const ImageView& image, int sbin, int levelsPerOctave, int padx, int pady,
                                       const ProblemReport& problems) {
    requirePadding(padx, pady);
    return padFeatureLevels(referenceFeatureLevels(image, sbin, levelsPerOctave, problems), padx, pady, Parallelism(1));
}

}  // namespace drovan
