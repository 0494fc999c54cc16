// What a pyramid holds, checked on both construction paths.
#include "features/pyramid.h"
#include "reference/paths.h"

#include "reference/hog.h"
#include "features/resample.h"
#include "reference/resize.h"
#include "feature_fixtures.h"
#include "support/shared_data.h"

#include "model/reader.h"

#include <gtest/gtest.h>
#include <opencv2/imgcodecs.hpp>

#include <cmath>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

using namespace features_test;
using drovan::FeatureMap;
using drovan::FeaturePyramid;
using drovan::FloatImage;
using drovan::PyramidPath;

namespace {

// True when the padded level holds unpadded exactly at offset (pady + 1,
// padx + 1) in planes 0-30 and zeros in those planes around it.
bool holdsAtOffset(const FeatureMap& level, const FeatureMap& unpadded, int padx, int pady) {
    const int rows = unpadded.rows, cols = unpadded.cols;
    // With the sizes settled first, the loops can map every padded cell to a source position. A
    // padding of -1 means no border, so both sizes must then be equal.
    if (level.rows != rows + 2 * (pady + 1) || level.cols != cols + 2 * (padx + 1)) {
        return false;
    }
    for (int y = 0; y < level.rows; ++y) {
        for (int x = 0; x < level.cols; ++x) {
            // Undoes the offset: with pady 2, padded row 3 is source row 0 and row 2 gives -1,
            // which lies in the border. The inside test must come before unpadded.at, which would
            // otherwise read outside the map.
            const int uy = y - pady - 1, ux = x - padx - 1;
            const bool inside = uy >= 0 && uy < rows && ux >= 0 && ux < cols;
            // Plane 31 is left out because it marks the border and follows a rule of its own,
            // which firstLevelWithWrongBoundary checks.
            for (int p = 0; p < 31; ++p) {
                if (level.at(y, x, p) != (inside ? unpadded.at(uy, ux, p) : 0.0)) {
                    return false;
                }
            }
        }
    }
    return true;
}

// The level index whose boundary plane is not 1 exactly in the border
// cells (padx + 1 columns and pady + 1 rows on every side), or -1.
int firstLevelWithWrongBoundary(const FeaturePyramid& pyramid) {
    for (int l = 0; l < pyramid.numlevels; ++l) {
        const FeatureMap& map = pyramid.maps[l];
        const int R = map.rows, Q = map.cols;
        for (int y = 0; y < R; ++y) {
            for (int x = 0; x < Q; ++x) {
                // With pady 5, a map of 13 rows has only row 6 inside the border. One of 12 rows
                // has none, since y < 6 and y >= 6 together cover it all.
                const bool border = y < pyramid.pady + 1 || y >= R - pyramid.pady - 1 || x < pyramid.padx + 1 ||
                                    x >= Q - pyramid.padx - 1;
                if (map.at(y, x, 31) != (border ? 1.0 : 0.0)) {
                    return l;
                }
            }
        }
    }
    return -1;
}

// Sums absolute values so that positive and negative entries cannot cancel. A result of 0
// therefore means that every cell of the plane is zero.
double planeSumOf(const FeatureMap& map, int p) {
    double sum = 0;
    for (int y = 0; y < map.rows; ++y) {
        for (int x = 0; x < map.cols; ++x) {
            sum += std::fabs(map.at(y, x, p));
        }
    }
    return sum;
}

// The straightforward padding, element by element.
FeatureMap padFeatureMapByElement(const FeatureMap& src, int p0, int p1, int p2, float value) {
    // Each dimension grows on both sides, so a pad of 2 makes 3 rows into 7. The whole map is
    // filled first and the source then written over its middle, which also works for a source
    // without cells.
    FeatureMap out(src.rows + 2 * p0, src.cols + 2 * p1, src.planes + 2 * p2);
    for (int i = 0; i < out.rows; ++i) {
        for (int j = 0; j < out.cols; ++j) {
            for (int k = 0; k < out.planes; ++k) {
                out.at(i, j, k) = value;
            }
        }
    }
    for (int i = 0; i < src.rows; ++i) {
        for (int j = 0; j < src.cols; ++j) {
            for (int k = 0; k < src.planes; ++k) {
                out.at(i + p0, j + p1, k + p2) = src.at(i, j, k);
            }
        }
    }
    return out;
}

// The step between neighbouring scales at ten levels per octave, called sc in the comments below.
// It is rounded to float before any power is taken, and the exact comparisons of scales rely on
// that order of rounding.
const float kStep10 = static_cast<float>(std::pow(2.0, 0.1));

// The pyramid tests run on both construction paths.
class Pyramid : public testing::TestWithParam<PyramidPath> {
protected:
    FeaturePyramid build(const TestImage& image, int sbin, int levelsPerOctave, int padx, int pady,
                         const drovan::ProblemReport& problems = {}) const {
        return build(image.view(), sbin, levelsPerOctave, padx, pady, problems);
    }
    // Every test of the suite builds through here, so GetParam alone decides which path runs. All
    // options other than the problem report keep their defaults.
    FeaturePyramid build(const drovan::ImageView& image, int sbin, int levelsPerOctave, int padx, int pady,
                         const drovan::ProblemReport& problems = {}) const {
        drovan::PyramidOptions options;
        options.problems = problems;
        return drovan::buildFeaturePyramid(GetParam(), image, sbin, levelsPerOctave, padx, pady, options);
    }
};

}  // namespace

INSTANTIATE_TEST_SUITE_P(BothPaths, Pyramid, testing::Values(PyramidPath::Reference, PyramidPath::Fast),
                         [](const testing::TestParamInfo<PyramidPath>& info) {
                             // Names the cases after their path, so a failure reads Reference or
                             // Fast and not an index.
                             return info.param == PyramidPath::Reference ? "Reference" : "Fast";
                         });

TEST_P(Pyramid, LevelCountFollowsTheShorterSide) {
    struct Case {
        int H, W, levels;
    };
    const Case cases[] = {
        // min 480: 1 + floor(ln(12) / ln(2^0.1)) = 1 + floor(35.85) = 36
        // sbin levels, plus the 10 of the half-cell band.
        {480, 640, 46},
        // 425 / 40 = 10.625, not 10: the quotient is not an integer one.
        {425, 640, 45},
        // min 40: ln(1) = 0, so one sbin level; 2 x 10 wins.
        {40, 100, 20},
        {100, 40, 20},
    };
    // The two 40-pixel cases swap height and width, so a count based on one fixed side would fail
    // one of them.
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.H) + " x " + std::to_string(c.W));
        const FeaturePyramid pyramid = build(randomImage(c.H, c.W, 1), 8, 10, 11, 5);
        EXPECT_EQ(pyramid.numlevels, c.levels);
        EXPECT_EQ(pyramid.maps.size(), static_cast<size_t>(c.levels));
        EXPECT_EQ(pyramid.scales.size(), static_cast<size_t>(c.levels));
    }
}

TEST_P(Pyramid, ScalesHalveEveryOctave) {
    const FeaturePyramid pyramid = build(randomImage(480, 640, 2), 8, 10, 11, 5);
    ASSERT_EQ(pyramid.numlevels, 46);
    // Level 0 has scale 2 because it uses cells of 4 on the full-size image, which amounts to
    // cells of 8 on one twice as large.
    EXPECT_EQ(pyramid.scales[0], 2.0f);
    EXPECT_EQ(pyramid.scales[10], 1.0f);
    EXPECT_EQ(pyramid.scales[20], 0.5f);
    EXPECT_EQ(pyramid.scales[30], 0.25f);
    EXPECT_EQ(pyramid.scales[40], 0.125f);
    EXPECT_EQ(pyramid.scales[1], 2.0f / kStep10);
    EXPECT_EQ(pyramid.scales[11], 1.0f / kStep10);
    // sc^3 by repeated squaring: sc * (sc * sc), each product a float.
    EXPECT_EQ(pyramid.scales[13], 1.0f / (kStep10 * (kStep10 * kStep10)));
    // Equality without a tolerance is right here, because doubling or halving a float of this size
    // changes only its exponent and loses nothing.
    for (int l = 10; l < pyramid.numlevels; ++l) {
        EXPECT_EQ(pyramid.scales[l - 10], 2.0f * pyramid.scales[l]) << "level " << l;
    }
    for (int l = 20; l < pyramid.numlevels; ++l) {
        EXPECT_EQ(pyramid.scales[l], pyramid.scales[l - 10] * 0.5f) << "level " << l;
    }
}

// Level i holds half-size cells of the image reduced by sc^i, level I + i
// full cells of the same image, and every level one octave further the
// image halved once more (each resampling reverses the channels, so the
// order alternates along the chain).
TEST_P(Pyramid, LevelsComeFromTheirResizeChain) {
    const TestImage image = randomImage(330, 270, 4);
    const FeaturePyramid pyramid = build(image, 8, 10, 3, 2);
    ASSERT_EQ(pyramid.numlevels, 38);  // 1 + floor(ln(6.75) / ln(sc)) = 28 levels of sbin
    const int i = 3;
    // Multiplied in the same order as in the scale test above, since another grouping could round
    // differently and give a slightly different image.
    const float si = kStep10 * (kStep10 * kStep10);
    FloatImage current = drovan::resizeImage(image.view(), 1.0f / si, {});
    const FeatureMap halfCells = drovan::computeFeatures(current.view(), 4.0f, {});
    EXPECT_TRUE(holdsAtOffset(pyramid.maps[i], halfCells, 3, 2));
    // Visits levels 13, 23 and 33. Level 13 uses the same image as level 3 with cells of 8, so the
    // halving is skipped on the first pass.
    for (int level = 10 + i; level < pyramid.numlevels; level += 10) {
        SCOPED_TRACE("level " + std::to_string(level));
        if (level > 10 + i) {
            // Halves the previous result and not the original photo. Starting from the original
            // each time would resample other pixels and also lose the alternating channel order.
            current = drovan::resizeImage(current.view(), 0.5f, {});
        }
        const FeatureMap cells = drovan::computeFeatures(current.view(), 8.0f, {});
        // Guards against an empty check: a level without cells would match holdsAtOffset with
        // nothing but zeros.
        ASSERT_GT(cells.rows * cells.cols, 0);
        EXPECT_TRUE(holdsAtOffset(pyramid.maps[level], cells, 3, 2));
    }
}

TEST_P(Pyramid, BoundaryPlaneMarksExactlyTheBorderCells) {
    struct Case {
        const char* what;
        int padx, pady;
    };
    const Case cases[] = {
        {"padding of maxsize (5, 11)", 11, 5},
        {"padding (2, 0)", 2, 0},
    };
    const TestImage image = randomImage(90, 120, 5);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const FeaturePyramid pyramid = build(image, 8, 10, c.padx, c.pady);
        EXPECT_EQ(pyramid.padx, c.padx);
        EXPECT_EQ(pyramid.pady, c.pady);
        // Level 10 holds the image at full size in cells of 8: 11 x 15 cells,
        // 9 x 13 inside the outer ring.
        const FloatImage same = drovan::resizeImage(image.view(), 1.0f, {});
        // The features are taken from the output of resizeImage even at factor 1, as the builder's
        // chain does, because the channel order would otherwise not match.
        const FeatureMap cells = drovan::computeFeatures(same.view(), 8.0f, {});
        ASSERT_EQ(cells.rows, 9);
        EXPECT_TRUE(holdsAtOffset(pyramid.maps[10], cells, c.padx, c.pady));
        EXPECT_EQ(firstLevelWithWrongBoundary(pyramid), -1);
    }
}

TEST_P(Pyramid, LevelWithoutCellsIsAllBorder) {
    // 24 pixels: 3 cells of 8 at full size (one output cell), but under 2.5
    // cells once the image is reduced by sc^3 or more.
    const FeaturePyramid pyramid = build(randomImage(24, 24, 6), 8, 10, 11, 5);
    // The shorter side of 24 is below five cells of 8, so the minimum of two octaves of ten levels
    // applies.
    ASSERT_EQ(pyramid.numlevels, 20);
    // One output cell plus pady + 1 = 6 rows on both sides gives 13 rows, and padx + 1 = 12
    // columns on both sides give 25 columns.
    EXPECT_EQ(pyramid.maps[10].rows, 1 + 12);
    EXPECT_EQ(pyramid.maps[10].cols, 1 + 24);
    // At level 13 the image has shrunk to 24 / 2^0.3, about 19.5 pixels or 2.4 cells. That rounds
    // to 2 cells, and the outer ring takes both, so only the border of 12 x 24 is left.
    for (int l = 13; l < 20; ++l) {
        SCOPED_TRACE("level " + std::to_string(l));
        const FeatureMap& map = pyramid.maps[l];
        ASSERT_EQ(map.rows, 12);
        ASSERT_EQ(map.cols, 24);
        ASSERT_EQ(map.planes, 32);
        for (int y = 0; y < 12; ++y) {
            for (int x = 0; x < 24; ++x) {
                for (int p = 0; p < 32; ++p) {
                    ASSERT_EQ(map.at(y, x, p), p == 31 ? 1.0 : 0.0);
                }
            }
        }
    }
    EXPECT_EQ(firstLevelWithWrongBoundary(pyramid), -1);
}

// Settings that give nothing to compute are refused instead of dividing by
// zero or looping without end.
TEST_P(Pyramid, RefusesSettingsWithoutLevels) {
    struct Case {
        const char* what;
        int sbin, levelsPerOctave, padx, pady;
    };
    // A padding of -1 is the smallest that makes sense, as it gives a border of zero cells. At -2
    // the border would have a negative width.
    const Case cases[] = {
        {"interval 0", 8, 0, 1, 1},
        {"interval negative", 8, -3, 1, 1},
        {"cell size 0", 0, 10, 1, 1},
        {"padding below -1", 8, 10, -2, 1},
    };
    const TestImage image = randomImage(60, 60, 8);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_THROW(build(image, c.sbin, c.levelsPerOctave, c.padx, c.pady), std::invalid_argument);
    }
}

TEST_P(Pyramid, ImageWithoutThreeChannelsGivesBorderOnlyLevels) {
    const TestImage grey = makeImage(50, 50, PixelDepth::U8, 1, [](int y, int x, int) { return x * y; });
    CapturedProblems problems;
    const FeaturePyramid pyramid = build(grey, 8, 2, 1, 1, problems.report());
    // The shorter side of 50 yields a single level of full cells, so the minimum of two octaves of
    // two levels applies.
    ASSERT_EQ(pyramid.numlevels, 4);
    // Once per image of the first octave.
    EXPECT_EQ(problems.problems(), std::vector<drovan::Problem>(2, drovan::Problem::kImageNotColour));
    for (int l = 0; l < pyramid.numlevels; ++l) {
        // No cells are left, so the size is the border alone: 2 * (1 + 1) = 4 each way.
        EXPECT_EQ(pyramid.maps[l].rows, 4);
        EXPECT_EQ(pyramid.maps[l].cols, 4);
    }
    EXPECT_EQ(firstLevelWithWrongBoundary(pyramid), -1);
}

// Images under three pixels on a side, or too small for any cell, still
// give every level, each of border cells only.
TEST_P(Pyramid, TinyImagesGiveBorderOnlyLevels) {
    struct Case {
        int H, W;
    };
    // Two cases are thin in only one direction, so either side alone must be enough to leave a
    // level without cells. At 3 x 3 there are three pixels each way, but still far less than a
    // cell.
    const Case cases[] = {{1, 1}, {2, 50}, {50, 2}, {3, 3}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.H) + " x " + std::to_string(c.W));
        const FeaturePyramid pyramid = build(randomImage(c.H, c.W, 13), 8, 10, 11, 5);
        ASSERT_EQ(pyramid.numlevels, 20);
        EXPECT_EQ(firstLevelWithWrongBoundary(pyramid), -1);
        // The boundary check looks only at plane 31, so the other 31 planes are checked here for
        // being zero throughout.
        for (int l = 0; l < pyramid.numlevels; ++l) {
            for (int p = 0; p < 31; ++p) {
                ASSERT_EQ(planeSumOf(pyramid.maps[l], p), 0.0) << "level " << l << " plane " << p;
            }
        }
    }
}

// The pyramid of a real photo for a real model, level by level: scale,
// padded size and the sum of every plane.
TEST_P(Pyramid, ReproducesTheReferencePyramidOfAPhoto) {
    REQUIRE_SHARED_DATA();
    drovan::ModelRecord model;
    std::string error;
    ASSERT_TRUE(drovan::readModelRecord(testdata::sharedPath("models/person_final.mat"), &model, &error)) << error;
    const cv::Mat photo = cv::imread(testdata::sharedPath("images/000061.jpg"), cv::IMREAD_COLOR);
    ASSERT_FALSE(photo.empty());
    const FeaturePyramid pyramid = build(viewOf(photo), model.sbin, model.interval + 1, (*model.maxsize)[1],
                                         (*model.maxsize)[0]);

    std::ifstream reference(testdata::sharedPath("expected/pyramid_person_final__000061.txt"));
    ASSERT_TRUE(reference.good());
    std::string line;
    std::getline(reference, line);  // column header
    int levels = 0;
    // Each line holds a level, its scale, the padded rows and columns, and then 32 plane sums.
    while (std::getline(reference, line)) {
        std::istringstream fields(line);
        int level = 0, rows = 0, cols = 0;
        std::string scale;
        fields >> level >> scale >> rows >> cols;
        SCOPED_TRACE("level " + std::to_string(level));
        ASSERT_LT(level, pyramid.numlevels);
        // The scale is read as text and parsed straight to float, which allows an exact comparison
        // with the stored float.
        EXPECT_EQ(pyramid.scales[level], std::strtof(scale.c_str(), nullptr));
        const FeatureMap& map = pyramid.maps[level];
        // The sizes must match before the sums are taken, because the loops below index the map
        // with the rows and columns from the file.
        ASSERT_EQ(map.rows, rows);
        ASSERT_EQ(map.cols, cols);
        for (int p = 0; p < 32; ++p) {
            double expected = 0;
            fields >> expected;
            double sum = 0;
            for (int y = 0; y < rows; ++y) {
                for (int x = 0; x < cols; ++x) {
                    sum += map.at(y, x, p);
                }
            }
            // The tolerance is relative for large sums and absolute for small ones: a sum of 5000
            // may be off by 5e-9, while one of 0.2 may be off by 1e-12.
            EXPECT_NEAR(sum, expected, 1e-12 * std::max(1.0, std::fabs(expected))) << "plane " << p;
        }
        ++levels;
    }
    // Catches a reference file with too few lines, which the loop alone would pass without notice.
    EXPECT_EQ(levels, pyramid.numlevels);
    EXPECT_EQ(pyramid.padx, 7);
    EXPECT_EQ(pyramid.pady, 11);
}

TEST(PadFeatureMap, EqualsElementByElementPadding) {
    std::mt19937 generator(12);
    std::uniform_real_distribution<double> value(-1.0, 1.0);
    FeatureMap src(3, 5, 32);
    for (size_t e = 0; e < src.values.size(); ++e) {
        src.values[e] = value(generator);
    }
    // The pads are for rows, columns and planes in that order, and the fill is a float. A fill of
    // 0.3f is therefore stored as the double nearest to nothing finer than that float, not as 0.3.
    struct Case {
        bool withSource;
        int pad[3];
        float fill;
    };
    const Case cases[] = {
        {true, {2, 4, 0}, 0.0f},
        {true, {0, 1, 2}, 0.3f},
        {false, {2, 3, 0}, 0.0f},
        {false, {1, 1, 1}, -0.7f},
    };
    // Has planes but no cells, so padding it gives fill values only: pads {2, 3, 0} make a map of
    // 4 x 6 x 32.
    const FeatureMap noCells(0, 0, 32);
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.withSource ? "source" : "no cells") + " pad " + std::to_string(c.pad[0]) + "," +
                     std::to_string(c.pad[1]) + "," + std::to_string(c.pad[2]));
        const FeatureMap& from = c.withSource ? src : noCells;
        const FeatureMap padded = drovan::padFeatureMap(from, c.pad[0], c.pad[1], c.pad[2], c.fill);
        EXPECT_EQ(firstDifference(padded, padFeatureMapByElement(from, c.pad[0], c.pad[1], c.pad[2], c.fill)), "");
    }
}

TEST(PadLevel, MarksTheBorderOfAnUnpaddedLevel) {
    const TestImage image = randomImage(60, 70, 14);
    const FeatureMap level = drovan::computeFeatures(image.view(), 8, {});
    // 60 / 8 = 7.5 rounds to 8 cells, and the outer ring takes two of them.
    ASSERT_EQ(level.rows, 6);
    for (int padx : {-1, 0, 3}) {
        for (int pady : {-1, 2}) {
            SCOPED_TRACE("padding " + std::to_string(padx) + ", " + std::to_string(pady));
            // Wraps the single level in a pyramid because firstLevelWithWrongBoundary reads the
            // level count and padding from there. The scales stay empty, as neither helper looks
            // at them.
            FeaturePyramid one;
            one.numlevels = 1;
            one.padx = padx;
            one.pady = pady;
            one.maps.push_back(drovan::padLevel(level, padx, pady));
            EXPECT_TRUE(holdsAtOffset(one.maps[0], level, padx, pady));
            EXPECT_EQ(firstLevelWithWrongBoundary(one), -1);
        }
    }
    // The smallest padding accepted is -1, as used in the loops above. Here padx is valid, so it
    // is pady alone that has to be refused.
    EXPECT_THROW(drovan::padLevel(level, 0, -2), std::invalid_argument);
}
