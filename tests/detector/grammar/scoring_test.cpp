#include "grammar/scoring.h"

#include "support/model_builder.h"

#include <gtest/gtest.h>

#include <pthread.h>

#include <string>
#include <vector>

using namespace testmodel;

namespace {

const double F = kFloorScore;

void expectMap(const CvMat* map, int rows, int cols, const std::vector<double>& expected) {
    ASSERT_NE(map, nullptr);
    ASSERT_EQ(map->rows, rows);
    ASSERT_EQ(map->cols, cols);
    ASSERT_EQ(CV_MAT_TYPE(map->type), CV_64FC1);
    for (int y = 0; y < rows; ++y) {
        for (int x = 0; x < cols; ++x) {
            EXPECT_DOUBLE_EQ(at(map, y, x), expected[static_cast<size_t>(y) * cols + x]) << "at (" << y << ", " << x
                                                                                         << ")";
        }
    }
}

void expectIntMap(const CvMat* map, int rows, int cols, const std::vector<int>& expected) {
    ASSERT_NE(map, nullptr);
    ASSERT_EQ(CV_MAT_TYPE(map->type), CV_32SC1);
    ASSERT_EQ(map->rows, rows);
    ASSERT_EQ(map->cols, cols);
    for (int y = 0; y < rows; ++y) {
        for (int x = 0; x < cols; ++x) {
            EXPECT_EQ(CV_MAT_ELEM(*map, int32_t, y, x), expected[static_cast<size_t>(y) * cols + x]);
        }
    }
}

// 10 * row + column: every sample tells where it was taken.
CvMat* positionMap(int rows, int cols) {
    CvMat* m = cvCreateMat(rows, cols, CV_64FC1);
    for (int y = 0; y < rows; ++y) {
        for (int x = 0; x < cols; ++x) {
            CV_MAT_ELEM(*m, double, y, x) = 10.0 * y + x;
        }
    }
    return m;
}

}  // namespace

TEST(PadScoreMap, GrowsAtTheBottomAndRightAndKeepsTheSourceTopLeft) {
    CvMat* src = matrix(2, 2, {1, 2, 3, 4});
    CvMat* out = padScoreMap(src, 1, 2, -5.0);
    expectMap(out, 3, 4, {1, 2, -5, -5, 3, 4, -5, -5, -5, -5, -5, -5});
    CvMat* same = padScoreMap(src, 0, 0, -5.0);
    expectMap(same, 2, 2, {1, 2, 3, 4});
    EXPECT_NE(same, src);
    CvMat* onlyValue = padScoreMap(nullptr, 2, 3, F);
    expectMap(onlyValue, 2, 3, {F, F, F, F, F, F});
    cvReleaseMat(&src);
    cvReleaseMat(&out);
    cvReleaseMat(&same);
    cvReleaseMat(&onlyValue);
}

// Symbol 0 has one structural rule over the given children; symbols 1 and 2
// are terminals whose maps the tests set.
struct StructuralFixture : ::testing::Test {
    Model model;
    void SetUp() override {
        initModel(model, 3, 2, 1, 8);
        setTerminal(model, 1, 0, 1, 1);
        setTerminal(model, 2, 1, 1, 1);
        addRules(model, 0, 2);
    }
    Rule& rule() { return model.rules[0].list[0]; }
};

TEST_F(StructuralFixture, SameLevelAnchorsShiftAndSumWithFloorOutsideTheChild) {
    setTemplates(model, 1, 3, 3);
    setSymbolMaps(model, 1, {positionMap(3, 3)});
    setSymbolMaps(model, 2, {positionMap(3, 3)});
    makeStructural(rule(), {1, 2}, {{1, 0, 0}, {0, 2, 0}}, 0.5f, 1, 1);
    applyStructuralRule(&model, &rule(), 4, 4);
    ASSERT_EQ(rule().scoreCount, 1);
    EXPECT_TRUE(rule().ownsScore);
    // Child 1 contributes (y, x + 1), child 2 (y + 2, x); only row 0 has both.
    expectMap(rule().score[0], 3, 3,
              {0.5 + 1 + 20, 0.5 + 2 + 21, 0.5 + F + 22,   //
               0.5 + 11 + F, 0.5 + 12 + F, 0.5 + F + F,    //
               0.5 + 21 + F, 0.5 + 22 + F, 0.5 + F + F});
}

TEST_F(StructuralFixture, OneOctaveFinerChildIsSampledWithTheVirtualBorder) {
    // Two levels per octave: the parent at level 2 reads the child at level 0.
    model.interval = 1;
    model.scoreTemplatesCount = 3;
    model.setScoreTemplates(nullptr);
    model.scoreTemplates[0] = filled(4, 6, 0.0);
    model.scoreTemplates[1] = filled(4, 6, 0.0);
    model.scoreTemplates[2] = filled(2, 3, 0.0);
    setSymbolMaps(model, 1, {positionMap(4, 6), filled(4, 6, 100.0), filled(2, 3, 100.0)});
    makeStructural(rule(), {1}, {{0, 0, 1}}, 0.25f, 1, 1);
    applyStructuralRule(&model, &rule(), 1, 1);
    ASSERT_EQ(rule().scoreCount, 3);
    // Parent (y, x) takes child (2y - 1, 2x - 1): the first row and column
    // fall on the border the finer map lacks.
    expectMap(rule().score[2], 2, 3, {0.25 + F, 0.25 + F, 0.25 + F, 0.25 + F, 0.25 + 11, 0.25 + 13});
    // Levels without a level one octave finer get no term from the child.
    expectMap(rule().score[0], 4, 6, std::vector<double>(24, 0.25));
    expectMap(rule().score[1], 4, 6, std::vector<double>(24, 0.25));
}

TEST_F(StructuralFixture, AnchorBeyondTheChildMapGivesTheFloorEverywhere) {
    setTemplates(model, 1, 2, 2);
    setSymbolMaps(model, 1, {positionMap(2, 2)});
    makeStructural(rule(), {1}, {{100, 0, 0}}, 1.0f, 1, 1);
    applyStructuralRule(&model, &rule(), 0, 0);
    expectMap(rule().score[0], 2, 2, {1 + F, 1 + F, 1 + F, 1 + F});
}

TEST_F(StructuralFixture, EntryWithoutAnchorContributesTheFloor) {
    setTemplates(model, 1, 1, 2);
    setSymbolMaps(model, 1, {positionMap(1, 2)});
    makeStructural(rule(), {1}, {{0, 0, 0}}, 1.0f, 1, 1);
    rule().anchorCount = 0;  // the rule lists a symbol but no anchor for it
    applyStructuralRule(&model, &rule(), 0, 0);
    expectMap(rule().score[0], 1, 2, {1 + F, 1 + F});
    rule().anchorCount = 1;
}

// Symbols 1 and 2 are non-terminals with one deformation rule each; symbol 3
// is the terminal they transform.
struct DeformationFixture : ::testing::Test {
    Model model;
    void SetUp() override {
        initModel(model, 4, 1, 1, 8);
        setTerminal(model, 3, 0, 1, 1);
        addRules(model, 1, 1);
        addRules(model, 2, 1);
        setSymbolMaps(model, 3, {matrix(3, 1, {0, 10, 0}), matrix(1, 2, {5, 5})});
    }
};

TEST_F(DeformationFixture, TransformsTheChildInPlaceAndSharesItsMaps) {
    Rule& rule = model.rules[1].list[0];
    makeDeformation(rule, 3, 0.0, 1.0, 1.0, 0.0, 0.25f);
    applyDeformationRule(&model, &rule);
    ASSERT_EQ(rule.scoreCount, 2);
    ASSERT_EQ(rule.bestXCount, 2);
    ASSERT_EQ(rule.bestYCount, 2);
    EXPECT_FALSE(rule.ownsScore);
    const Symbol& child = model.symbols[3];
    EXPECT_EQ(rule.score[0], child.score[0]);
    EXPECT_EQ(rule.score[1], child.score[1]);
    // Column (0, 10, 0) with ay = 1: (9, 10, 9), all from row 1.
    expectMap(child.score[0], 3, 1, {9.25, 10.25, 9.25});
    expectIntMap(rule.bestY[0], 3, 1, {1, 1, 1});
    expectIntMap(rule.bestX[0], 3, 1, {0, 0, 0});
    // Row (5, 5) with bx = 1: the source to the right gains 1 at column 0.
    expectMap(child.score[1], 1, 2, {6.25, 5.25});
    expectIntMap(rule.bestX[1], 1, 2, {1, 1});
}

TEST_F(DeformationFixture, ChildOfTwoDeformationRulesIsNeitherTransformedTwiceNorShared) {
    Rule& first = model.rules[1].list[0];
    Rule& second = model.rules[2].list[0];
    makeDeformation(first, 3, 0.0, 0.0, 1.0, 0.0, 0.0f);
    makeDeformation(second, 3, 0.0, 0.0, 20.0, 0.0, 0.0f);
    applyDeformationRule(&model, &first);
    applyDeformationRule(&model, &second);
    EXPECT_TRUE(first.ownsScore);
    EXPECT_TRUE(second.ownsScore);
    expectMap(model.symbols[3].score[0], 3, 1, {0, 10, 0});
    expectMap(first.score[0], 3, 1, {9, 10, 9});
    expectMap(second.score[0], 3, 1, {0, 10, 0});
    EXPECT_NE(first.score[0], model.symbols[3].score[0]);
    EXPECT_NE(second.score[0], first.score[0]);
    // Releasing the model frees each map once (checked under the sanitizers).
}

TEST(SymbolScore, IsTheElementWiseMaximumOverTheRules) {
    Model model;
    initModel(model, 1, 0, 1, 8);
    Rule* rules = addRules(model, 0, 3);
    for (int r = 0; r < 3; ++r) {
        rules[r].type = 'S';
    }
    setRuleMaps(rules[0], {matrix(2, 2, {1, 5, 3, 2}), matrix(1, 1, {-1})});
    setRuleMaps(rules[1], {matrix(2, 2, {4, 0, 3, 7}), matrix(1, 1, {-2})});
    setRuleMaps(rules[2], {matrix(2, 2, {0, 0, 9, 0}), matrix(1, 1, {-3})});
    computeSymbolScore(&model, 0);
    const Symbol& symbol = model.symbols[0];
    ASSERT_EQ(symbol.scoreCount, 2);
    expectMap(symbol.score[0], 2, 2, {4, 5, 9, 7});
    expectMap(symbol.score[1], 1, 1, {-1});
    EXPECT_NE(symbol.score[0], rules[0].score[0]);
    expectMap(rules[0].score[0], 2, 2, {1, 5, 3, 2});
}

TEST(SymbolScore, SymbolWithoutRulesHasNoMaps) {
    Model model;
    initModel(model, 1, 0, 1, 8);
    computeSymbolScore(&model, 0);
    EXPECT_EQ(model.symbols[0].scoreCount, 0);
}

// The start symbol 0 gets the given maps; two levels per octave.
struct CandidateFixture : ::testing::Test {
    Model model;
    void SetUp() override { initModel(model, 1, 0, 2, 8); }
};

TEST_F(CandidateFixture, StrictlyAboveThresholdFromLevelIOnOrderedByShellSort) {
    setSymbolMaps(model, 0,
                  {filled(2, 2, 50.0), filled(2, 2, 50.0),  // below the octave: never candidates
                   matrix(2, 2, {0.5, 2, 1, 0.5}), matrix(1, 2, {2, 3})});
    Candidates c = collectCandidates(&model, 0.5);
    // Found as (x0 y1 L2 1), (x1 y0 L2 2), (x0 y0 L3 2), (x1 y0 L3 3); the
    // gap-3 pass brings the 3 to the front and the 1 to the back, and the two
    // 2s keep their order.
    ASSERT_EQ(c.count, 4);
    const int X[] = {2, 2, 1, 1}, Y[] = {1, 1, 1, 2}, L[] = {4, 3, 4, 3};
    const double S[] = {3, 2, 2, 1};
    for (int k = 0; k < 4; ++k) {
        EXPECT_EQ(c.X[k], X[k]) << k;
        EXPECT_EQ(c.Y[k], Y[k]) << k;
        EXPECT_EQ(c.L[k], L[k]) << k;
        EXPECT_EQ(c.S[k], S[k]) << k;
    }
    freeCandidates(&c);
}

TEST_F(CandidateFixture, NoneWhenNothingScoresAboveOrThePyramidHasNoSecondOctave) {
    struct Case {
        const char* what;
        int levels;
        double thresh;
    };
    const Case cases[] = {
        {"threshold equal to the best score", 4, 7.0},
        {"threshold above every score", 4, 8.0},
        {"only the first octave", 2, -100.0},
    };
    for (const Case& k : cases) {
        Model m;
        initModel(m, 1, 0, 2, 8);
        Symbol& start = m.symbols[0];
        start.scoreCount = k.levels;
        start.score = new CvMat*[k.levels];
        for (int l = 0; l < k.levels; ++l) {
            start.score[l] = filled(2, 2, 7.0);
        }
        Candidates c = collectCandidates(&m, k.thresh);
        EXPECT_EQ(c.count, 0) << k.what;
        freeCandidates(&c);
    }
}

TEST_F(CandidateFixture, TopLeftOfTheFirstCandidateLevelIsOneOneIPlusOne) {
    setSymbolMaps(model, 0, {filled(1, 1, 0), filled(1, 1, 0), matrix(2, 2, {9, 0, 0, 0})});
    Candidates c = collectCandidates(&model, 1.0);
    ASSERT_EQ(c.count, 1);
    EXPECT_EQ(c.X[0], 1);
    EXPECT_EQ(c.Y[0], 1);
    EXPECT_EQ(c.L[0], 3);
    freeCandidates(&c);
}

// A uniform 64 x 64 image gives features of 0 apart from the boundary plane;
// with cells of 8 pixels, one level per octave and maxsize 2 x 2 the padded
// levels are 20 x 20 (level 0) and 12 x 12 (level 1) cells, with border rows
// and columns 0 to 2 and the last three.
TEST(FilterResponses, PadToTheLevelSizeAndGiveTheFloorWhereAFilterCannotApply) {
    Model model;
    initModel(model, 5, 4, 1, 8);
    model.maxsize = ints({2, 2});
    setTerminal(model, 0, 0, 1, 1);
    setTerminal(model, 1, 1, 2, 3);
    setTerminal(model, 2, 2, 13, 1);      // taller than level 1
    setTerminal(model, 3, 3, 1, 1, 31);   // planes differ from the features
    model.symbols[4].type = 'T';          // a terminal without a filter
    for (int f = 0; f < 3; ++f) {
        setWeight(model, f, 0, 0, 31, 1.0);
    }
    IplImage* image = cvCreateImage(cvSize(64, 64), IPL_DEPTH_8U, 3);
    cvSet(image, cvScalarAll(90));
    FeaturePyramid pyramid(image, &model, -1, -1);
    cvReleaseImage(&image);
    ASSERT_EQ(pyramid.numlevels, 2);
    computeFilterResponses(&model, &pyramid);

    ASSERT_EQ(model.scoreTemplatesCount, 2);
    expectMap(model.scoreTemplates[0], 20, 20, std::vector<double>(400, 0.0));
    expectMap(model.scoreTemplates[1], 12, 12, std::vector<double>(144, 0.0));
    for (int s = 0; s < 5; ++s) {
        ASSERT_EQ(model.symbols[s].scoreCount, 2) << s;
    }
    auto border = [](int y, int x, int size) { return (y < 3 || x < 3 || y >= size - 3 || x >= size - 3) ? 1.0 : 0.0; };
    // Level 1: the 1 x 1 filter fills 12 x 12; the 2 x 3 one gives 11 x 10
    // and is padded with the floor; the 13 x 1 one does not fit.
    const CvMat* small = model.symbols[0].score[1];
    const CvMat* wide = model.symbols[1].score[1];
    for (int y = 0; y < 12; ++y) {
        for (int x = 0; x < 12; ++x) {
            EXPECT_EQ(at(small, y, x), border(y, x, 12));
            EXPECT_EQ(at(wide, y, x), (y < 11 && x < 10) ? border(y, x, 12) : kFloorScore) << y << ", " << x;
            EXPECT_EQ(at(model.symbols[2].score[1], y, x), kFloorScore);
        }
    }
    // Level 0: the tall filter fits and gives 8 x 20.
    const CvMat* tall = model.symbols[2].score[0];
    ASSERT_EQ(tall->rows, 20);
    ASSERT_EQ(tall->cols, 20);
    for (int y = 0; y < 20; ++y) {
        for (int x = 0; x < 20; ++x) {
            EXPECT_EQ(at(tall, y, x), y < 8 ? border(y, x, 20) : kFloorScore) << y << ", " << x;
        }
    }
    for (int s : {3, 4}) {
        for (int l = 0; l < 2; ++l) {
            const CvMat* map = model.symbols[s].score[l];
            EXPECT_EQ(cvCountNonZero(map), map->rows * map->cols);
            double lowest, highest;
            cvMinMaxLoc(map, &lowest, &highest);
            EXPECT_EQ(lowest, kFloorScore) << "symbol " << s;
            EXPECT_EQ(highest, kFloorScore) << "symbol " << s;
        }
    }
}

// When the convolution cannot start a thread for a filter it hands back no
// response for it; the terminal then scores the floor everywhere.
TEST(FilterResponses, FilterWhoseThreadCannotStartScoresTheFloor) {
    Model model;
    initModel(model, 1, 1, 1, 8);
    model.maxsize = ints({1, 1});
    setTerminal(model, 0, 0, 1, 1);
    setWeight(model, 0, 0, 0, 31, 1.0);
    IplImage* image = cvCreateImage(cvSize(64, 64), IPL_DEPTH_8U, 3);
    cvSet(image, cvScalarAll(90));
    FeaturePyramid pyramid(image, &model, -1, -1);
    cvReleaseImage(&image);

    // A default stack no system can map makes every thread creation fail.
    pthread_attr_t saved;
    ASSERT_EQ(pthread_getattr_default_np(&saved), 0);
    pthread_attr_t impossible;
    pthread_attr_init(&impossible);
    ASSERT_EQ(pthread_attr_setstacksize(&impossible, size_t(1) << 46), 0);
    ASSERT_EQ(pthread_setattr_default_np(&impossible), 0);
    testing::internal::CaptureStdout();
    computeFilterResponses(&model, &pyramid);
    const std::string printed = testing::internal::GetCapturedStdout();
    pthread_setattr_default_np(&saved);
    pthread_attr_destroy(&impossible);
    pthread_attr_destroy(&saved);

    EXPECT_NE(printed.find("Error creating threads"), std::string::npos);
    ASSERT_EQ(model.symbols[0].scoreCount, pyramid.numlevels);
    for (int l = 0; l < pyramid.numlevels; ++l) {
        const CvMat* map = model.symbols[0].score[l];
        ASSERT_EQ(map->rows, 1);
        ASSERT_EQ(map->cols, 1);
        EXPECT_EQ(at(map, 0, 0), kFloorScore);
    }
}
