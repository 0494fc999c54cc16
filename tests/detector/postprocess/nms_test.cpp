#include "postprocess/nms.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <string>
#include <vector>

namespace {

struct Box {
    double x1, y1, x2, y2, score;
};

std::vector<drovan::ScoredBox> candidatesOf(const std::vector<Box>& boxes) {
    std::vector<drovan::ScoredBox> candidates;
    for (const Box& b : boxes) {
        candidates.push_back({{b.x1, b.y1, b.x2, b.y2}, b.score});
    }
    return candidates;
}

// The picks of the suppression, which must be those of the straightforward
// procedure.
std::vector<int32_t> suppress(const std::vector<Box>& boxes, double overlap) {
    const std::vector<drovan::ScoredBox> candidates = candidatesOf(boxes);
    const std::vector<int32_t> picks = drovan::nonMaxSuppression(candidates, overlap);
    EXPECT_EQ(picks, drovan::nonMaxSuppressionReference(candidates, overlap));
    return picks;
}

using Picks = std::vector<int32_t>;

TEST(NonMaxSuppression, KeepsTheBestOfEachClusterByTheCandidatesOwnArea) {
    struct Case {
        const char* name;
        std::vector<Box> boxes;
        double overlap;
        Picks picks;
    };
    const Box a{0, 0, 9, 9, 2};
    const std::vector<Case> cases = {
        {"single candidate", {{3, 4, 5, 6, -1}}, 0.5, {0}},
        {"identical boxes keep the higher score", {{0, 0, 9, 9, 1}, {0, 0, 9, 9, 2}}, 0.5, {1}},
        // B = (5, 0, 14, 9): 5 x 10 = 50 shared pixels of B's 100.
        {"half covered is not more than one half", {a, {5, 0, 14, 9, 1}}, 0.5, {0, 1}},
        {"half covered is more than 0.49", {a, {5, 0, 14, 9, 1}}, 0.49, {0}},
        {"touching boxes share no pixel", {a, {10, 0, 19, 9, 1}}, 0.0, {0, 1}},
        {"one shared pixel column counts", {a, {9, 0, 18, 9, 1}}, 0.05, {0}},
        {"one shared pixel column is a tenth", {a, {9, 0, 18, 9, 1}}, 0.1, {0, 1}},
        {"touching rows share no pixel", {a, {0, 10, 9, 19, 1}}, 0.0, {0, 1}},
        {"small box inside a better large box goes", {{0, 0, 19, 19, 2}, {5, 5, 9, 9, 1}}, 0.5, {0}},
        // 25 pixels of the large box's 400.
        {"large box around a better small box stays", {{5, 5, 9, 9, 2}, {0, 0, 19, 19, 1}}, 0.5, {0, 1}},
        {"overlap 1 keeps everything", {{0, 0, 19, 19, 3}, {0, 0, 19, 19, 2}, {2, 2, 5, 5, 1}}, 1.0, {0, 1, 2}},
        {"picks come by decreasing score", {{0, 0, 4, 4, 0.3}, {10, 0, 14, 4, 0.9}, {20, 0, 24, 4, 0.5}}, 0.5,
         {1, 2, 0}},
        {"a suppressed box suppresses nothing",
         {{0, 0, 9, 9, 3}, {4, 0, 13, 9, 2}, {8, 0, 17, 9, 1}}, 0.5, {0, 2}},
        {"negative scores", {{0, 0, 9, 9, -3}, {1, 1, 9, 9, -1}, {40, 40, 50, 50, -2}}, 0.5, {1, 2}},
        {"fractional coordinates", {{0.5, 0, 9.5, 9, 2}, {5.5, 0, 14.5, 9, 1}}, 0.5, {0, 1}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(suppress(c.boxes, c.overlap), c.picks);
    }
}

// Equal scores are taken in the order the ascending Shell sort leaves them,
// the last one first. For the scores {3, 1, 2, 1, 0} that sort places row 3
// before row 1, the reverse of a stable sort.
TEST(NonMaxSuppression, EqualScoresFollowTheShellSortOrder) {
    struct Case {
        const char* name;
        std::vector<Box> boxes;
        Picks picks;
    };
    const std::vector<Case> cases = {
        {"two equal disjoint boxes: the later row first", {{0, 0, 4, 4, 1}, {10, 0, 14, 4, 1}}, {1, 0}},
        {"three equal disjoint boxes", {{0, 0, 4, 4, 1}, {10, 0, 14, 4, 1}, {20, 0, 24, 4, 1}}, {2, 1, 0}},
        {"equal identical boxes keep only the later row", {{0, 0, 4, 4, 1}, {0, 0, 4, 4, 1}}, {1}},
        {"sort order that is not stable",
         {{0, 0, 4, 4, 3}, {10, 0, 14, 4, 1}, {20, 0, 24, 4, 2}, {30, 0, 34, 4, 1}, {40, 0, 44, 4, 0}},
         {0, 2, 1, 3, 4}},
        {"the sort decides which of two equal identical boxes survives",
         {{0, 0, 4, 4, 3}, {10, 0, 14, 4, 1}, {20, 0, 24, 4, 2}, {10, 0, 14, 4, 1}, {40, 0, 44, 4, 0}},
         {0, 2, 1, 4}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(suppress(c.boxes, 0.5), c.picks);
    }
}

// A box without extent (x2 < x1 or y2 < y1, or exactly one short of a pixel)
// shares no pixel with any box, so it neither suppresses nor is suppressed and
// is kept in score order; no division by its area happens.
TEST(NonMaxSuppression, BoxesWithoutExtentAreKeptAndSuppressNothing) {
    struct Case {
        const char* name;
        std::vector<Box> boxes;
        Picks picks;
    };
    const Box big{0, 0, 19, 19, 5};
    const std::vector<Case> cases = {
        {"inverted box inside a picked box", {big, {9, 9, 2, 2, 1}}, {0, 1}},
        {"zero-width box inside a picked box", {big, {5, 5, 4, 9, 1}}, {0, 1}},
        {"zero-height box inside a picked box", {big, {5, 5, 9, 4, 1}}, {0, 1}},
        {"box inverted in both directions", {big, {15, 15, 3, 3, 1}}, {0, 1}},
        {"better inverted box over a normal box", {{19, 19, 0, 0, 9}, {0, 0, 19, 19, 1}}, {0, 1}},
        {"better zero-area box over a normal box", {{5, 5, 4, 4, 9}, {0, 0, 19, 19, 1}}, {0, 1}},
        {"degenerate boxes alone", {{3, 3, 2, 2, 1}, {3, 3, 2, 2, 2}}, {1, 0}},
        {"normal boxes around them still suppress each other",
         {big, {9, 9, 2, 2, 4}, {1, 1, 18, 18, 3}}, {0, 1}},
        {"a box reaching to infinity is never covered", {{-INFINITY, 0, 19, 19, 2}, big, {30, 0, 40, 10, 1}},
         {1, 0, 2}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(suppress(c.boxes, 0.5), c.picks);
    }
}

TEST(NonMaxSuppression, EmptyTableGivesNoPicks) {
    EXPECT_TRUE(drovan::nonMaxSuppression({}, 0.5).empty());
    EXPECT_TRUE(drovan::nonMaxSuppressionReference({}, 0.5).empty());
}

// Thousands of boxes on a coarse grid, with few distinct scores and many
// exact overlaps: the one-pass rounds keep exactly the procedure's picks.
TEST(NonMaxSuppression, LargeTablesGiveTheProceduresPicks) {
    std::mt19937 random(11);
    std::uniform_int_distribution<int> corner(0, 40), extent(-1, 12), score(0, 6);
    for (double overlap : {0.0, 0.3, 0.5, 0.9}) {
        std::vector<Box> boxes;
        for (int k = 0; k < 3000; ++k) {
            const double x = corner(random), y = corner(random);
            boxes.push_back({x, y, x + extent(random), y + extent(random), score(random) * 0.5});
        }
        SCOPED_TRACE(overlap);
        suppress(boxes, overlap);
    }
}

// Detection hands its boxes over zero-based, the tables of the facade
// one-based: moving every box by whole pixels keeps the picks.
TEST(NonMaxSuppression, PicksDoNotDependOnThePixelOrigin) {
    std::mt19937 random(5);
    std::uniform_int_distribution<int> corner(-20, 40), extent(-1, 12), score(0, 6);
    std::vector<Box> boxes;
    for (int k = 0; k < 500; ++k) {
        const double x = corner(random), y = corner(random);
        boxes.push_back({x, y, x + extent(random), y + extent(random), score(random) * 0.5});
    }
    const Picks picks = suppress(boxes, 0.5);
    for (double shift : {1.0, -1.0, 640.0}) {
        std::vector<Box> moved = boxes;
        for (Box& b : moved) {
            b = {b.x1 + shift, b.y1 + shift, b.x2 + shift, b.y2 + shift, b.score};
        }
        EXPECT_EQ(suppress(moved, 0.5), picks) << "shifted by " << shift;
    }
}

// A cluster of many shifted copies collapses to its best box whatever the
// order of the rows; boxes far apart survive.
TEST(NonMaxSuppression, ManyCandidatesLeaveOnePerCluster) {
    std::vector<Box> boxes;
    for (int k = 0; k < 40; ++k) {
        const double shift = (k * 7) % 5;
        const double cluster = 1000.0 * (k % 3);
        const double score = (k * 13) % 40;
        boxes.push_back({cluster + shift, shift, cluster + shift + 50, shift + 80, score});
    }
    // Scores 0..39 each once; the best of cluster c is the best k with k % 3 == c.
    Picks expected;
    for (int score = 39; score >= 0 && expected.size() < 3; --score) {
        for (int k = 0; k < 40; ++k) {
            if ((k * 13) % 40 == score) {
                bool clusterTaken = false;
                for (int32_t p : expected) {
                    clusterTaken = clusterTaken || p % 3 == k % 3;
                }
                if (!clusterTaken) {
                    expected.push_back(k);
                }
            }
        }
    }
    EXPECT_EQ(suppress(boxes, 0.5), expected);
}

}  // namespace
