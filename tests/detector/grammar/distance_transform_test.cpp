#include "grammar/distance_transform.h"

#include "support/vector_targets.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <string>
#include <vector>

namespace {

using drovan::Grid;

// Row-major values make the tables below read like the maps they describe.
Grid<double> makeScoreMap(int rows, int cols, const std::vector<double>& rowMajor) {
    Grid<double> map(rows, cols);
    for (int y = 0; y < rows; ++y) {
        for (int x = 0; x < cols; ++x) {
            map.at(y, x) = rowMajor[static_cast<size_t>(y) * cols + x];
        }
    }
    return map;
}

struct Transform {
    Grid<double> M;
    Grid<int32_t> Ix;
    Grid<int32_t> Iy;
};

void expectShape(const Transform& t, int rows, int cols) {
    ASSERT_EQ(t.M.rows, rows);
    ASSERT_EQ(t.M.cols, cols);
    ASSERT_EQ(t.Ix.rows, rows);
    ASSERT_EQ(t.Ix.cols, cols);
    ASSERT_EQ(t.Iy.rows, rows);
    ASSERT_EQ(t.Iy.cols, cols);
}

TEST(DistanceTransform, SmallMapsWithKnownResults) {
    struct Case {
        const char* name;
        int rows, cols;
        std::vector<double> scores;
        double ax, bx, ay, by;
        std::vector<double> M;
        std::vector<int> Ix, Iy;
    };
    const std::vector<Case> cases = {
        {"peak in a column spreads at quadratic cost", 3, 1, {0, 10, 0}, 0, 0, 1, 0, {9, 10, 9}, {0, 0, 0},
         {1, 1, 1}},
        {"positive linear term favours sources to the right", 1, 2, {5, 5}, 0, 1, 0, 0, {6, 5}, {1, 1}, {0, 0}},
        {"negative linear term favours sources to the left", 1, 2, {5, 5}, 0, -1, 0, 0, {5, 6}, {0, 0}, {0, 0}},
        {"ties keep the smaller row", 3, 1, {3, 1, 3}, 0, 0, 0, 0, {3, 3, 3}, {0, 0, 0}, {0, 0, 0}},
        {"free movement reaches the maximum from the smallest column holding it", 3, 4,
         {1, 2, 3, 9,  //
          4, 0, 9, 0,  //
          0, 5, 9, 2},
         0, 0, 0, 0, std::vector<double>(12, 9), std::vector<int>(12, 2), std::vector<int>(12, 1)},
        {"costs too high to move leave every cell on itself", 2, 3,
         {1.5, -2, 7,  //
          0.25, 3, -8},
         1e9, 0, 1e9, 0, {1.5, -2, 7, 0.25, 3, -8}, {0, 1, 2, 0, 1, 2}, {0, 0, 0, 1, 1, 1}},
        {"vertical linear term is signed like the horizontal one", 2, 1, {4, 4}, 0, 0, 0, 2, {6, 4}, {0, 0},
         {1, 1}},
        {"one cell", 1, 1, {-3}, 1, 1, 1, 1, {-3}, {0}, {0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Grid<double> scores = makeScoreMap(c.rows, c.cols, c.scores);
        Transform t;
        drovan::distanceTransform(scores, c.ax, c.bx, c.ay, c.by, &t.M, &t.Ix, &t.Iy);
        expectShape(t, c.rows, c.cols);
        for (int y = 0; y < c.rows; ++y) {
            for (int x = 0; x < c.cols; ++x) {
                const size_t k = static_cast<size_t>(y) * c.cols + x;
                SCOPED_TRACE("cell " + std::to_string(y) + "," + std::to_string(x));
                EXPECT_EQ(t.M.at(y, x), c.M[k]);
                EXPECT_EQ(t.Ix.at(y, x), c.Ix[k]);
                EXPECT_EQ(t.Iy.at(y, x), c.Iy[k]);
            }
        }
    }
}

// Exhaustive maximum over all sources, the terms subtracted in the same order
// as the transform, scanning columns then rows so that the first strict
// maximum is the smallest column and, within it, the smallest row.
void bruteForce(const Grid<double>& scores, double ax, double bx, double ay, double by, int y, int x, double* best,
                int* bestX, int* bestY) {
    bool found = false;
    for (int sx = 0; sx < scores.cols; ++sx) {
        for (int sy = 0; sy < scores.rows; ++sy) {
            const int dy = y - sy, dx = x - sx;
            const double v = scores.at(sy, sx) - ay * (dy * dy) - by * dy - ax * (dx * dx) - bx * dx;
            if (!found || v > *best) {
                *best = v;
                *bestX = sx;
                *bestY = sy;
                found = true;
            }
        }
    }
}

// Scores and coefficients are multiples of 1/4 with few distinct values, so
// every value is exact and ties are frequent: the divide and conquer must
// agree with the exhaustive search on values and on the smallest maximiser.
TEST(DistanceTransform, AgreesWithExhaustiveSearch) {
    std::mt19937 random(41);
    std::uniform_int_distribution<int> score(-12, 12);
    const double quadratic[] = {0, 0.25, 0.5, 1, 3};
    const double linear[] = {-1.5, -0.5, 0, 0.5, 2};
    std::uniform_int_distribution<int> pick(0, 4);
    const int shapes[][2] = {{1, 1}, {1, 9}, {9, 1}, {2, 2}, {7, 9}, {16, 13}, {33, 40}};
    for (const auto& shape : shapes) {
        for (int trial = 0; trial < 6; ++trial) {
            const int rows = shape[0], cols = shape[1];
            std::vector<double> values;
            for (int k = 0; k < rows * cols; ++k) {
                values.push_back(score(random) / 4.0);
            }
            const double ax = quadratic[pick(random)], ay = quadratic[pick(random)];
            const double bx = linear[pick(random)], by = linear[pick(random)];
            SCOPED_TRACE(std::to_string(rows) + "x" + std::to_string(cols) + " ax " + std::to_string(ax) + " bx " +
                         std::to_string(bx) + " ay " + std::to_string(ay) + " by " + std::to_string(by));
            const Grid<double> scores = makeScoreMap(rows, cols, values);
            Transform t;
            drovan::distanceTransform(scores, ax, bx, ay, by, &t.M, &t.Ix, &t.Iy);
            expectShape(t, rows, cols);
            int wrong = 0;
            for (int y = 0; y < rows; ++y) {
                for (int x = 0; x < cols; ++x) {
                    double best = 0;
                    int bestX = -1, bestY = -1;
                    bruteForce(scores, ax, bx, ay, by, y, x, &best, &bestX, &bestY);
                    wrong += t.M.at(y, x) != best || t.Ix.at(y, x) != bestX || t.Iy.at(y, x) != bestY;
                }
            }
            EXPECT_EQ(wrong, 0);
        }
    }
}

// Grammar scoring transforms a map in place, adds the rule's offset and
// keeps each cell's choice as one column-major index, on the AVX2 and AVX-512
// targets running sixteen columns (and rows) side by side in lanes: on every target
// the same numbers as the straightforward transform into separate maps, for
// every shape around the width of those lanes, with many ties, infinities
// and NaNs among the scores, and with costs of either sign.
class TransformTargets : public testtargets::OnEveryTarget {};

TEST_P(TransformTargets, InPlaceFormMatchesTheSeparateMaps) {
    std::mt19937 random(47);
    std::uniform_int_distribution<int> coarse(-4, 4);
    std::uniform_real_distribution<double> fine(-3, 3);
    std::uniform_int_distribution<int> special(0, 40);
    const double costs[][4] = {{0.3, -0.1, 0.7, 0.2}, {0, 0, 0, 0}, {0.01, 0.5, 1e-3, -0.25},
                               {-0.5, 1, -2, -1},     {1e9, 0, 1e9, 0}};
    int lanesCovered = 0;
    for (int rows : {1, 2, 7, 8, 9, 12, 13, 15, 16, 17, 33}) {
        for (int cols : {1, 7, 8, 9, 12, 13, 16, 23}) {
            for (const auto& c : costs) {
                std::vector<double> values;
                for (int k = 0; k < rows * cols; ++k) {
                    const int kind = special(random);
                    values.push_back(kind == 0   ? INFINITY
                                     : kind == 1 ? -INFINITY
                                     : kind == 2 ? NAN
                                     : kind < 20 ? coarse(random) * 0.5
                                                 : fine(random));
                }
                SCOPED_TRACE(std::to_string(rows) + " x " + std::to_string(cols) + " ax " + std::to_string(c[0]));
                const Grid<double> scores = makeScoreMap(rows, cols, values);
                Transform t;
                drovan::distanceTransform(scores, c[0], c[1], c[2], c[3], &t.M, &t.Ix, &t.Iy);
                Grid<double> map = makeScoreMap(rows, cols, values);
                Grid<int32_t> choice(rows, cols);
                const float offset = -0.37f;
                drovan::transformMap(map.data(), map.data(), rows, cols, drovan::DeformationCost{c[0], c[1], c[2], c[3]},
                                     offset, choice.data(), target());
                for (int y = 0; y < rows; ++y) {
                    for (int x = 0; x < cols; ++x) {
                        const double expected = t.M.at(y, x) + static_cast<double>(offset);
                        ASSERT_TRUE(map.at(y, x) == expected || (std::isnan(map.at(y, x)) && std::isnan(expected)))
                            << y << "," << x << ": " << map.at(y, x) << " vs " << expected;
                        ASSERT_EQ(choice.at(y, x), t.Ix.at(y, x) * rows + t.Iy.at(y, x)) << y << "," << x;
                    }
                }
                lanesCovered += (rows >= 12 || cols >= 12) ? 1 : 0;
            }
        }
    }
    EXPECT_GT(lanesCovered, 0);
}

INSTANTIATE_TEST_SUITE_P(AllTargets, TransformTargets, testtargets::allTargets(), testtargets::targetCaseName);

// A target that this processor does not run is refused before anything is
// written, never tried.
TEST(DistanceTransform, RefusesATargetTheProcessorLacks) {
    for (drovan::VectorTarget target : {drovan::VectorTarget::kAvx512, drovan::VectorTarget::kAvx2}) {
        if (drovan::targetSupported(target)) {
            continue;
        }
        std::vector<double> map(4, 1.0);
        std::vector<int32_t> choice(4, -5);
        EXPECT_THROW(drovan::transformMap(map.data(), map.data(), 2, 2, drovan::DeformationCost{1, 0, 1, 0}, 0.5,
                                          choice.data(), target),
                     drovan::UnsupportedTarget);
        EXPECT_EQ(map, std::vector<double>(4, 1.0));
        EXPECT_EQ(choice, std::vector<int32_t>(4, -5));
        return;
    }
    GTEST_SKIP() << "this processor runs every target";
}

// A pass over every third element touches only those elements and gives the
// same result as over a packed copy.
TEST(DistanceTransform1D, StridedPassTouchesOnlyItsElements) {
    const std::vector<double> packed = {2, -1, 7, 7, 0, 3, -4};
    const int n = static_cast<int>(packed.size()), step = 3;
    std::vector<double> strided(n * step, 99), dst(n * step, -77);
    std::vector<int32_t> idx(n * step, -5);
    for (int i = 0; i < n; ++i) {
        strided[i * step] = packed[i];
    }
    std::vector<double> packedDst(n);
    std::vector<int32_t> packedIdx(n);
    drovan::distanceTransform1D(packed.data(), packedDst.data(), packedIdx.data(), 1, 0, n - 1, 0, n - 1, 0.5, 0.25);
    drovan::distanceTransform1D(strided.data(), dst.data(), idx.data(), step, 0, n - 1, 0, n - 1, 0.5, 0.25);
    for (int k = 0; k < n * step; ++k) {
        if (k % step == 0) {
            EXPECT_EQ(dst[k], packedDst[k / step]) << "element " << k;
            EXPECT_EQ(idx[k], packedIdx[k / step]) << "element " << k;
        } else {
            EXPECT_EQ(dst[k], -77) << "element " << k;
            EXPECT_EQ(idx[k], -5) << "element " << k;
        }
    }
    // Target 2 and 3 sit on the two equal peaks; each keeps its own.
    EXPECT_EQ(packedIdx[2], 2);
    EXPECT_EQ(packedIdx[3], 3);
}

// With a negative quadratic coefficient the search ranges no longer hold the
// true maximum, but the same procedure runs, ends, and points inside the map
// at a source whose score it reports.
TEST(DistanceTransform, NegativeQuadraticCostStillEndsInsideTheMap) {
    std::mt19937 random(43);
    std::uniform_int_distribution<int> score(-20, 20);
    std::vector<double> values;
    for (int k = 0; k < 12 * 15; ++k) {
        values.push_back(score(random));
    }
    const Grid<double> scores = makeScoreMap(12, 15, values);
    Transform t;
    drovan::distanceTransform(scores, -0.5, 1, -2, -1, &t.M, &t.Ix, &t.Iy);
    expectShape(t, 12, 15);
    for (int y = 0; y < 12; ++y) {
        for (int x = 0; x < 15; ++x) {
            const int sx = t.Ix.at(y, x), sy = t.Iy.at(y, x);
            ASSERT_TRUE(sx >= 0 && sx < 15 && sy >= 0 && sy < 12) << y << "," << x;
            const int dy = y - sy, dx = x - sx;
            EXPECT_EQ(t.M.at(y, x), scores.at(sy, sx) + 2.0 * (dy * dy) + dy + 0.5 * (dx * dx) - dx);
        }
    }
}

}  // namespace
