// The model record: defaults, release and reload, and who frees which
// run-time map. Leaks and double frees show under the sanitizer build.
#include "drovan.h"

#include "record_checks.h"
#include "support/mat_fixture.h"
#include "support/shared_data.h"

#include <gtest/gtest.h>

#include <sstream>

namespace {

// The values a load sets, as text, so that two records compare at once.
std::string describe(const Model& m) {
    // Floating values go out with the stream's default of six significant digits, so this text
    // tells two loads apart coarsely; exact values are compared elsewhere, record by record.
    std::ostringstream out;
    // An absent maxsize or minsize prints as -1 instead of being dereferenced, so the function
    // also takes a Model without those tables.
    out << m.className << "|" << m.year << "|" << m.note << "|" << m.filtersCount << "|" << m.rulesCount
        << "|" << m.symbolsCount << "|" << m.numfilters << "|" << m.numblocks << "|" << m.numsymbols << "|"
        << m.blocksizesCount << "|" << m.start << "|" << m.interval << "|" << m.sbin << "|" << m.thresh << "|"
        << m.regmultCount << "|" << m.learnmultCount << "|" << m.lowerboundsCount << "|" << m.fusageCount
        << "|" << m.bboxpredCount << "|" << m.scoreTemplatesCount << "|" << (m.maxsize ? m.maxsize[0] : -1)
        << "|" << (m.minsize ? m.minsize[1] : -1);
    // A count of -1 makes these loops run zero times. The sampled weight needs at least two
    // columns and six planes in each filter.
    for (int f = 0; f < m.filtersCount; ++f) {
        int idx[3] = {0, 1, 5};
        out << "|f" << cvGetRealND(m.filters[f].w, idx) << "," << m.filters[f].symbol;
    }
    for (int s = 0; s < m.symbolsCount; ++s) {
        // rules[s] is read with the symbol's index, so the Model must hold one rule list for each
        // symbol, even if it is empty. A released Model cannot be passed here, since its counts
        // outlive its arrays.
        out << "|s" << m.symbols[s].type << m.symbols[s].filter << "," << m.rules[s].count;
        for (int j = 0; j < m.rules[s].count; ++j) {
            const Rule& r = m.rules[s].list[j];
            out << ",r" << r.kind << r.type << r.lhs << ":" << r.rhsCount << ":" << r.anchorCount << ":"
                << r.offset.w << ":" << r.def.w[0];
        }
    }
    return out.str();
}

// The caller gets ownership of the matrix; it goes either into a field that the Model frees or
// back through cvReleaseMat.
CvMat* map(double value) {
    CvMat* m = cvCreateMat(2, 3, CV_64FC1);
    cvSet(m, cvScalarAll(value));
    return m;
}

CvMat* indexMap() {
    CvMat* m = cvCreateMat(2, 3, CV_32SC1);
    cvSetZero(m);
    return m;
}

// Fills the run-time fields the way grammar scoring does for two levels: a
// deformation rule shares its child's maps, everything else owns its own.
void fillRunTimeMaps(Model& m) {
    const int levels = 2;
    // The count comes before the setter because setScoreTemplates takes from it how many pointers
    // to copy. The local array may then go out of scope, since only the pointers in it were
    // needed.
    m.scoreTemplatesCount = levels;
    CvMat* templates[levels] = {map(0), map(0)};
    m.setScoreTemplates(templates);
    for (int s = 0; s < m.symbolsCount; ++s) {
        m.symbols[s].scoreCount = levels;
        // Symbols are filled before any rule, because a deformation rule below borrows the maps of
        // the symbol it points to.
        m.symbols[s].score = new CvMat* [levels] { map(s), map(s) };
    }
    for (int s = 0; s < m.rulesCount; ++s) {
        for (int j = 0; j < m.rules[s].count; ++j) {
            Rule& rule = m.rules[s].list[j];
            rule.scoreCount = levels;
            // A structural rule gets maps of its own and has to say so: without ownsScore its
            // release would leave them allocated.
            if (rule.type == 'S') {
                CvMat* own[levels] = {map(-1), map(-1)};
                rule.setScore(own);
                rule.ownsScore = true;
            } else {
                // The rule now holds the same matrices as its child symbol. ownsScore stays false,
                // so the symbol alone frees them; setting it would free them twice.
                rule.setScore(m.symbols[rule.rhs[0]].score);
                rule.bestXCount = levels;
                rule.bestYCount = levels;
                // Unlike the scores, the index maps belong to the deformation rule itself and need
                // no ownership flag.
                CvMat* xs[levels] = {indexMap(), indexMap()};
                CvMat* ys[levels] = {indexMap(), indexMap()};
                rule.setBestX(xs);
                rule.setBestY(ys);
            }
        }
    }
}

class ModelRecord : public ::testing::Test {
protected:
    // Each test writes its own copy of the tiny model into a directory named after it, so no test
    // depends on files another one left.
    void SetUp() override {
        dir_ = testdata::scratchDir(std::string("record_") +
                                    ::testing::UnitTest::GetInstance()->current_test_info()->name());
        tiny_ = matfixture::writeModelFileIn(dir_, "tiny.mat", matfixture::tinyGrammar());
    }
    std::string dir_;
    std::string tiny_;
};

TEST(ModelDefaults, EmptyRecordAndRuleHoldEveryDefault) {
    const Model m;
    EXPECT_EQ(m.className, "-");
    EXPECT_EQ(m.year, "-");
    EXPECT_EQ(m.note, "");
    EXPECT_EQ(m.filters, nullptr);
    EXPECT_EQ(m.rules, nullptr);
    EXPECT_EQ(m.symbols, nullptr);
    EXPECT_EQ(m.maxsize, nullptr);
    EXPECT_EQ(m.scoreTemplates, nullptr);
    // A braced list in a range-based for must have elements of one type, so this covers the
    // int32_t counts only; thresh is a float and is checked on its own below.
    for (int32_t count :
         {m.filtersCount, m.rulesCount, m.symbolsCount, m.numfilters, m.numblocks, m.numsymbols,
          m.blocksizesCount, m.start, m.interval, m.sbin, m.regmultCount, m.learnmultCount,
          m.lowerboundsCount, m.fusageCount, m.bboxpredCount, m.scoreTemplatesCount}) {
        EXPECT_EQ(count, -1);
    }
    EXPECT_EQ(m.thresh, -1.0f);

    const Rule r;
    EXPECT_EQ(r.kind, 0);
    EXPECT_EQ(r.type, '\0');
    EXPECT_EQ(r.lhs, -1);
    EXPECT_EQ(r.i, -1);
    EXPECT_EQ(r.rhs, nullptr);
    EXPECT_EQ(r.rhsCount, -1);
    EXPECT_EQ(r.detwindow, nullptr);
    EXPECT_EQ(r.offset.w, -1.0f);
    EXPECT_EQ(r.offset.blocklabel, -1);
    EXPECT_EQ(r.anchor, nullptr);
    EXPECT_EQ(r.anchorCount, -1);
    for (double w : r.def.w) {
        EXPECT_EQ(w, -1.0);
    }
    EXPECT_EQ(r.def.blocklabel, -1);
    EXPECT_FALSE(r.def.flip);
    EXPECT_EQ(r.def.symmetric, '\0');
    EXPECT_EQ(r.score, nullptr);
    EXPECT_EQ(r.scoreCount, -1);
    EXPECT_FALSE(r.ownsScore);
    EXPECT_EQ(r.bestX, nullptr);
    EXPECT_EQ(r.bestXCount, -1);
    EXPECT_EQ(r.bestY, nullptr);
    EXPECT_EQ(r.bestYCount, -1);
}

TEST_F(ModelRecord, ReleaseEmptiesButKeepsCountsAndStrings) {
    Model m(tiny_);
    m.release();
    expectNoTablesHeld(m);
    // The counts survive the release, so after it a count says nothing about an array: code that
    // loops by filtersCount here would read through a null pointer.
    EXPECT_EQ(m.filtersCount, 3);
    EXPECT_EQ(m.symbolsCount, 6);
    EXPECT_EQ(m.className, "fixture");
    m.release();  // harmless
    EXPECT_EQ(m.filters, nullptr);
}

TEST_F(ModelRecord, ReloadAfterReleaseEqualsAFreshLoad) {
    // The second file differs in everything a stale value could hide in:
    // fewer symbols, no text entries, no optional tables.
    matfixture::ModelContents smaller = matfixture::tinyGrammar();
    // The smaller grammar must still be consistent, or the reader would refuse it. Files count
    // from 1: dropping symbols 5 and 6 means that the first rule may list only 2 and 3, loses its
    // third anchor, and that filter 3, used by symbol 6, goes too.
    smaller.rules[0][0].rhs = {2, 3};
    smaller.rules[0][0].anchors.pop_back();
    smaller.symbols.resize(4);
    smaller.rules.resize(4);
    smaller.filters.resize(2);
    smaller.numsymbols = 4;
    smaller.numfilters = 2;
    smaller.thresh = -0.75;
    for (const char* key : {"class", "year", "note", "bboxpred", "lowerbounds", "fusage", "minsize"}) {
        smaller.omit.insert(key);
    }
    const std::string second = matfixture::writeModelFileIn(dir_, "smaller.mat", smaller);

    Model reused(tiny_);
    // With run-time maps in place before the release, a count of 2 surviving into the second load
    // would show in the description and in the check for -1.
    fillRunTimeMaps(reused);
    reused.release();
    reused.load(second);
    const Model fresh(second);
    EXPECT_EQ(describe(reused), describe(fresh));
    EXPECT_EQ(reused.className, "-");
    EXPECT_EQ(reused.note, "");
    EXPECT_EQ(reused.bboxpredCount, -1);
    EXPECT_EQ(reused.symbolsCount, 4);
    EXPECT_EQ(reused.scoreTemplatesCount, -1);
    EXPECT_EQ(reused.symbols[0].score, nullptr);

    // And back to the first file.
    reused.release();
    // This time the tables grow, from 4 symbols to 6 and from 2 filters to 3, so arrays kept from
    // the smaller model would be too short.
    reused.load(tiny_);
    EXPECT_EQ(describe(reused), describe(Model(tiny_)));
}

TEST_F(ModelRecord, SettersCopyPointersNotMatrices) {
    Rule rule;
    CvMat* maps[2] = {map(1), map(2)};
    // setScore reads this count, so it has to be set first.
    rule.scoreCount = 2;
    rule.setScore(maps);
    ASSERT_NE(rule.score, nullptr);
    EXPECT_NE(rule.score, maps);
    EXPECT_EQ(rule.score[0], maps[0]);
    EXPECT_EQ(rule.score[1], maps[1]);
    // Not owned: releasing the rule leaves the matrices to their owner.
    rule.release();
    EXPECT_EQ(rule.score, nullptr);
    // The matrix is read after the rule is gone: had the rule freed it, the sanitizer build would
    // stop here. The test owns both matrices and releases them itself.
    EXPECT_EQ(cvGetReal2D(maps[1], 1, 2), 2.0);
    cvReleaseMat(&maps[0]);
    cvReleaseMat(&maps[1]);

    Model m;
    // A null argument still gives an allocated array of three null entries, ready to be filled
    // level by level.
    m.scoreTemplatesCount = 3;
    m.setScoreTemplates(nullptr);
    ASSERT_NE(m.scoreTemplates, nullptr);
    for (int l = 0; l < 3; ++l) {
        EXPECT_EQ(m.scoreTemplates[l], nullptr);
    }
}

TEST_F(ModelRecord, RuleReleaseFreesWhatItHoldsOnce) {
    Rule rule;
    rule.kind = 2;
    rule.rhsCount = 2;
    rule.rhs = new int32_t[2]{1, 2};
    rule.detwindow = new int32_t[2]{3, 2};
    rule.anchorCount = 2;
    rule.anchor = new Anchor[2];
    rule.anchor[0].values = new int32_t[3]{0, 0, 0};
    rule.anchor[0].count = 3;
    rule.anchor[1].values = new int32_t[3]{1, 1, 1};
    rule.anchor[1].count = 3;
    rule.scoreCount = 1;
    CvMat* own[1] = {map(0)};
    // The array of pointers is local, and the rule keeps its own copy. Setting ownsScore
    // afterwards passes the one matrix to the rule, so the test does not free it.
    rule.setScore(own);
    rule.ownsScore = true;
    rule.release();
    EXPECT_EQ(rule.kind, 0);
    EXPECT_EQ(rule.rhs, nullptr);
    EXPECT_EQ(rule.detwindow, nullptr);
    EXPECT_EQ(rule.anchor, nullptr);
    EXPECT_EQ(rule.score, nullptr);
    EXPECT_FALSE(rule.ownsScore);
    rule.release();  // second time: nothing left to free

    // A rule abandoned before its kind was known still frees its arrays.
    Rule partial;
    // The kind is still 0 and the counts are -1, so release has to go by the pointers alone.
    partial.detwindow = new int32_t[2]{0, 0};
    partial.rhs = new int32_t[1]{3};
    partial.release();
    EXPECT_EQ(partial.detwindow, nullptr);
    EXPECT_EQ(partial.rhs, nullptr);
}

TEST_F(ModelRecord, ScoreMapsAreFreedOnceByTheirOwners) {
    // A deformation rule holds the same matrices as its terminal child; the
    // sanitizer build reports a double free or a leak if ownership is wrong.
    Model m(tiny_);
    fillRunTimeMaps(m);
    const Rule& part = m.rules[2].list[0];
    // The rule's right-hand side is symbol 3, so equal pointers prove that the maps are shared
    // before the release is put to the test.
    ASSERT_EQ(part.score[0], m.symbols[3].score[0]);
    m.release();
    EXPECT_EQ(m.symbols, nullptr);
    EXPECT_EQ(m.scoreTemplates, nullptr);
}

TEST_F(ModelRecord, ReleaseScoresKeepsTheGrammarForTheNextDetection) {
    Model m(tiny_);
    // The second round starts from what releaseScores left, so a stale count or ownership flag
    // from the first would show as a leak or a double free.
    for (int round = 0; round < 2; ++round) {
        fillRunTimeMaps(m);
        m.releaseScores();
        EXPECT_EQ(m.scoreTemplates, nullptr);
        EXPECT_EQ(m.scoreTemplatesCount, -1);
        for (int s = 0; s < m.symbolsCount; ++s) {
            EXPECT_EQ(m.symbols[s].score, nullptr);
            EXPECT_EQ(m.symbols[s].scoreCount, -1);
            for (int j = 0; j < m.rules[s].count; ++j) {
                expectNoRunTimeMaps(m.rules[s].list[j]);
            }
        }
        // The grammar itself is untouched.
        ASSERT_EQ(m.rules[0].count, 2);
        EXPECT_EQ(m.rules[0].list[0].rhsCount, 3);
        EXPECT_EQ(m.rules[0].list[0].anchor[2].values[0], 2);
        EXPECT_NE(m.filters[0].w, nullptr);
    }
    // Maps left in place at destruction are freed by the destructor.
    fillRunTimeMaps(m);
}

}  // namespace
