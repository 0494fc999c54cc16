#include "features/pyramid.h"

#include "features/hog.h"
#include "features/resample.h"
#include "feature_fixtures.h"
#include "numeric/arrays.h"
#include "support/shared_data.h"

#include <gtest/gtest.h>
#include <opencv2/imgcodecs.hpp>

#include <cmath>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

using namespace features_test;

namespace {

// A model record with just what the pyramid reads. intervalInFile is the
// value a model file carries; the record keeps it less one.
void setPyramidFields(Model* model, int sbin, int intervalInFile, int maxHeight, int maxWidth) {
    model->sbin = sbin;
    model->interval = intervalInFile - 1;
    model->maxsize = new int32_t[2]{maxHeight, maxWidth};
}

// The straightforward padding: fill through cvSetReal3D, copy through
// cvGetReal3D.
CvMatND* padFeatureMapByElement(const CvMatND* src, const int32_t pad[3], float value) {
    int32_t size[3] = {0, 0, 32};
    if (src) {
        getMatNDSize(src, size);
    }
    const int32_t padded[3] = {size[0] + 2 * pad[0], size[1] + 2 * pad[1], size[2] + 2 * pad[2]};
    CvMatND* out = nullptr;
    createZeroMatND(3, padded, CV_64FC1, &out);
    for (int i = 0; i < padded[0]; ++i) {
        for (int j = 0; j < padded[1]; ++j) {
            for (int k = 0; k < padded[2]; ++k) {
                cvSetReal3D(out, i, j, k, value);
            }
        }
    }
    for (int i = 0; src && i < size[0]; ++i) {
        for (int j = 0; j < size[1]; ++j) {
            for (int k = 0; k < size[2]; ++k) {
                cvSetReal3D(out, i + pad[0], j + pad[1], k + pad[2], cvGetReal3D(src, i, j, k));
            }
        }
    }
    return out;
}

bool sameMaps(const CvMatND* a, const CvMatND* b) {
    for (int d = 0; d < 3; ++d) {
        if (mapSize(a, d) != mapSize(b, d)) {
            return false;
        }
    }
    for (int i = 0; i < mapSize(a, 0); ++i) {
        for (int j = 0; j < mapSize(a, 1); ++j) {
            for (int k = 0; k < mapSize(a, 2); ++k) {
                if (at(a, i, j, k) != at(b, i, j, k)) {
                    return false;
                }
            }
        }
    }
    return true;
}

// True when the padded level holds unpadded exactly at offset (pady + 1,
// padx + 1) in planes 0-30 and zeros in those planes around it.
bool holdsAtOffset(const CvMatND* level, const CvMatND* unpadded, int padx, int pady) {
    const int rows = mapSize(unpadded, 0), cols = mapSize(unpadded, 1);
    if (mapSize(level, 0) != rows + 2 * (pady + 1) || mapSize(level, 1) != cols + 2 * (padx + 1)) {
        return false;
    }
    for (int y = 0; y < mapSize(level, 0); ++y) {
        for (int x = 0; x < mapSize(level, 1); ++x) {
            const int uy = y - pady - 1, ux = x - padx - 1;
            const bool inside = uy >= 0 && uy < rows && ux >= 0 && ux < cols;
            for (int p = 0; p < 31; ++p) {
                if (at(level, y, x, p) != (inside ? at(unpadded, uy, ux, p) : 0.0)) {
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
        const CvMatND* map = pyramid.maps[l];
        const int R = mapSize(map, 0), Q = mapSize(map, 1);
        for (int y = 0; y < R; ++y) {
            for (int x = 0; x < Q; ++x) {
                const bool border = y < pyramid.pady + 1 || y >= R - pyramid.pady - 1 || x < pyramid.padx + 1 ||
                                    x >= Q - pyramid.padx - 1;
                if (at(map, y, x, 31) != (border ? 1.0 : 0.0)) {
                    return l;
                }
            }
        }
    }
    return -1;
}

double planeSumOf(const CvMatND* map, int p) {
    double sum = 0;
    for (int y = 0; y < mapSize(map, 0); ++y) {
        for (int x = 0; x < mapSize(map, 1); ++x) {
            sum += std::fabs(at(map, y, x, p));
        }
    }
    return sum;
}

const float kStep10 = static_cast<float>(std::pow(2.0, 0.1));

}  // namespace

TEST(FeaturePyramid, LevelCountFollowsTheShorterSide) {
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
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.H) + " x " + std::to_string(c.W));
        Model model;
        setPyramidFields(&model, 8, 10, 5, 11);
        ImagePtr image = randomImage(c.H, c.W, 1);
        FeaturePyramid pyramid(image.get(), &model, -1, -1);
        EXPECT_EQ(pyramid.numlevels, c.levels);
    }
}

TEST(FeaturePyramid, ScalesHalveEveryOctave) {
    Model model;
    setPyramidFields(&model, 8, 10, 5, 11);
    ImagePtr image = randomImage(480, 640, 2);
    FeaturePyramid pyramid(image.get(), &model, -1, -1);
    ASSERT_EQ(pyramid.numlevels, 46);
    EXPECT_EQ(pyramid.scales[0], 2.0f);
    EXPECT_EQ(pyramid.scales[10], 1.0f);
    EXPECT_EQ(pyramid.scales[20], 0.5f);
    EXPECT_EQ(pyramid.scales[30], 0.25f);
    EXPECT_EQ(pyramid.scales[40], 0.125f);
    EXPECT_EQ(pyramid.scales[1], 2.0f / kStep10);
    EXPECT_EQ(pyramid.scales[11], 1.0f / kStep10);
    // sc^3 by repeated squaring: sc * (sc * sc), each product a float.
    EXPECT_EQ(pyramid.scales[13], 1.0f / (kStep10 * (kStep10 * kStep10)));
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
TEST(FeaturePyramid, LevelsComeFromTheirResizeChain) {
    Model model;
    setPyramidFields(&model, 8, 10, 2, 3);
    ImagePtr image = randomImage(330, 270, 4);
    FeaturePyramid pyramid(image.get(), &model, -1, -1);
    ASSERT_EQ(pyramid.numlevels, 38);  // 1 + floor(ln(6.75) / ln(sc)) = 28 levels of sbin
    const int i = 3;
    const float si = kStep10 * (kStep10 * kStep10);
    ImagePtr current(resizeImage(image.get(), 1.0f / si));
    MapPtr halfCells(computeFeatures(current.get(), 4.0f));
    EXPECT_TRUE(holdsAtOffset(pyramid.maps[i], halfCells.get(), 3, 2));
    for (int level = 10 + i; level < pyramid.numlevels; level += 10) {
        SCOPED_TRACE("level " + std::to_string(level));
        if (level > 10 + i) {
            current.reset(resizeImage(current.get(), 0.5f));
        }
        MapPtr cells(computeFeatures(current.get(), 8.0f));
        ASSERT_NE(cells, nullptr);
        EXPECT_TRUE(holdsAtOffset(pyramid.maps[level], cells.get(), 3, 2));
    }
}

TEST(FeaturePyramid, BoundaryPlaneMarksExactlyTheBorderCells) {
    struct Case {
        const char* what;
        int padx, pady;  // passed to the constructor
        int expectPadx, expectPady;
    };
    const Case cases[] = {
        {"padding from maxsize (5, 11)", -1, -1, 11, 5},
        {"padding given", 2, 0, 2, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Model model;
        setPyramidFields(&model, 8, 10, 5, 11);
        ImagePtr image = randomImage(90, 120, 5);
        FeaturePyramid pyramid(image.get(), &model, c.padx, c.pady);
        EXPECT_EQ(pyramid.padx, c.expectPadx);
        EXPECT_EQ(pyramid.pady, c.expectPady);
        // Level 10 holds the image at full size in cells of 8: 11 x 15 cells,
        // 9 x 13 inside the outer ring.
        ImagePtr same(resizeImage(image.get(), 1.0f));
        MapPtr cells(computeFeatures(same.get(), 8.0f));
        ASSERT_EQ(mapSize(cells.get(), 0), 9);
        EXPECT_TRUE(holdsAtOffset(pyramid.maps[10], cells.get(), c.expectPadx, c.expectPady));
        EXPECT_EQ(firstLevelWithWrongBoundary(pyramid), -1);
    }
}

TEST(FeaturePyramid, LevelWithoutCellsIsAllBorder) {
    Model model;
    setPyramidFields(&model, 8, 10, 5, 11);
    // 24 pixels: 3 cells of 8 at full size (one output cell), but under 2.5
    // cells once the image is reduced by sc^3 or more.
    ImagePtr image = randomImage(24, 24, 6);
    FeaturePyramid pyramid(image.get(), &model, -1, -1);
    ASSERT_EQ(pyramid.numlevels, 20);
    EXPECT_EQ(mapSize(pyramid.maps[10], 0), 1 + 12);
    EXPECT_EQ(mapSize(pyramid.maps[10], 1), 1 + 24);
    for (int l = 13; l < 20; ++l) {
        SCOPED_TRACE("level " + std::to_string(l));
        const CvMatND* map = pyramid.maps[l];
        ASSERT_EQ(mapSize(map, 0), 12);
        ASSERT_EQ(mapSize(map, 1), 24);
        ASSERT_EQ(mapSize(map, 2), 32);
        for (int y = 0; y < 12; ++y) {
            for (int x = 0; x < 24; ++x) {
                for (int p = 0; p < 32; ++p) {
                    ASSERT_EQ(at(map, y, x, p), p == 31 ? 1.0 : 0.0);
                }
            }
        }
    }
    EXPECT_EQ(firstLevelWithWrongBoundary(pyramid), -1);
}

// A model that gives nothing to compute or no padding leaves the pyramid
// without levels instead of dividing by zero or reading a missing array.
TEST(FeaturePyramid, UnusableModelGivesNoLevels) {
    struct Case {
        const char* what;
        int sbin, intervalInFile;
        bool maxsize;
    };
    const Case cases[] = {
        {"interval 0", 8, 0, true},
        {"interval negative", 8, -3, true},
        {"no maxsize", 8, 10, false},
        {"cell size 0", 0, 10, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Model model;
        setPyramidFields(&model, c.sbin, c.intervalInFile, 5, 11);
        if (!c.maxsize) {
            delete[] model.maxsize;
            model.maxsize = nullptr;
        }
        ImagePtr image = randomImage(60, 60, 8);
        FeaturePyramid pyramid(image.get(), &model, -1, -1);
        EXPECT_EQ(pyramid.numlevels, 0);
        EXPECT_NE(pyramid.maps, nullptr);
        EXPECT_NE(pyramid.scales, nullptr);
    }
}

TEST(FeaturePyramid, ImageWithoutThreeChannelsGivesBorderOnlyLevels) {
    Model model;
    setPyramidFields(&model, 8, 2, 1, 1);
    ImagePtr grey = makeImage(50, 50, IPL_DEPTH_8U, 1, [](int y, int x, int) { return x * y; });
    testing::internal::CaptureStdout();
    FeaturePyramid pyramid(grey.get(), &model, -1, -1);
    const std::string printed = testing::internal::GetCapturedStdout();
    ASSERT_EQ(pyramid.numlevels, 4);
    EXPECT_EQ(printed, "Invalid input\nInvalid input\n");  // once per image of the first octave
    for (int l = 0; l < pyramid.numlevels; ++l) {
        EXPECT_EQ(mapSize(pyramid.maps[l], 0), 4);
        EXPECT_EQ(mapSize(pyramid.maps[l], 1), 4);
    }
    EXPECT_EQ(firstLevelWithWrongBoundary(pyramid), -1);
}

// Images under three pixels on a side, or too small for any cell, still
// give every level, each of border cells only.
TEST(FeaturePyramid, TinyImagesGiveBorderOnlyLevels) {
    struct Case {
        int H, W;
    };
    const Case cases[] = {{1, 1}, {2, 50}, {50, 2}, {3, 3}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.H) + " x " + std::to_string(c.W));
        Model model;
        setPyramidFields(&model, 8, 10, 5, 11);
        ImagePtr image = randomImage(c.H, c.W, 13);
        FeaturePyramid pyramid(image.get(), &model, -1, -1);
        ASSERT_EQ(pyramid.numlevels, 20);
        EXPECT_EQ(firstLevelWithWrongBoundary(pyramid), -1);
        for (int l = 0; l < pyramid.numlevels; ++l) {
            for (int p = 0; p < 31; ++p) {
                ASSERT_EQ(planeSumOf(pyramid.maps[l], p), 0.0) << "level " << l << " plane " << p;
            }
        }
    }
}

TEST(PadFeatureMap, DirectAccessEqualsElementAccessors) {
    std::mt19937 generator(12);
    std::uniform_real_distribution<double> value(-1.0, 1.0);
    const int sizes[3] = {3, 5, 32};
    MapPtr src(cvCreateMatND(3, sizes, CV_64FC1));
    for (int i = 0; i < 3; ++i) {
        for (int j = 0; j < 5; ++j) {
            for (int k = 0; k < 32; ++k) {
                cvSetReal3D(src.get(), i, j, k, value(generator));
            }
        }
    }
    struct Case {
        bool withSource;
        int32_t pad[3];
        float fill;
    };
    const Case cases[] = {
        {true, {2, 4, 0}, 0.0f},
        {true, {0, 1, 2}, 0.3f},
        {false, {2, 3, 0}, 0.0f},
        {false, {1, 1, 1}, -0.7f},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.withSource ? "source" : "no source") + " pad " + std::to_string(c.pad[0]) + "," +
                     std::to_string(c.pad[1]) + "," + std::to_string(c.pad[2]));
        const CvMatND* from = c.withSource ? src.get() : nullptr;
        MapPtr fast(padFeatureMap(from, c.pad, c.fill));
        MapPtr oracle(padFeatureMapByElement(from, c.pad, c.fill));
        EXPECT_TRUE(sameMaps(fast.get(), oracle.get()));
    }
}

// The pyramid of a real photo for a real model, level by level: scale,
// padded size and the sum of every plane.
TEST(FeaturePyramid, ReproducesTheReferencePyramidOfAPhoto) {
    REQUIRE_SHARED_DATA();
    Model model(testdata::sharedPath("models/person_final.mat"));
    cv::Mat photo = cv::imread(testdata::sharedPath("images/000061.jpg"), cv::IMREAD_COLOR);
    ASSERT_FALSE(photo.empty());
    IplImage header = cvIplImage(photo);
    ImagePtr image(cvCloneImage(&header));
    FeaturePyramid pyramid(image.get(), &model, -1, -1);

    std::ifstream reference(testdata::sharedPath("expected/pyramid_person_final__000061.txt"));
    ASSERT_TRUE(reference.good());
    std::string line;
    std::getline(reference, line);  // column header
    int levels = 0;
    while (std::getline(reference, line)) {
        std::istringstream fields(line);
        int level = 0, rows = 0, cols = 0;
        std::string scale;
        fields >> level >> scale >> rows >> cols;
        SCOPED_TRACE("level " + std::to_string(level));
        ASSERT_LT(level, pyramid.numlevels);
        EXPECT_EQ(pyramid.scales[level], std::strtof(scale.c_str(), nullptr));
        const CvMatND* map = pyramid.maps[level];
        ASSERT_EQ(mapSize(map, 0), rows);
        ASSERT_EQ(mapSize(map, 1), cols);
        for (int p = 0; p < 32; ++p) {
            double expected = 0;
            fields >> expected;
            double sum = 0;
            for (int y = 0; y < rows; ++y) {
                for (int x = 0; x < cols; ++x) {
                    sum += at(map, y, x, p);
                }
            }
            EXPECT_NEAR(sum, expected, 1e-12 * std::max(1.0, std::fabs(expected))) << "plane " << p;
        }
        ++levels;
    }
    EXPECT_EQ(levels, pyramid.numlevels);
    EXPECT_EQ(pyramid.padx, 7);
    EXPECT_EQ(pyramid.pady, 11);
}
