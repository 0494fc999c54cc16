/*
 * Checks how getDetections walks a grammar back from a candidate to the placements that produced
 * its score. The fixtures build small models whose score maps are filled by hand, with distinct
 * values where the walk should read, so the recorded score reveals which cell was used. Candidates
 * go in with 1-based positions and levels, while the maps are indexed from 0. Results come back as
 * a table of detections, a table of filter boxes and a three-dimensional info array, which the
 * helpers compare. Maps must be set before a deformation rule can share them, and a fixture's
 * model is released before SetUp runs again.
 */
#include "facade/legacy/derivation_tables.h"
#include "grammar/extraction.h"
#include "grammar/scoring.h"

#include "support/model_builder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <initializer_list>
#include <vector>

using namespace testmodel;

namespace {

using drovan::kFloorScore;
using drovan::placementBox;

CvMat* intMap(int rows, int cols) {
    CvMat* m = cvCreateMat(rows, cols, CV_32SC1);
    cvSetZero(m);
    return m;
}

// Writes in place and returns the same pointer, so calls can be nested to set several cells. The
// row comes before the column, the reverse of the x, y order used for candidates.
CvMat* withValue(CvMat* m, int y, int x, double v) {
    cvSetReal2D(m, y, x, v);
    return m;
}

double infoAt(const CvMatND* info, int k, int s, int i) { return cvGetReal3D(info, k, s, i); }

// The vector needs nine values. In the expectations below, row 0 is 1 for a visited symbol, row 1
// is the 0-based rule or -1 when none was chosen, and row 8 is the score. For a terminal, rows 2
// to 5 hold the 1-based x, y and level and the number of octave doublings. A symbol that was not
// visited has zeros throughout.
void expectInfo(const CvMatND* info, int s, int i, const std::vector<double>& expected) {
    for (int k = 0; k < 9; ++k) {
        EXPECT_DOUBLE_EQ(infoAt(info, k, s, i), expected[k]) << "info row " << k << " of symbol " << s;
    }
}

// Compares only as many columns as there are expected values, starting at first, so one call can
// check a single box within a wide row.
void expectRow(const CvMat* table, int row, int first, const std::vector<double>& expected) {
    for (size_t k = 0; k < expected.size(); ++k) {
        EXPECT_DOUBLE_EQ(cvGetReal2D(table, row, first + static_cast<int>(k)), expected[k])
            << "column " << first + k;
    }
}

// Owns the three results and releases them when a test ends, including after a failed ASSERT. It
// is passed by reference, since a copy would release the same matrices twice.
struct Outputs {
    CvMat* dets = nullptr;
    CvMat* boxes = nullptr;
    CvMatND* info = nullptr;
    ~Outputs() {
        cvReleaseMat(&dets);
        cvReleaseMat(&boxes);
        if (info) {
            cvReleaseMatND(&info);
        }
    }
};

// Level 0 is the finer one: with 8-pixel cells, scale 2 gives 4 image pixels per cell and scale 1
// gives 8.
const float kScales[] = {2.0f, 1.0f};

// Backtracks the one candidate at 1-based column x, row y and level of a
// pyramid of scales kScales padded by pad cells on each side.
void detectOne(Model& model, int pad, int x, int y, int level, double score, Outputs& out) {
    const int X[] = {x}, Y[] = {y}, L[] = {level};
    const double S[] = {score};
    getDetections(&model, pad, pad, kScales, X, Y, L, S, 1, &out.dets, &out.boxes, &out.info);
}

// Gives a deformation rule the maps of its child, shared as scoring shares
// them, and its own choice maps, one per level.
void shareChildMaps(const Model& model, Rule& rule, std::initializer_list<CvMat*> bestX,
                    std::initializer_list<CvMat*> bestY) {
    // The length of bestX sizes both arrays, so bestY must list the same number of maps; a longer
    // list would be copied past the end of its array.
    const int32_t levels = static_cast<int32_t>(bestX.size());
    rule.scoreCount = levels;
    // The child's score is read at this moment, so its maps have to be set before this call. The
    // rule only borrows them, which ownsScore = false records.
    rule.setScore(model.symbols[rule.rhs[0]].score);
    rule.ownsScore = false;
    rule.bestXCount = rule.bestYCount = levels;
    rule.bestX = new CvMat*[levels];
    rule.bestY = new CvMat*[levels];
    std::copy(bestX.begin(), bestX.end(), rule.bestX);
    std::copy(bestY.begin(), bestY.end(), rule.bestY);
}

}  // namespace

TEST(PlacementBox, RoundsCornersHalfToEvenInDoublePrecision) {
    struct Case {
        const char* what;
        int x, y, ds, h, w, padx, pady, sbin;
        float scale;
        double box[4];
    };
    const Case cases[] = {
        // 5 / 2 = 2.5 pixels per cell: 2.5 -> 2 and 3.5 -> 4.
        {"2.5 goes down", 2, 2, 0, 1, 1, 1, 1, 5, 2.0f, {3, 3, 5, 5}},
        // 7 / 2 = 3.5: 3.5 -> 4, then 3.5 + 4 - 1 = 6.5 -> 6.
        {"3.5 goes up", 2, 2, 0, 1, 1, 1, 1, 7, 2.0f, {5, 5, 7, 7}},
        // -2.5 -> -2 and 2.5 - 2 - 1 = -0.5 -> -0.
        {"negative halves", 0, 0, 0, 1, 1, 1, 1, 5, 2.0f, {-1, -1, 1, 1}},
        // One doubling: x - 2 padx, on a level of 4-pixel cells.
        {"one doubling", 5, 2, 1, 2, 1, 1, 1, 8, 2.0f, {13, 1, 16, 8}},
        {"whole cells", 3, 4, 0, 3, 2, 2, 2, 8, 1.0f, {9, 17, 24, 40}},
    };
    for (const Case& c : cases) {
        // For the whole-cells case, x is (3 - 2) * 8 = 8 and y is (4 - 2) * 8 = 16. Two by three
        // cells then end at 24 and 40, and counting pixels from 1 turns only the first corner into
        // (9, 17).
        const std::array<double, 4> box =
            drovan::oneBasedCorners(placementBox(c.x, c.y, c.ds, c.h, c.w, c.padx, c.pady, c.sbin, c.scale));
        for (int k = 0; k < 4; ++k) {
            EXPECT_EQ(box[static_cast<size_t>(k)], c.box[k]) << c.what << ", corner " << k;
        }
    }
}

// Start symbol 0 with two components: rule 0 = root terminal 1 and symbol 2
// (a deformation of terminal 3, one octave finer, anchor (1, 2)); rule 1 =
// terminal 4 alone. Terminal 5 is never used. One level per octave, padding
// 1, scales 2 and 1, cells of 8 pixels. The candidate sits at (1, 1) of
// level 1 with score 5; every map value the walk reads is set by hand.
struct TwoComponentFixture : ::testing::Test {
    Model model;
    // Also called from inside a test loop to start over, which is why that loop releases the model
    // first.
    void SetUp() override {
        initModel(model, 6, 4, 1, 8);
        setTerminal(model, 1, 0, 2, 2);
        setTerminal(model, 3, 1, 1, 1);
        setTerminal(model, 4, 2, 3, 1);
        setTerminal(model, 5, 3, 1, 1);
        Rule* start = addRules(model, 0, 2);
        makeStructural(start[0], {1, 2}, {{0, 0, 0}, {1, 2, 1}}, 0.0f, 2, 2);
        makeStructural(start[1], {4}, {{0, 0, 0}}, 0.0f, 3, 1);
        Rule& part = addRules(model, 2, 1)[0];
        makeDeformation(part, 3, 0.1, 0, 0.1, 0, 0.0f);

        // One map per level: 6 x 6 for the finer level and 3 x 3 for the coarser. The candidate's
        // cell holds 2.0 here and 3.0 for terminal 4, so the recorded score tells the two
        // components apart.
        setSymbolMaps(model, 1, {filled(6, 6, 0), withValue(filled(3, 3, 0), 1, 1, 2.0)});
        setSymbolMaps(model, 4, {filled(6, 6, 0), withValue(filled(3, 3, 0), 1, 1, 3.0)});
        setSymbolMaps(model, 5, {filled(6, 6, 0), filled(3, 3, 0)});
        setSymbolMaps(model, 2, {withValue(filled(6, 6, 0), 3, 2, 1.5), filled(3, 3, 0)});
        // The part rule shares the terminal's (transformed) maps.
        CvMat* partLevel0 = withValue(withValue(filled(6, 6, 0), 3, 2, 1.5), 1, 4, 1.75);
        setSymbolMaps(model, 3, {partLevel0, filled(3, 3, 0)});
        // At row 3, column 2 the choice maps say column 4, row 1, which is the cell where the
        // terminal's map holds 1.75. Reading the score at the anchor instead would give 1.5.
        shareChildMaps(model, part, {withValue(intMap(6, 6), 3, 2, 4), intMap(3, 3)},
                       {withValue(intMap(6, 6), 3, 2, 1), intMap(3, 3)});
    }
    // The two values are what each start rule scored at the candidate's cell. The walk compares
    // them with the candidate's score of 5 to find the rule that produced it.
    void setComponentValues(double first, double second) {
        setRuleMaps(model.rules[0].list[0], {filled(6, 6, 0), withValue(filled(3, 3, 0), 1, 1, first)});
        setRuleMaps(model.rules[0].list[1], {filled(6, 6, 0), withValue(filled(3, 3, 0), 1, 1, second)});
    }
    void detect(Outputs& out) {
        // The 1-based (2, 2) on level 2 is cell (1, 1) of level 1 in the maps.
        detectOne(model, 1, 2, 2, 2, 5.0, out);
        ASSERT_NE(out.dets, nullptr);
        ASSERT_EQ(out.dets->rows, 1);
        ASSERT_EQ(out.dets->cols, 6);
        // Four columns for each of the four filters, then the component and the score.
        ASSERT_EQ(out.boxes->cols, 4 * 4 + 2);
        ASSERT_EQ(out.info->dim[0].size, 9);
        ASSERT_EQ(out.info->dim[1].size, 6);
        ASSERT_EQ(out.info->dim[2].size, 1);
    }
};

TEST_F(TwoComponentFixture, FirstComponentBacktracksRootAndDeformedPart) {
    setComponentValues(5.0, 1.0);
    Outputs out;
    detect(out);
    // Root window 2 x 2 cells of 8 pixels at (1 - 1, 1 - 1) cells.
    expectRow(out.dets, 0, 0, {1, 1, 16, 16, 1, 5});
    expectRow(out.boxes, 0, 0, {1, 1, 16, 16});
    // Part: anchor (2 * 1 + 1, 2 * 1 + 2) = (3, 4), map position (2, 3); the
    // transform moved it to column 4, row 1, virtual (5, 2); 4-pixel cells
    // at (5 - 2, 2 - 2).
    expectRow(out.boxes, 0, 4, {13, 1, 16, 4});
    // Columns 8 to 15 belong to terminals 4 and 5, which the first component does not reach, so
    // their boxes stay zero.
    expectRow(out.boxes, 0, 8, {0, 0, 0, 0, 0, 0, 0, 0});
    expectRow(out.boxes, 0, 16, {1, 5});
    expectInfo(out.info, 0, 0, {1, 0, 2, 2, 2, 0, 0, 0, 5});
    expectInfo(out.info, 1, 0, {1, -1, 2, 2, 2, 0, 0, 0, 2.0});
    // For this deformation symbol, rows 2 and 3 hold the displaced position (5, 2) and rows 6 and
    // 7 the anchor position (3, 4), both counted from 1. Level and doublings stay 0 here; the
    // terminal below carries them.
    expectInfo(out.info, 2, 0, {1, 0, 6, 3, 0, 0, 4, 5, 1.5});
    expectInfo(out.info, 3, 0, {1, -1, 6, 3, 1, 1, 0, 0, 1.75});
    expectInfo(out.info, 4, 0, std::vector<double>(9, 0));
    expectInfo(out.info, 5, 0, std::vector<double>(9, 0));
}

TEST_F(TwoComponentFixture, RuleChoiceFollowsTheTolerance) {
    struct Case {
        const char* what;
        double first, second;
        int component;
    };
    // The first rule within the tolerance wins, not the closest one: 4.996 is off by 0.004 and
    // beats an exact 5.0 that comes later, while 4.99 is off by 0.01 and is passed over.
    const Case cases[] = {
        {"only the second rule matches", 1.0, 5.0, 2},
        {"both within 0.005: the earlier rule", 4.996, 5.0, 1},
        {"the first just outside the tolerance", 4.99, 5.0, 2},
    };
    for (const Case& c : cases) {
        // SetUp has already run once before the test body, so the model it built is released
        // before another is built.
        model.release();
        SetUp();
        setComponentValues(c.first, c.second);
        Outputs out;
        detect(out);
        // The detection table counts components from 1, while the info array keeps the rule index
        // from 0.
        EXPECT_EQ(cvGetReal2D(out.dets, 0, 4), c.component) << c.what;
        EXPECT_EQ(infoAt(out.info, 1, 0, 0), c.component - 1) << c.what;
        if (c.component == 2) {
            // The window of the second rule: 3 x 1 cells.
            expectRow(out.dets, 0, 0, {1, 1, 8, 24, 2, 5});
            expectRow(out.boxes, 0, 8, {1, 1, 8, 24});
            expectRow(out.boxes, 0, 0, {0, 0, 0, 0, 0, 0, 0, 0});
            expectInfo(out.info, 4, 0, {1, -1, 2, 2, 2, 0, 0, 0, 3.0});
            expectInfo(out.info, 3, 0, std::vector<double>(9, 0));
        }
    }
}

TEST(GetDetections, NoCandidateGivesNoMatrices) {
    Model model;
    initModel(model, 1, 0, 1, 8);
    // The outputs start as non-null addresses that are not matrices, so null afterwards proves
    // that they were written. They must be overwritten without being released or read.
    CvMat* dets = reinterpret_cast<CvMat*>(&model);
    CvMat* boxes = dets;
    CvMatND* info = reinterpret_cast<CvMatND*>(&model);
    getDetections(&model, 0, 0, kScales, nullptr, nullptr, nullptr, nullptr, 0, &dets, &boxes, &info);
    EXPECT_EQ(dets, nullptr);
    EXPECT_EQ(boxes, nullptr);
    EXPECT_EQ(info, nullptr);
}

// Start symbol 0 whose only rule is a deformation of non-terminal 1; symbol 1
// has two structural rules over terminals 2 and 3. No padding.
struct DeformedStartFixture : ::testing::Test {
    Model model;
    void SetUp() override {
        initModel(model, 4, 2, 1, 8);
        setTerminal(model, 2, 0, 1, 1);
        setTerminal(model, 3, 1, 1, 1);
        Rule& start = addRules(model, 0, 1)[0];
        makeDeformation(start, 1, 0.1, 0, 0.1, 0, 0.0f);
        // makeDeformation takes no window size, unlike makeStructural, so the detection window of
        // 1 x 1 cells is set by hand.
        start.detwindow[0] = 1;
        start.detwindow[1] = 1;
        Rule* inner = addRules(model, 1, 2);
        makeStructural(inner[0], {2}, {{0, 0, 0}}, 0.0f, 1, 1);
        makeStructural(inner[1], {3}, {{0, 0, 0}}, 0.0f, 1, 1);
        setSymbolMaps(model, 2, {filled(1, 2, 0), matrix(1, 2, {0, 1.0})});
        setSymbolMaps(model, 3, {filled(1, 2, 0), matrix(1, 2, {0, 2.5})});
        // Symbol 1's maps, transformed in place: 3.2 at (0, 0) drawn from
        // (0, 1), where the transformed value is 3.0.
        setSymbolMaps(model, 1, {filled(1, 2, 0), matrix(1, 2, {3.2, 3.0})});
        // On level 1 the choice map sends column 0 to column 1, while the row stays 0.
        shareChildMaps(model, start, {intMap(1, 2), withValue(intMap(1, 2), 0, 0, 1)},
                       {intMap(1, 2), intMap(1, 2)});
    }
    // Only column 1 gets a value, because the start rule moves the walk there from the candidate's
    // column 0.
    void setInnerValues(double first, double second) {
        setRuleMaps(model.rules[1].list[0], {filled(1, 2, 0), matrix(1, 2, {0, first})});
        setRuleMaps(model.rules[1].list[1], {filled(1, 2, 0), matrix(1, 2, {0, second})});
    }
};

TEST_F(DeformedStartFixture, StartRecordsDisplacedAndAnchorPositions) {
    setInnerValues(1.0, 2.5);
    Outputs out;
    detectOne(model, 0, 1, 1, 2, 3.2, out);
    // The detection window stays at the candidate's own cell, although the walk continues one cell
    // to the right. 3.2 must survive in double precision, since a float would be off by more than
    // EXPECT_DOUBLE_EQ allows.
    expectRow(out.dets, 0, 0, {1, 1, 8, 8, 1, 3.2});
    // Rows 2 and 3 give the displaced cell (1, 0) as 2, 1, and rows 6 and 7 the anchor cell (0, 0)
    // as 1, 1. Unlike a deformation symbol further down, the start symbol also records its level.
    expectInfo(out.info, 0, 0, {1, 0, 2, 1, 2, 0, 1, 1, 3.2});
    // No rule of symbol 1 matches the transformed 3.0: the nearest (2.5)
    // is followed.
    expectInfo(out.info, 1, 0, {1, 1, 0, 0, 0, 0, 0, 0, 3.0});
    expectInfo(out.info, 3, 0, {1, -1, 2, 1, 2, 0, 0, 0, 2.5});
    expectInfo(out.info, 2, 0, std::vector<double>(9, 0));
    // The terminal's box follows the displacement: column 1 of 8-pixel cells covers pixels 9 to
    // 16.
    expectRow(out.boxes, 0, 4, {9, 1, 16, 8});
}

TEST_F(DeformedStartFixture, WithoutAMatchTheNearestRuleWinsAndTiesGoToTheEarlier) {
    struct Case {
        double first, second;
        int rule;
    };
    // The value looked for is 3.0. With 2.0 and 4.0 both are 1.0 away, so the earlier rule wins in
    // either order; 2.9 misses the tolerance but is still nearer than -1.0.
    const Case cases[] = {{1.0, 2.5, 1}, {2.5, 1.0, 0}, {2.0, 4.0, 0}, {4.0, 2.0, 0}, {-1.0, 2.9, 1}};
    for (const Case& c : cases) {
        model.release();
        SetUp();
        setInnerValues(c.first, c.second);
        Outputs out;
        detectOne(model, 0, 1, 1, 2, 3.2, out);
        EXPECT_EQ(infoAt(out.info, 1, 1, 0), c.rule) << c.first << " / " << c.second;
        // Rules 0 and 1 lead to terminals 2 and 3, so the flag of symbol 2 + rule confirms which
        // branch was followed.
        EXPECT_EQ(infoAt(out.info, 0, 2 + c.rule, 0), 1) << c.first << " / " << c.second;
    }
}

// Start symbol 0 with one structural rule over terminal 1 and non-terminal 2
// (a deformation of terminal 3).
struct OutsideFixture : ::testing::Test {
    Model model;
    void SetUp() override {
        initModel(model, 4, 2, 1, 8);
        setTerminal(model, 1, 0, 1, 1);
        setTerminal(model, 3, 1, 1, 1);
        Rule& part = addRules(model, 2, 1)[0];
        makeDeformation(part, 3, 0.1, 0, 0.1, 0, 0.0f);
        for (int s : {1, 2, 3}) {
            setSymbolMaps(model, s, {filled(2, 2, 1.0), filled(2, 2, 1.0)});
        }
        // The choice maps are all zero, and symbol 3's maps are already in place for the rule to
        // share. The start rule is left to the tests, which differ in their anchors.
        shareChildMaps(model, part, {intMap(2, 2), intMap(2, 2)}, {intMap(2, 2), intMap(2, 2)});
    }
};

TEST_F(OutsideFixture, ChildrenBeyondTheirMapsCarryTheFloorScoreAndStop) {
    Rule& start = addRules(model, 0, 2)[0];
    // The maps are 2 x 2, so an x offset of 50 and a y offset of -7 both fall outside them.
    makeStructural(start, {1, 2}, {{50, 0, 0}, {0, -7, 0}}, 0.0f, 1, 1);
    // Twice the floor score is what two children at the floor add up to, and it equals the
    // candidate's score, so the start rule matches.
    setRuleMaps(start, {filled(2, 2, 0), filled(2, 2, 2 * kFloorScore)});
    Outputs out;
    detectOne(model, 0, 1, 1, 2, 2 * kFloorScore, out);
    expectRow(out.dets, 0, 0, {1, 1, 8, 8, 1, 2 * kFloorScore});
    // The terminal keeps its placement; the part's map holds no value there,
    // so no rule is chosen and the walk ends at it.
    expectInfo(out.info, 1, 0, {1, -1, 51, 1, 2, 0, 0, 0, kFloorScore});
    // The box is computed even though the map has no such cell: 50 cells of 8 pixels start at
    // pixel 401.
    expectRow(out.boxes, 0, 0, {401, 1, 408, 8});
    expectInfo(out.info, 2, 0, {1, -1, 0, 0, 0, 0, 0, 0, kFloorScore});
    expectInfo(out.info, 3, 0, std::vector<double>(9, 0));
}

TEST_F(OutsideFixture, ChildOnALevelBelowTheFirstIsNotFollowed) {
    Rule& start = addRules(model, 0, 2)[0];
    makeStructural(start, {1}, {{0, 0, 1}}, 0.0f, 1, 1);
    setRuleMaps(start, {filled(2, 2, 0.5), filled(2, 2, 0.5)});
    Outputs out;
    // A candidate on level 0 (1-based 1): its child would sit on level -1.
    detectOne(model, 0, 1, 1, 1, 0.5, out);
    expectInfo(out.info, 0, 0, {1, 0, 1, 1, 1, 0, 0, 0, 0.5});
    // A skipped child leaves no trace at all, unlike a child outside its map, which is still
    // flagged as visited with the floor score.
    expectInfo(out.info, 1, 0, std::vector<double>(9, 0));
}

TEST(GetDetections, SymbolReachedMoreOftenThanThereAreSymbolsKeepsItsLastVisit) {
    Model model;
    initModel(model, 2, 1, 1, 8);
    setTerminal(model, 1, 0, 1, 1);
    Rule& start = addRules(model, 0, 2)[0];
    // Four visits in a grammar of two symbols: the walk's list of pending entries cannot be sized
    // by the number of symbols. The offsets 0 to 3 read the values 1 to 4, so the recorded score
    // tells which visit came last.
    makeStructural(start, {1, 1, 1, 1}, {{0, 0, 0}, {1, 0, 0}, {2, 0, 0}, {3, 0, 0}}, 0.0f, 1, 1);
    setRuleMaps(start, {filled(1, 4, 0), filled(1, 4, 10)});
    setSymbolMaps(model, 1, {filled(1, 4, 0), matrix(1, 4, {1, 2, 3, 4})});
    Outputs out;
    detectOne(model, 0, 1, 1, 2, 10, out);
    // Pushed in order, processed last first: the first entry is seen last.
    expectInfo(out.info, 1, 0, {1, -1, 1, 1, 2, 0, 0, 0, 1});
    expectRow(out.boxes, 0, 0, {1, 1, 8, 8, 1, 10});
}

TEST(GetDetections, CyclicGrammarEnds) {
    Model model;
    initModel(model, 1, 0, 1, 8);
    Rule& start = addRules(model, 0, 2)[0];
    // The rule's only child is the start symbol at the same cell, and the map value matches the
    // score again on the way round. No terminal ends this walk, so getDetections has to bound it
    // itself.
    makeStructural(start, {0}, {{0, 0, 0}}, 0.0f, 1, 1);
    setRuleMaps(start, {filled(1, 1, 1), filled(1, 1, 1)});
    Outputs out;
    detectOne(model, 0, 1, 1, 2, 1, out);
    expectRow(out.dets, 0, 0, {1, 1, 8, 8, 1, 1});
}

TEST(GetDetections, RowsFollowTheCandidates) {
    Model model;
    initModel(model, 2, 1, 1, 8);
    setTerminal(model, 1, 0, 1, 1);
    Rule& start = addRules(model, 0, 2)[0];
    makeStructural(start, {1}, {{0, 0, 0}}, 0.0f, 1, 1);
    setRuleMaps(start, {filled(2, 2, 0), matrix(2, 2, {1, 2, 3, 4})});
    setSymbolMaps(model, 1, {filled(2, 2, 0), matrix(2, 2, {1, 2, 3, 4})});
    Outputs out;
    // The scores 4, 1, 3 are not sorted, so the checks below show that rows keep the order of the
    // input. The maps are filled row by row: x = 1, y = 2 reads the first value of the second row,
    // 3.
    const int X[] = {2, 1, 1}, Y[] = {2, 1, 2}, L[] = {2, 2, 2};
    const double S[] = {4, 1, 3};
    getDetections(&model, 0, 0, kScales, X, Y, L, S, 3, &out.dets, &out.boxes, &out.info);
    ASSERT_EQ(out.dets->rows, 3);
    expectRow(out.dets, 0, 0, {9, 9, 16, 16, 1, 4});
    expectRow(out.dets, 1, 0, {1, 1, 8, 8, 1, 1});
    expectRow(out.dets, 2, 0, {1, 9, 8, 16, 1, 3});
    // The last index of the info array is the candidate, here the third one, whose terminal scored
    // 3.
    EXPECT_EQ(infoAt(out.info, 8, 1, 2), 3);
}
