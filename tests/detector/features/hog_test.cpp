#include "reference/hog.h"

#include "feature_fixtures.h"
#include "features/geometry.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

using namespace features_test;
using drovan::FeatureMap;

namespace {

FeatureMap featuresOf(const TestImage& image, float cellSize) {
    return drovan::computeFeatures(image.view(), cellSize, {});
}

}  // namespace

namespace {

const double kCos[9] = {1.0000, 0.9397, 0.7660, 0.5000, 0.1736, -0.1736, -0.5000, -0.7660, -0.9397};
const double kSin[9] = {0.0000, 0.3420, 0.6428, 0.8660, 0.9848, 0.9848, 0.8660, 0.6428, 0.3420};

// The feature map worked out directly from its definition, in double
// precision and without the running cell bookkeeping: a pixel's magnitude
// reaches every cell through tent weights max(0, 1 - |pixel position - cell|)
// along each axis. Returns element (y, x, p) at [(y * out1 + x) * 32 + p].
std::vector<double> derivedFeatures(const TestImage& image, int cs, int* out0, int* out1) {
    const int H = image.rows;
    const int W = image.cols;
    const int b0 = static_cast<int>(std::floor(static_cast<double>(H) / cs + 0.5));
    const int b1 = static_cast<int>(std::floor(static_cast<double>(W) / cs + 0.5));
    std::vector<double> hist(18 * b0 * b1, 0.0);
    auto histAt = [&](int bin, int cy, int cx) -> double& { return hist[(bin * b0 + cy) * b1 + cx]; };
    for (int y = 1; y <= b0 * cs - 2; ++y) {
        for (int x = 1; x <= b1 * cs - 2; ++x) {
            const int ys = std::min(y, H - 2);
            const int xs = std::min(x, W - 2);
            double dx = 0, dy = 0, m2 = -1;
            for (int c = 0; c < 3; ++c) {
                const double gy = image.at(ys + 1, xs, c) - image.at(ys - 1, xs, c);
                const double gx = image.at(ys, xs + 1, c) - image.at(ys, xs - 1, c);
                if (gx * gx + gy * gy > m2) {
                    dx = gx;
                    dy = gy;
                    m2 = gx * gx + gy * gy;
                }
            }
            // Directions visited in the order 0, 9, 1, 10, ...; a direction
            // must project strictly more than every earlier one.
            int bin = 0;
            double best = 0;
            for (int o = 0; o < 9; ++o) {
                const double projection = kCos[o] * dx + kSin[o] * dy;
                if (projection > best) {
                    best = projection;
                    bin = o;
                }
                if (-projection > best) {
                    best = -projection;
                    bin = o + 9;
                }
            }
            const double px = (x + 0.5) / cs - 0.5;
            const double py = (y + 0.5) / cs - 0.5;
            for (int cy = 0; cy < b0; ++cy) {
                for (int cx = 0; cx < b1; ++cx) {
                    const double w = std::max(0.0, 1 - std::fabs(px - cx)) * std::max(0.0, 1 - std::fabs(py - cy));
                    histAt(bin, cy, cx) += w * std::sqrt(m2);
                }
            }
        }
    }
    auto energy = [&](int cy, int cx) {
        double e = 0;
        for (int o = 0; o < 9; ++o) {
            e += std::pow(histAt(o, cy, cx) + histAt(o + 9, cy, cx), 2);
        }
        return e;
    };
    *out0 = std::max(b0 - 2, 0);
    *out1 = std::max(b1 - 2, 0);
    std::vector<double> out(*out0 * *out1 * 32, 0.0);
    for (int y = 0; y < *out0; ++y) {
        for (int x = 0; x < *out1; ++x) {
            const int cy = y + 1, cx = x + 1;
            // Blocks of 2 x 2 cells to the lower right, upper right, lower
            // left and upper left of the cell.
            const int blockRow[4] = {cy, cy - 1, cy, cy - 1};
            const int blockCol[4] = {cx, cx, cx - 1, cx - 1};
            double n[4];
            for (int k = 0; k < 4; ++k) {
                const double e = energy(blockRow[k], blockCol[k]) + energy(blockRow[k] + 1, blockCol[k]) +
                                 energy(blockRow[k], blockCol[k] + 1) + energy(blockRow[k] + 1, blockCol[k] + 1);
                n[k] = 1 / std::sqrt(e + 0.0001);
            }
            double* cell = &out[(y * *out1 + x) * 32];
            for (int o = 0; o < 18; ++o) {
                for (int k = 0; k < 4; ++k) {
                    const double v = std::min(histAt(o, cy, cx) * n[k], 0.2);
                    cell[o] += 0.5 * v;
                    cell[27 + k] += 0.2357 * v;
                }
            }
            for (int o = 0; o < 9; ++o) {
                for (int k = 0; k < 4; ++k) {
                    cell[18 + o] += 0.5 * std::min((histAt(o, cy, cx) + histAt(o + 9, cy, cx)) * n[k], 0.2);
                }
            }
        }
    }
    return out;
}

// Sum of one plane over the map.
double planeSum(const FeatureMap& map, int p) {
    double sum = 0;
    for (int y = 0; y < map.rows; ++y) {
        for (int x = 0; x < map.cols; ++x) {
            sum += map.at(y, x, p);
        }
    }
    return sum;
}

}  // namespace

TEST(ComputeFeatures, CellGridRoundsHalfUpAndDropsTheOuterRing) {
    struct Case {
        int H, W;
        float cellSize;
        bool none;
        int rows, cols;
    };
    const Case cases[] = {
        {100, 60, 8, false, 11, 6},  // 12.5 -> 13 and 7.5 -> 8 cells
        {20, 20, 8, false, 1, 1},    // 2.5 -> 3 cells
        {16, 16, 8, true, 0, 0},     // 2 cells: nothing inside the ring
        {40, 40, 4.9f, false, 8, 8}, // cells of 4 pixels, not 5
        {100, 16, 8, false, 11, 0},  // no column: an empty map, not none
        {16, 100, 8, false, 0, 11},
        {2, 40, 1, false, 0, 38},    // thinner than the gradient stencil
        {40, 1, 1, false, 38, 0},
        {1, 1, 8, true, 0, 0},
        {40, 40, 0.5f, true, 0, 0},  // cells of no pixel
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.H) + " x " + std::to_string(c.W) + " at " + std::to_string(c.cellSize));
        const TestImage image = randomImage(c.H, c.W, 3);
        CapturedProblems problems;
        const FeatureMap map = drovan::computeFeatures(image.view(), c.cellSize, problems.report());
        EXPECT_TRUE(problems.problems().empty());
        EXPECT_EQ(map.planes, 32);
        if (c.none) {
            // A map of no cells at all, not one missing only rows or columns.
            EXPECT_EQ(map.rows, 0);
            EXPECT_EQ(map.cols, 0);
            continue;
        }
        EXPECT_EQ(map.rows, c.rows);
        EXPECT_EQ(map.cols, c.cols);
        EXPECT_EQ(map.values.size(), static_cast<size_t>(c.rows) * c.cols * 32);
    }
}

TEST(ComputeFeatures, UniformImageHasNoEnergy) {
    const TestImage image = makeImage(40, 48, PixelDepth::U8, 3, [](int, int, int c) { return 77 + c; });
    const FeatureMap map = featuresOf(image, 8);
    ASSERT_GT(map.rows * map.cols, 0);
    for (int p = 0; p < 32; ++p) {
        for (int y = 0; y < map.rows; ++y) {
            for (int x = 0; x < map.cols; ++x) {
                ASSERT_EQ(map.at(y, x, p), 0.0) << y << "," << x << "," << p;
            }
        }
    }
}

// A straight edge puts all its energy in one sensitive bin and the folded
// insensitive bin; opposite contrast means the opposite bin.
TEST(ComputeFeatures, StepEdgesLandInTheirOrientationBins) {
    struct Case {
        const char* what;
        bool vertical;  // edge between columns, else between rows
        bool brightAfter;
        int bin;
    };
    const Case cases[] = {
        {"bright right (dx > 0)", true, true, 0},
        {"bright left (dx < 0)", true, false, 9},
        // dy > 0 projects equally on 80 and 100 degrees: the earlier wins.
        {"bright below (dy > 0)", false, true, 4},
        {"bright above (dy < 0)", false, false, 13},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const TestImage image = makeImage(40, 40, PixelDepth::U8, 3, [&](int y, int x, int) {
            const bool after = (c.vertical ? x : y) >= 20;
            return after == c.brightAfter ? 200 : 40;
        });
        const FeatureMap map = featuresOf(image, 8);
        ASSERT_GT(map.rows * map.cols, 0);
        for (int p = 0; p < 27; ++p) {
            const bool lit = p == c.bin || p == 18 + c.bin % 9;
            if (lit) {
                EXPECT_GT(planeSum(map, p), 0.5) << "plane " << p;
            } else {
                EXPECT_EQ(planeSum(map, p), 0.0) << "plane " << p;
            }
        }
        EXPECT_EQ(planeSum(map, 31), 0.0);
    }
}

TEST(ComputeFeatures, OppositeContrastsShareTheInsensitivePlane) {
    auto edge = [](bool brightRight) {
        return makeImage(40, 40, PixelDepth::U8, 3,
                         [=](int, int x, int) { return (x >= 20) == brightRight ? 200 : 40; });
    };
    const FeatureMap a = featuresOf(edge(true), 8);
    const FeatureMap b = featuresOf(edge(false), 8);
    ASSERT_GT(a.rows * a.cols, 0);
    for (int y = 0; y < a.rows; ++y) {
        for (int x = 0; x < a.cols; ++x) {
            EXPECT_EQ(a.at(y, x, 0), b.at(y, x, 9));
            EXPECT_EQ(a.at(y, x, 18), b.at(y, x, 18));
        }
    }
}

// Channel ramps: a ramp along x has dx = 2*slope, along y dy = 2*slope.
TEST(ComputeFeatures, StrongestChannelDecidesAndTheLowerOneWinsATie) {
    struct Case {
        const char* what;
        int slopeX[3];  // per channel: value slopeX*x + slopeY*y
        int slopeY[3];
        int bin;
    };
    const Case cases[] = {
        {"x ramp in 0 ties y ramp in 1", {2, 0, 0}, {0, 2, 0}, 0},
        {"y ramp in 0 ties x ramp in 1", {0, 2, 0}, {2, 0, 0}, 4},
        {"steeper y ramp in 2 beats both", {2, 0, 0}, {0, 2, 3}, 4},
        {"steeper x ramp in 1 beats y ramp in 0", {0, 3, 0}, {2, 0, 0}, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const TestImage image = makeImage(40, 40, PixelDepth::U8, 3,
                                          [&](int y, int x, int ch) { return c.slopeX[ch] * x + c.slopeY[ch] * y; });
        const FeatureMap map = featuresOf(image, 8);
        ASSERT_GT(map.rows * map.cols, 0);
        for (int p = 0; p < 18; ++p) {
            if (p == c.bin) {
                EXPECT_GT(planeSum(map, p), 0.5) << "plane " << p;
            } else {
                EXPECT_EQ(planeSum(map, p), 0.0) << "plane " << p;
            }
        }
    }
}

// A 3 x 3 image with cells of one pixel has one output cell, and only its
// centre pixel has a gradient: I = a*x in channel 0 gives dx = 2a, dy = 0,
// bin 0, magnitude 2a, all of it in the centre cell. All four blocks then
// hold just that cell: N = 1/sqrt(4a^2 + 0.0001) and each normalised value
// is v = min(2a*N, 0.2). Planes 0 and 18 are 0.5 * 4v = 2v, planes 27-30
// are 0.2357 * v, everything else 0.
TEST(ComputeFeatures, SingleCellWorkedByHand) {
    struct Case {
        float slope;
        double v;
    };
    const Case cases[] = {
        // 0.002 / sqrt(0.000004 + 0.0001) = 0.002 / 0.010198039 = 0.19611614
        {0.001f, 0.19611614},
        // 2 / sqrt(4.0001) is nearly 1: clipped to 0.2
        {1.0f, 0.2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("slope " + std::to_string(c.slope));
        const TestImage image =
            makeImage(3, 3, PixelDepth::F32, 3, [&](int, int x, int ch) { return ch == 0 ? c.slope * x : 0; });
        const FeatureMap map = featuresOf(image, 1);
        ASSERT_EQ(map.rows, 1);
        ASSERT_EQ(map.cols, 1);
        for (int p = 0; p < 32; ++p) {
            double expected = 0;
            if (p == 0 || p == 18) {
                expected = 2 * c.v;
            } else if (p >= 27 && p <= 30) {
                expected = 0.2357 * c.v;
            }
            EXPECT_NEAR(map.at(0, 0, p), expected, 1e-7) << "plane " << p;
        }
    }
}

// Images whose visible cell grid reaches past their last row and column
// (the clamped stencil) and cells of odd size.
TEST(ComputeFeatures, MatchesTheDirectDerivationOnSmallImages) {
    struct Case {
        int H, W, cs;
    };
    const Case cases[] = {{9, 11, 2}, {14, 17, 3}, {24, 20, 4}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.H) + " x " + std::to_string(c.W) + " cells of " + std::to_string(c.cs));
        const TestImage image = randomImage(c.H, c.W, 100 + c.cs);
        int out0 = 0, out1 = 0;
        const std::vector<double> expected = derivedFeatures(image, c.cs, &out0, &out1);
        const FeatureMap map = featuresOf(image, static_cast<float>(c.cs));
        ASSERT_EQ(map.rows, out0);
        ASSERT_EQ(map.cols, out1);
        ASSERT_GT(out0 * out1, 1);
        for (int y = 0; y < out0; ++y) {
            for (int x = 0; x < out1; ++x) {
                for (int p = 0; p < 32; ++p) {
                    EXPECT_NEAR(map.at(y, x, p), expected[(y * out1 + x) * 32 + p], 5e-6)
                        << y << "," << x << " plane " << p;
                }
            }
        }
    }
}

TEST(ComputeFeatures, RefusesImagesWithoutThreeChannels) {
    for (int channels : {1, 4}) {
        SCOPED_TRACE(std::to_string(channels) + " channels");
        const TestImage image =
            makeImage(40, 40, PixelDepth::U8, channels, [](int y, int x, int) { return 3 * x + y; });
        CapturedProblems problems;
        const FeatureMap map = drovan::computeFeatures(image.view(), 8, problems.report());
        EXPECT_EQ(problems.problems(), std::vector<drovan::Problem>{drovan::Problem::kImageNotColour});
        EXPECT_EQ(map.rows, 0);
        EXPECT_EQ(map.cols, 0);
    }
}
