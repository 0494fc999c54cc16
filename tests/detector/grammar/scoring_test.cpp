// The grammar's steps on maps worked out by hand, the candidates taken from
// the start symbol's maps, and the filter responses of a uniform image.
#include "grammar/scoring.h"

#include "facade/pipeline.h"
#include "support/captured_problems.h"
#include "support/grammar_rig.h"
#include "support/record_builder.h"

#include <gtest/gtest.h>

#include <pthread.h>

#include <opencv2/core.hpp>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

using namespace testrecord;
using drovan::LevelSize;

namespace {

const double F = drovan::kFloorScore;

// 10 * row + column: every sample tells where it was taken.
std::vector<double> positions(int rows, int cols) {
    std::vector<double> values;
    for (int y = 0; y < rows; ++y) {
        for (int x = 0; x < cols; ++x) {
            values.push_back(10.0 * y + x);
        }
    }
    return values;
}

std::vector<double> same(size_t count, double value) { return std::vector<double>(count, value); }

void expectMap(const std::vector<double>& actual, const std::vector<double>& expected) {
    ASSERT_EQ(actual.size(), expected.size());
    for (size_t k = 0; k < actual.size(); ++k) {
        EXPECT_DOUBLE_EQ(actual[k], expected[k]) << "element " << k;
    }
}

// Symbol 0 has one structural rule over the given children; symbols 1 and 2
// are terminals whose maps the tests set.
struct StructuralFixture : ::testing::Test {
    drovan::ModelRecord model;
    void SetUp() override {
        model = grammarRecord(3, 2, 1, 8);
        setTerminal(model, 1, 0, 1, 1);
        setTerminal(model, 2, 1, 1, 1);
        addRules(model, 0, 2);
    }
    drovan::RuleRecord& rule() { return rulesOf(model, 0)[0]; }
};

TEST_F(StructuralFixture, SameLevelAnchorsShiftAndSumWithFloorOutsideTheChild) {
    makeStructural(rule(), {1, 2}, {{1, 0, 0}, {0, 2, 0}}, 0.5f, 1, 1);
    GrammarRig rig(model, {{3, 3}}, 4, 4);
    rig.set(rig.terminalValue(1), 0, positions(3, 3));
    rig.set(rig.terminalValue(2), 0, positions(3, 3));
    rig.apply(0, 0);
    // Child 1 contributes (y, x + 1), child 2 (y + 2, x); only row 0 has both.
    expectMap(rig.map(rig.ruleValue(0, 0), 0),
              {0.5 + 1 + 20, 0.5 + 2 + 21, 0.5 + F + 22,  //
               0.5 + 11 + F, 0.5 + 12 + F, 0.5 + F + F,   //
               0.5 + 21 + F, 0.5 + 22 + F, 0.5 + F + F});
}

TEST_F(StructuralFixture, OneOctaveFinerChildIsSampledWithTheVirtualBorder) {
    // Two levels per octave: the parent at level 2 reads the child at level 0.
    model.interval = 1;
    makeStructural(rule(), {1}, {{0, 0, 1}}, 0.25f, 1, 1);
    GrammarRig rig(model, {{4, 6}, {4, 6}, {2, 3}}, 1, 1);
    rig.set(rig.terminalValue(1), 0, positions(4, 6));
    rig.set(rig.terminalValue(1), 1, same(24, 100.0));
    rig.set(rig.terminalValue(1), 2, same(6, 100.0));
    rig.apply(0, 0);
    const int out = rig.ruleValue(0, 0);
    // Parent (y, x) takes child (2y - 1, 2x - 1): the first row and column
    // fall on the border the finer map lacks.
    expectMap(rig.map(out, 2), {0.25 + F, 0.25 + F, 0.25 + F, 0.25 + F, 0.25 + 11, 0.25 + 13});
    // Levels without a level one octave finer get no term from the child.
    expectMap(rig.map(out, 0), same(24, 0.25));
    expectMap(rig.map(out, 1), same(24, 0.25));
}

TEST_F(StructuralFixture, AnchorBeyondTheChildMapGivesTheFloorEverywhere) {
    makeStructural(rule(), {1}, {{100, 0, 0}}, 1.0f, 1, 1);
    GrammarRig rig(model, {{2, 2}});
    rig.set(rig.terminalValue(1), 0, positions(2, 2));
    rig.apply(0, 0);
    expectMap(rig.map(rig.ruleValue(0, 0), 0), {1 + F, 1 + F, 1 + F, 1 + F});
}

TEST_F(StructuralFixture, EntryWithoutAnchorContributesTheFloor) {
    makeStructural(rule(), {1}, {{0, 0, 0}}, 1.0f, 1, 1);
    rule().anchor->clear();  // the rule lists a symbol but no anchor for it
    GrammarRig rig(model, {{1, 2}});
    rig.set(rig.terminalValue(1), 0, positions(1, 2));
    rig.apply(0, 0);
    expectMap(rig.map(rig.ruleValue(0, 0), 0), {1 + F, 1 + F});
}

// Symbols 1 and 2 are non-terminals with one deformation rule each, reached
// from the start symbol's two rules; symbol 3 is the terminal they
// transform.
struct DeformationFixture : ::testing::Test {
    drovan::ModelRecord model;
    void SetUp() override {
        model = grammarRecord(4, 1, 1, 8);
        setTerminal(model, 3, 0, 1, 1);
        std::vector<drovan::RuleRecord>& start = addRules(model, 0, 2);
        makeStructural(start[0], {1}, {{0, 0, 0}}, 0.0f, 1, 1);
        makeStructural(start[1], {2}, {{0, 0, 0}}, 0.0f, 1, 1);
        addRules(model, 1, 1);
        addRules(model, 2, 1);
    }
    void setChildMaps(GrammarRig& rig) {
        rig.set(rig.terminalValue(3), 0, {0, 10, 0});
        rig.set(rig.terminalValue(3), 1, {5, 5});
    }
};

TEST_F(DeformationFixture, TransformsTheChildInPlaceAndSharesItsMaps) {
    makeDeformation(rulesOf(model, 1)[0], 3, 0.0, 1.0, 1.0, 0.0, 0.25f);
    GrammarRig rig(model, {{3, 1}, {1, 2}});
    setChildMaps(rig);
    rig.apply(1, 0);
    // The rule's maps are the child's own, transformed.
    EXPECT_EQ(rig.ruleValue(1, 0), rig.symbolValue(3));
    EXPECT_EQ(rig.storeOf(rig.symbolValue(3)), rig.storeOf(rig.terminalValue(3)));
    // Column (0, 10, 0) with ay = 1: (9, 10, 9), all from row 1.
    expectMap(rig.map(rig.symbolValue(3), 0), {9.25, 10.25, 9.25});
    EXPECT_EQ(rig.choices(1, 0, 0), (std::vector<std::pair<int, int>>{{0, 1}, {0, 1}, {0, 1}}));
    // Row (5, 5) with bx = 1: the source to the right gains 1 at column 0.
    expectMap(rig.map(rig.symbolValue(3), 1), {6.25, 5.25});
    EXPECT_EQ(rig.choices(1, 0, 1), (std::vector<std::pair<int, int>>{{1, 0}, {1, 0}}));
}

TEST_F(DeformationFixture, ChildOfTwoDeformationRulesIsNeitherTransformedTwiceNorShared) {
    makeDeformation(rulesOf(model, 1)[0], 3, 0.0, 0.0, 1.0, 0.0, 0.0f);
    makeDeformation(rulesOf(model, 2)[0], 3, 0.0, 0.0, 20.0, 0.0, 0.0f);
    GrammarRig rig(model, {{3, 1}, {1, 2}});
    setChildMaps(rig);
    rig.apply(1, 0);
    rig.apply(2, 0);
    EXPECT_EQ(rig.symbolValue(3), rig.terminalValue(3));
    expectMap(rig.map(rig.symbolValue(3), 0), {0, 10, 0});
    expectMap(rig.map(rig.ruleValue(1, 0), 0), {9, 10, 9});
    expectMap(rig.map(rig.ruleValue(2, 0), 0), {0, 10, 0});
    EXPECT_NE(rig.storeOf(rig.ruleValue(1, 0)), rig.storeOf(rig.terminalValue(3)));
    EXPECT_NE(rig.storeOf(rig.ruleValue(2, 0)), rig.storeOf(rig.ruleValue(1, 0)));
}

TEST(SymbolScore, IsTheElementWiseMaximumOverTheRules) {
    drovan::ModelRecord model = grammarRecord(1, 0, 1, 8);
    std::vector<drovan::RuleRecord>& rules = addRules(model, 0, 3);
    for (int r = 0; r < 3; ++r) {
        rules[r].type = 'S';
    }
    GrammarRig rig(model, {{2, 2}, {1, 1}});
    const std::vector<std::vector<double>> level0 = {{1, 5, 3, 2}, {4, 0, 3, 7}, {0, 0, 9, 0}};
    for (int r = 0; r < 3; ++r) {
        rig.set(rig.ruleValue(0, r), 0, level0[r]);
        rig.set(rig.ruleValue(0, r), 1, {-1.0 - r});
    }
    rig.apply(0, -1);
    expectMap(rig.map(rig.symbolValue(0), 0), {4, 5, 9, 7});
    expectMap(rig.map(rig.symbolValue(0), 1), {-1});
    EXPECT_NE(rig.storeOf(rig.symbolValue(0)), rig.storeOf(rig.ruleValue(0, 0)));
    expectMap(rig.map(rig.ruleValue(0, 0), 0), {1, 5, 3, 2});
}

TEST(SymbolScore, SymbolWithoutRulesHasNoMaps) {
    const drovan::ModelRecord model = grammarRecord(1, 0, 1, 8);
    GrammarRig rig(model, {{1, 1}});
    EXPECT_TRUE(rig.prepared->symbols[0].evaluated);
    EXPECT_EQ(rig.symbolValue(0), -1);
    EXPECT_EQ(rig.prepared->startValue, -1);
}

// The start symbol 0 has one structural rule, whose maps it shares and the
// tests set; two levels per octave.
struct CandidateFixture : ::testing::Test {
    drovan::ModelRecord model;
    void SetUp() override {
        model = grammarRecord(1, 0, 2, 8);
        addRules(model, 0, 1)[0].type = 'S';
    }
    std::unique_ptr<GrammarRig> rigWith(const std::vector<LevelSize>& sizes,
                                        const std::vector<std::vector<double>>& maps) {
        auto rig = std::make_unique<GrammarRig>(model, sizes);
        EXPECT_EQ(rig->prepared->startValue, rig->ruleValue(0, 0));
        for (size_t l = 0; l < maps.size(); ++l) {
            rig->set(rig->prepared->startValue, static_cast<int>(l), maps[l]);
        }
        return rig;
    }
};

TEST_F(CandidateFixture, StrictlyAboveThresholdFromLevelIOnOrderedByShellSort) {
    auto rig = rigWith({{2, 2}, {2, 2}, {2, 2}, {1, 2}},
                       {same(4, 50.0), same(4, 50.0),  // below the octave: never candidates
                        {0.5, 2, 1, 0.5}, {2, 3}});
    const drovan::Candidates c = drovan::collectCandidates(*rig->prepared, rig->workspace, 0.5);
    // Found as (x0 y1 L2 1), (x1 y0 L2 2), (x0 y0 L3 2), (x1 y0 L3 3); the
    // gap-3 pass brings the 3 to the front and the 1 to the back, and the two
    // 2s keep their order.
    EXPECT_EQ(drovan::countCandidates(*rig->prepared, rig->workspace, 0.5), 4u);
    EXPECT_EQ(c.x, (std::vector<int32_t>{1, 1, 0, 0}));
    EXPECT_EQ(c.y, (std::vector<int32_t>{0, 0, 0, 1}));
    EXPECT_EQ(c.level, (std::vector<int32_t>{3, 2, 3, 2}));
    EXPECT_EQ(c.score, (std::vector<double>{3, 2, 2, 1}));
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
        auto rig = rigWith(std::vector<LevelSize>(static_cast<size_t>(k.levels), LevelSize{2, 2}),
                           std::vector<std::vector<double>>(static_cast<size_t>(k.levels), same(4, 7.0)));
        EXPECT_EQ(drovan::collectCandidates(*rig->prepared, rig->workspace, k.thresh).count(), 0) << k.what;
    }
}

// Weights that are finite each can still sum beyond the float range that
// detections report their scores in; such positions are no candidates.
TEST_F(CandidateFixture, ScoresThatNoFloatCanHoldAreNoCandidates) {
    const double inf = std::numeric_limits<double>::infinity();
    const double largest = std::numeric_limits<float>::max();
    auto rig = rigWith({{1, 1}, {1, 1}, {2, 3}},
                       {{0}, {0}, {inf, std::nan(""), 1e39, largest, 2.0, -inf}});
    const drovan::Candidates c = drovan::collectCandidates(*rig->prepared, rig->workspace, -inf);
    EXPECT_EQ(drovan::countCandidates(*rig->prepared, rig->workspace, -inf), 2u);
    EXPECT_EQ(c.score, (std::vector<double>{largest, 2.0}));
}

TEST_F(CandidateFixture, TopLeftOfTheFirstCandidateLevelIsZeroZeroI) {
    auto rig = rigWith({{1, 1}, {1, 1}, {2, 2}}, {{0}, {0}, {9, 0, 0, 0}});
    const drovan::Candidates c = drovan::collectCandidates(*rig->prepared, rig->workspace, 1.0);
    ASSERT_EQ(c.count(), 1);
    EXPECT_EQ(c.x[0], 0);
    EXPECT_EQ(c.y[0], 0);
    EXPECT_EQ(c.level[0], 2);
}

// A uniform 64 x 64 image gives features of 0 apart from the boundary plane;
// with cells of 8 pixels, one level per octave and maxsize 2 x 2 the padded
// levels are 20 x 20 (level 0) and 12 x 12 (level 1) cells, with border rows
// and columns 0 to 2 and the last three.
struct UniformImageResponses {
    std::shared_ptr<const drovan::PreparedModel> prepared;
    drovan::Workspace workspace;

    UniformImageResponses(const drovan::ModelRecord& model, bool reference, const drovan::ProblemReport& problems = {})
        : prepared(drovan::prepareModel(model, drovan::ProblemReport())) {
        cv::Mat image(64, 64, CV_8UC3, cv::Scalar::all(90));
        drovan::ImageView view{image.data, 64, 64, 3, drovan::PixelDepth::U8, image.step[0]};
        drovan::DetectionSettings settings;
        settings.everyMap = true;
        settings.paths.reference = reference;
        const drovan::DetectionPlan plan = drovan::planDetection(*prepared, view, settings, false);
        drovan::buildPyramid(*prepared, view, plan, settings, drovan::Parallelism(), problems, workspace);
        drovan::detectInPyramid(*prepared, plan, workspace, settings, drovan::Parallelism(), problems);
    }

    // Terminal symbol s's map at level l, row by row.
    std::vector<double> map(int s, int l) const {
        for (const drovan::Terminal& t : prepared->terminals) {
            if (t.symbol == s) {
                const drovan::LevelSize& size = workspace.levelSize(l);
                const double* m = workspace.store(prepared->valueStore[static_cast<size_t>(t.value)], l);
                std::vector<double> rowMajor;
                for (int y = 0; y < size.rows; ++y) {
                    for (int x = 0; x < size.cols; ++x) {
                        rowMajor.push_back(m[static_cast<size_t>(x) * size.rows + y]);
                    }
                }
                return rowMajor;
            }
        }
        ADD_FAILURE() << "no terminal " << s;
        return {};
    }
};

TEST(FilterResponses, PadToTheLevelSizeAndGiveTheFloorWhereAFilterCannotApply) {
    drovan::ModelRecord model = grammarRecord(5, 4, 1, 8);
    model.maxsize = std::vector<int32_t>{2, 2};
    setTerminal(model, 0, 0, 1, 1);
    setTerminal(model, 1, 1, 2, 3);
    setTerminal(model, 2, 2, 13, 1);     // taller than level 1
    setTerminal(model, 3, 3, 1, 1, 31);  // planes differ from the features
    symbolOf(model, 4).type = 'T';       // a terminal without a filter
    for (int f = 0; f < 3; ++f) {
        setWeight(model, f, 0, 0, 31, 1.0);
    }
    for (bool reference : {false, true}) {
        SCOPED_TRACE(reference ? "reference path" : "fast path");
        const UniformImageResponses r(model, reference);
        ASSERT_EQ(r.workspace.numlevels(), 2);
        EXPECT_EQ(r.workspace.levelSize(0).rows, 20);
        EXPECT_EQ(r.workspace.levelSize(0).cols, 20);
        EXPECT_EQ(r.workspace.levelSize(1).rows, 12);
        EXPECT_EQ(r.workspace.levelSize(1).cols, 12);
        auto border = [](int y, int x, int size) {
            return (y < 3 || x < 3 || y >= size - 3 || x >= size - 3) ? 1.0 : 0.0;
        };
        // Level 1: the 1 x 1 filter fills 12 x 12; the 2 x 3 one gives 11 x
        // 10 and is padded with the floor; the 13 x 1 one does not fit.
        const std::vector<double> small = r.map(0, 1);
        const std::vector<double> wide = r.map(1, 1);
        const std::vector<double> tallAtOne = r.map(2, 1);
        for (int y = 0; y < 12; ++y) {
            for (int x = 0; x < 12; ++x) {
                const size_t k = static_cast<size_t>(y) * 12 + x;
                EXPECT_EQ(small[k], border(y, x, 12));
                EXPECT_EQ(wide[k], (y < 11 && x < 10) ? border(y, x, 12) : F) << y << ", " << x;
                EXPECT_EQ(tallAtOne[k], F);
            }
        }
        // Level 0: the tall filter fits and gives 8 x 20.
        const std::vector<double> tall = r.map(2, 0);
        for (int y = 0; y < 20; ++y) {
            for (int x = 0; x < 20; ++x) {
                EXPECT_EQ(tall[static_cast<size_t>(y) * 20 + x], y < 8 ? border(y, x, 20) : F) << y << ", " << x;
            }
        }
        for (int s : {3, 4}) {
            for (int l = 0; l < 2; ++l) {
                for (double v : r.map(s, l)) {
                    ASSERT_EQ(v, F) << "symbol " << s << " level " << l;
                }
            }
        }
    }
}

// When the one-thread-per-filter convolution cannot start a thread for a
// filter it hands back no response for it; the terminal then scores the
// floor everywhere.
TEST(FilterResponses, FilterWhoseThreadCannotStartScoresTheFloor) {
    drovan::ModelRecord model = grammarRecord(1, 1, 1, 8);
    model.maxsize = std::vector<int32_t>{1, 1};
    setTerminal(model, 0, 0, 1, 1);
    setWeight(model, 0, 0, 0, 31, 1.0);
    drovan::poolWorkers();  // the pool's own threads are running already

    // A default stack no system can map makes every thread creation fail.
    pthread_attr_t saved;
    ASSERT_EQ(pthread_getattr_default_np(&saved), 0);
    pthread_attr_t impossible;
    pthread_attr_init(&impossible);
    ASSERT_EQ(pthread_attr_setstacksize(&impossible, size_t(1) << 46), 0);
    ASSERT_EQ(pthread_setattr_default_np(&impossible), 0);
    const CapturedProblems problems;
    const UniformImageResponses r(model, true, problems.report());
    pthread_setattr_default_np(&saved);
    pthread_attr_destroy(&impossible);
    pthread_attr_destroy(&saved);

    const std::vector<drovan::Problem> reported = problems.problems();
    EXPECT_FALSE(reported.empty());
    EXPECT_EQ(reported, std::vector<drovan::Problem>(reported.size(), drovan::Problem::kThreadNotStarted));
    ASSERT_GT(r.workspace.numlevels(), 0);
    for (int l = 0; l < r.workspace.numlevels(); ++l) {
        for (double v : r.map(0, l)) {
            ASSERT_EQ(v, F) << "level " << l;
        }
    }
}

}  // namespace
