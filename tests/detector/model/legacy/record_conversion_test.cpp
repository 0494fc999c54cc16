// Between the model record and drovan.h's Model: a loaded Model holds what
// the reader read, in the Model's own layout, and converts back to the same
// record; a Model built or edited by hand converts defensively. Reads out of
// bounds, leaks and double frees show under the sanitizer build.
#include "facade/legacy/record_conversion.h"

#include "detector/model/record_compare.h"
#include "support/mat_fixture.h"
#include "support/model_builder.h"
#include "support/record_builder.h"
#include "support/shared_data.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <tuple>
#include <vector>

using drovan::ModelRecord;
using matfixture::ModelContents;

namespace {

// These are file names only. modelFiles puts models/ in front of them and asks the shared data for
// the path, which it does only when the shared data directory is known.
const char* const kRealModels[] = {"inriaperson_final.mat", "person_final.mat", "car_final.mat",
                                   "bicycle_final.mat", "bus_final.mat"};

// Model files of every shape the reader accepts: the tiny grammar, with and
// without its optional tables, empty arrays, more values than a pair needs,
// many structural rules.
std::vector<std::string> fixtureFiles(const std::string& dir) {
    // The first of each pair becomes the file name, tiny to tiny.mat, so two fixtures of one name
    // would overwrite each other in the directory.
    std::vector<std::pair<std::string, ModelContents>> fixtures;
    fixtures.emplace_back("tiny", matfixture::tinyGrammar());
    ModelContents bare = matfixture::tinyGrammar();
    // A key addresses a nested value the way MATLAB does, counting from 1: rules{3}(1).detwindow
    // belongs to the record's rules[2][0]. An optional array left out here has to come back from
    // the conversion as absent, not as empty.
    for (const char* key : {"class", "year", "note", "numblocks", "blocksizes", "minsize", "thresh", "regmult",
                            "learnmult", "lowerbounds", "fusage", "bboxpred", "rules{3}(1).detwindow",
                            "rules{3}(1).offset", "rules{5}(1).def.flip"}) {
        bare.omit.insert(key);
    }
    fixtures.emplace_back("bare", bare);
    ModelContents odd = matfixture::tinyGrammar();
    // Present but empty is a state of its own beside absent: the record holds an empty vector
    // here, where the bare fixture leaves it with none.
    odd.replace["fusage"] = matfixture::empty();
    odd.replace["lowerbounds"] = matfixture::cellArray({0, 0}, {});
    // The reader keeps the first two values of maxsize, so 4, 5, 6 is read as 4, 5. The filter
    // size and the anchor below also carry one value more than usual.
    odd.maxsize = {4, 5, 6};
    odd.filters[0].size = {3, 2, 7};
    odd.rules[0][0].anchors[1] = {0, 0, 1, 9};
    // The name holds a two-byte UTF-8 character and a line feed. Both must pass through the
    // conversions as raw bytes, because escaping belongs to messages and not to the record.
    odd.className = "caf\xC3\xA9\n";
    odd.format = matfixture::Format::Mat5Compressed;
    fixtures.emplace_back("odd", odd);
    ModelContents many = matfixture::tinyGrammar();
    // The symbol already has two rules, at 0 and 1, so four copies of the second bring it to six.
    // Files count i from 1 and records from 0: the copy for j = 2 is written with i = 3 and read
    // back as 2.
    for (int j = 2; j < 6; ++j) {
        matfixture::RuleContents rule = many.rules[0][1];
        rule.i = j + 1;
        many.rules[0].push_back(rule);
    }
    fixtures.emplace_back("many_rules", many);

    std::vector<std::string> paths;
    for (const auto& fixture : fixtures) {
        paths.push_back(matfixture::writeModelFileIn(dir, fixture.first + ".mat", fixture.second));
    }
    return paths;
}

// Every model file the conversions are checked on: the fixtures and, when
// the shared data is there, the released models.
std::vector<std::string> modelFiles(const std::string& dir) {
    // Without shared data the tests still run on the four fixtures; with it they cover nine files.
    std::vector<std::string> paths = fixtureFiles(dir);
    if (!testdata::sharedDataDir().empty()) {
        for (const char* file : kRealModels) {
            paths.push_back(testdata::sharedPath(std::string("models/") + file));
        }
    }
    return paths;
}

// The directory is named after the running test, so tests do not meet each other's files. Call it
// from inside a test only: outside one, current_test_info() returns null.
std::string scratch() {
    return testdata::scratchDir(std::string("conversion_") +
                                ::testing::UnitTest::GetInstance()->current_test_info()->name());
}

// A failed read is reported with EXPECT_TRUE because the fatal ASSERT macros need a function
// returning void. The caller therefore goes on with whatever record the reader left.
ModelRecord readRecord(const std::string& path) {
    ModelRecord record;
    std::string error;
    EXPECT_TRUE(drovan::readModelRecord(path, &record, &error)) << error;
    return record;
}

// A field dropped on either way shows up as a difference here. A mistake made alike in both
// directions could cancel out, which is why the layout test below looks into the Model itself.
TEST(RecordConversion, FileToRecordToModelToRecordGivesTheSameRecord) {
    for (const std::string& path : modelFiles(scratch())) {
        SCOPED_TRACE(path);
        const ModelRecord record = readRecord(path);
        Model model;
        drovan::toLegacyModel(record, &model);
        recordcheck::expectSameRecord(drovan::fromLegacyModel(model), record);
    }
}

TEST(RecordConversion, ModelLoadHoldsWhatTheReaderRead) {
    for (const std::string& path : modelFiles(scratch())) {
        SCOPED_TRACE(path);
        const Model loaded(path);
        recordcheck::expectSameRecord(drovan::fromLegacyModel(loaded), readRecord(path));
        // No file holds score maps, so a freshly loaded Model must have them at their unset state,
        // a null pointer and a count of -1.
        EXPECT_EQ(loaded.scoreTemplates, nullptr);
        EXPECT_EQ(loaded.scoreTemplatesCount, -1);
    }
}

// The Model's layout checked directly, not through fromLegacyModel: weights
// through OpenCV's own indexing, and the conventions for counts, absent and
// empty arrays and run-time fields.
TEST(RecordConversion, ModelKeepsItsOwnLayoutAndConventions) {
    const std::string dir = scratch();
    ModelContents contents = matfixture::tinyGrammar();
    // fusage and learnmult are both optional arrays, one emptied and one left out, so the
    // assertions below can tell the two conventions apart: a non-null pointer with count 0 against
    // a null pointer with count -1.
    contents.replace["fusage"] = matfixture::empty();
    contents.omit.insert("learnmult");
    const std::string path = matfixture::writeModelFileIn(dir, "tiny.mat", contents);
    const ModelRecord record = readRecord(path);
    Model m;
    std::string error;
    ASSERT_TRUE(readModelFile(path, &m, &error)) << error;

    ASSERT_EQ(m.filtersCount, 3);
    for (int f = 0; f < m.filtersCount; ++f) {
        const drovan::Array3& w = *(*record.filters)[f].w;
        ASSERT_NE(m.filters[f].w, nullptr);
        EXPECT_EQ(CV_MAT_TYPE(m.filters[f].w->type), CV_64FC1);
        ASSERT_EQ(m.filters[f].w->dims, 3);
        for (int d = 0; d < 3; ++d) {
            ASSERT_EQ(m.filters[f].w->dim[d].size, w.dims[d]);
        }
        for (int p = 0; p < w.dims[2]; ++p) {
            for (int c = 0; c < w.dims[1]; ++c) {
                for (int r = 0; r < w.dims[0]; ++r) {
                    // The record stores weights column by column and OpenCV stores the last index
                    // contiguously, so a plain memory copy would misplace them. In a 3x2x32
                    // filter, (2, 1, 17) is value 2 + (1 + 17*2)*3 = 107 in the record and (2*2 +
                    // 1)*32 + 17 = 177 in the matrix.
                    int index[3] = {r, c, p};
                    ASSERT_EQ(cvGetRealND(m.filters[f].w, index), w.at(r, c, p)) << f << ":" << r << c << p;
                }
            }
        }
        EXPECT_EQ(m.filters[f].sizeCount, 2);
    }
    EXPECT_NE(m.fusage, nullptr);  // present, empty
    EXPECT_EQ(m.fusageCount, 0);
    EXPECT_EQ(m.learnmult, nullptr);  // absent
    EXPECT_EQ(m.learnmultCount, -1);
    EXPECT_EQ(m.maxsize[0], 3);
    EXPECT_EQ(m.maxsize[1], 2);
    // Symbols 1, 3 and 5 are terminals. Their rule lists say 0 and not -1, since the file does
    // have a list for them, and nothing is allocated for it.
    for (int s : {1, 3, 5}) {
        EXPECT_EQ(m.rules[s].count, 0);
        EXPECT_EQ(m.rules[s].list, nullptr);
    }
    // The only rule of symbol 2 is a deformation rule, which has no anchors: its anchor array
    // counts as absent, unlike the empty rule lists above.
    const Rule& part = m.rules[2].list[0];
    EXPECT_EQ(part.kind, 1);
    EXPECT_EQ(part.anchor, nullptr);
    EXPECT_EQ(part.anchorCount, -1);
    EXPECT_EQ(part.detwindow[0], 0);
    EXPECT_EQ(part.score, nullptr);
    EXPECT_EQ(part.scoreCount, -1);
    EXPECT_FALSE(part.ownsScore);
    // The first rule has three symbols on its right-hand side, hence three anchors, each with
    // three values.
    EXPECT_EQ(m.rules[0].list[0].anchorCount, 3);
    EXPECT_EQ(m.rules[0].list[0].anchor[2].count, 3);
    EXPECT_EQ(m.symbols[0].score, nullptr);
    EXPECT_EQ(m.symbols[0].scoreCount, -1);
    ASSERT_EQ(m.lowerboundsCount, 7);
    // Block 3 has size 1 in the fixture's blocksizes, so its lower bounds are a single value.
    EXPECT_EQ(m.lowerbounds[3].columns, 1);
    EXPECT_EQ(m.lowerbounds[3].count, 1);
    ASSERT_EQ(m.bboxpredCount, 2);
    EXPECT_EQ(m.bboxpred[0].count, 3);
    EXPECT_EQ(m.scoreTemplatesCount, -1);
}

TEST(RecordConversion, FailedReadLeavesTheModelAtItsDefaults) {
    const std::string dir = scratch();
    ModelContents bad = matfixture::tinyGrammar();
    bad.sbin = 1000;
    const std::string path = matfixture::writeModelFileIn(dir, "bad.mat", bad);
    // A loaded and released Model keeps its counts and strings, here 3 filters and the name
    // fixture. Finding -1 and "-" afterwards shows that the failed read itself put the defaults
    // back.
    Model m(matfixture::writeModelFileIn(dir, "good.mat", matfixture::tinyGrammar()));
    m.release();
    std::string error;
    EXPECT_FALSE(readModelFile(path, &m, &error));
    EXPECT_EQ(error, "Model file <" + path + ">: sbin is 1000, outside 1..64");
    EXPECT_EQ(m.filters, nullptr);
    EXPECT_EQ(m.filtersCount, -1);
    EXPECT_EQ(m.className, "-");
}

// A Model built by hand, as the detection tests and users of drovan.h build
// them, with each kind of inconsistency such a model can hold.
TEST(RecordConversion, HandBuiltModelIsCopiedAsItIsWithoutReadingPastItsArrays) {
    // Each case changes a small consistent Model and then looks at the record made from it.
    // Whatever edit leaves behind is also released by the Model's destructor, so an edit must not
    // leave a count that makes the release walk past an array.
    struct Case {
        const char* name;
        std::function<void(Model&)> edit;
        std::function<void(const ModelRecord&)> check;
    };
    const std::vector<Case> cases = {
        {"table_null_with_count", [](Model& m) { m.blocksizesCount = 5; },
         [](const ModelRecord& r) { EXPECT_FALSE(r.blocksizes); }},
        {"array_with_negative_count",
         [](Model& m) {
             // The pointer decides whether the array is there, the count how much is read. A
             // negative count reads nothing, and the field is still present.
             m.fusage = testmodel::ints({7, 8});
             m.fusageCount = -1;
         },
         [](const ModelRecord& r) { EXPECT_EQ(r.fusage, std::vector<int32_t>{}); }},
        {"stated_counts_disagree",
         [](Model& m) {
             // numfilters and numsymbols are plain numbers from the file and are copied unchanged,
             // even -4. Only rulesCount governs an array: lowering it to 2 shortens the rules,
             // while the symbols still number 4.
             m.numfilters = 9;
             m.numsymbols = -4;
             m.rulesCount = 2;
         },
         [](const ModelRecord& r) {
             EXPECT_EQ(r.numfilters, 9);
             EXPECT_EQ(r.numsymbols, -4);
             EXPECT_EQ(r.rules->size(), 2u);
             EXPECT_EQ(r.symbols->size(), 4u);
         }},
        {"invalid_indices_kept",
         [](Model& m) {
             // The conversion does not judge indices; it carries -3, 1234, 99 and 77 over, so the
             // record shows exactly what the Model held.
             m.start = -3;
             m.symbols[1].filter = 1234;
             Rule* rule = testmodel::addRules(m, 2, 1);
             testmodel::makeDeformation(rule[0], 99, 0.1, 0, 0.1, 0, 0.0f);
             rule[0].lhs = 77;
         },
         [](const ModelRecord& r) {
             EXPECT_EQ(r.start, -3);
             EXPECT_EQ((*r.symbols)[1].filter, 1234);
             const drovan::RuleRecord& rule = (*r.rules)[2][0];
             EXPECT_EQ(rule.lhs, 77);
             EXPECT_EQ(rule.rhs, std::vector<int32_t>{99});
             EXPECT_EQ(rule.detwindow, (std::vector<int32_t>{0, 0}));
         }},
        {"rule_list_null_with_count", [](Model& m) { m.rules[3].count = 3; },
         [](const ModelRecord& r) { EXPECT_TRUE((*r.rules)[3].empty()); }},
        {"rule_list_with_count_zero",
         [](Model& m) {
             // Two rules are allocated, but the count of 0 wins and neither is copied.
             testmodel::addRules(m, 3, 2);
             m.rules[3].count = 0;
         },
         [](const ModelRecord& r) { EXPECT_TRUE((*r.rules)[3].empty()); }},
        {"anchors_with_negative_count",
         [](Model& m) {
             Rule* rules = testmodel::addRules(m, 0, 2);
             testmodel::makeStructural(rules[0], {1}, {{1, 2, 1}}, -0.5f, 4, 3);
             // Release trusts the count too, so the anchor's own array goes
             // first.
             delete[] rules[0].anchor[0].values;
             rules[0].anchor[0].values = nullptr;
             // With a non-null pointer and a negative count the anchors are present and empty, by
             // the same rule as fusage above.
             rules[0].anchorCount = -1;
             testmodel::makeStructural(rules[1], {1, 1}, {{0, 0, 0}}, 0.0f, 4, 3);
             // Only two of the anchor's three values are counted, so only two are copied. The rule
             // also lists two symbols for its one anchor, and that mismatch is kept too.
             rules[1].anchor[0].count = 2;
         },
         [](const ModelRecord& r) {
             EXPECT_EQ((*r.rules)[0][0].anchor->size(), 0u);
             EXPECT_EQ((*r.rules)[0][1].rhs, (std::vector<int32_t>{1, 1}));
             ASSERT_EQ((*r.rules)[0][1].anchor->size(), 1u);
             EXPECT_EQ((*(*r.rules)[0][1].anchor)[0].values, (std::vector<int32_t>{0, 0}));
         }},
        {"weights_of_another_depth",
         [](Model& m) {
             // Single-precision weights must be converted by value into the record's doubles. 0.25
             // is exact in both, so the check can ask for equality, and (1, 0, 31) is the last
             // element of the 2x1x32 array.
             const int sizes[3] = {2, 1, 32};
             m.filters[0].w = cvCreateMatND(3, sizes, CV_32FC1);
             cvSetZero(m.filters[0].w);
             int index[3] = {1, 0, 31};
             cvSetRealND(m.filters[0].w, index, 0.25);
         },
         [](const ModelRecord& r) {
             const drovan::Array3& w = *(*r.filters)[0].w;
             EXPECT_EQ(w.dims, (std::array<int32_t, 3>{2, 1, 32}));
             EXPECT_EQ(w.at(1, 0, 31), 0.25);
             EXPECT_EQ(w.at(0, 0, 31), 0.0);
         }},
        {"weights_of_two_dimensions",
         [](Model& m) {
             // A record's weights have three dimensions, so a two-dimensional matrix leaves the
             // filter without weights; its contents do not matter and are not set.
             const int sizes[2] = {3, 2};
             m.filters[1].w = cvCreateMatND(2, sizes, CV_64FC1);
         },
         [](const ModelRecord& r) { EXPECT_FALSE((*r.filters)[1].w); }},
        {"box_predictor_missing_an_array",
         [](Model& m) {
             m.bboxpredCount = 1;
             m.bboxpred = new BoxPredictor[1];
             m.bboxpred[0].count = 2;
             // x1 and x2 are left unset while the count says 2. Each of the four arrays is taken
             // by its own pointer, so one that is not there does not hide the others.
             m.bboxpred[0].y1 = new float[2]{1.5f, 2.5f};
             m.bboxpred[0].y2 = new float[2]{3.5f, 4.5f};
         },
         [](const ModelRecord& r) {
             const drovan::BoxPredictorRecord& p = (*r.bboxpred)[0];
             EXPECT_FALSE(p.x1);
             EXPECT_EQ(p.y1, (std::vector<float>{1.5f, 2.5f}));
             EXPECT_EQ(p.y2, (std::vector<float>{3.5f, 4.5f}));
         }},
        {"pairs_take_two_values",
         [](Model& m) {
             // No count goes with maxsize and minsize, so the conversion has to rely on exactly
             // two values behind each pointer.
             m.maxsize = testmodel::ints({7, 5});
             m.minsize = testmodel::ints({2, 1});
         },
         [](const ModelRecord& r) {
             EXPECT_EQ(r.maxsize, (std::vector<int32_t>{7, 5}));
             EXPECT_EQ(r.minsize, (std::vector<int32_t>{2, 1}));
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Model m;
        testmodel::initModel(m, 4, 2, 10, 8);
        c.edit(m);
        const ModelRecord record = drovan::fromLegacyModel(m);
        c.check(record);
        // These two fields are touched by none of the edits: an inconsistency in one part of the
        // Model must not disturb the rest. The 9 is one less than the 10 given to initModel.
        EXPECT_EQ(record.interval, 9);
        EXPECT_EQ(record.className, "-");
    }
}

// The core's tests build their grammars as records, the facade's as Models:
// a grammar built both ways, by the same steps, converts to the same record,
// so that a test moved from one builder to the other sets up what it did.
TEST(RecordConversion, GrammarBuiltAsModelIsTheGrammarBuiltAsRecord) {
    Model m;
    testmodel::initModel(m, 5, 3, 4, 6);
    ModelRecord r = testrecord::grammarRecord(5, 3, 4, 6);
    testmodel::setTerminal(m, 3, 0, 2, 3);
    testrecord::setTerminal(r, 3, 0, 2, 3);
    testmodel::setTerminal(m, 4, 2, 1, 2, 31);
    testrecord::setTerminal(r, 4, 2, 1, 2, 31);
    // The weights 0.5, -2.0 and 3.25 are exact in single and double precision, so rounding cannot
    // make the two grammars differ.
    for (const auto& [row, col, plane, value] :
         {std::tuple{1, 2, 0, 0.5}, std::tuple{0, 1, 31, -2.0}, std::tuple{1, 0, 17, 3.25}}) {
        testmodel::setWeight(m, 0, row, col, plane, value);
        testrecord::setWeight(r, 0, row, col, plane, value);
    }
    testmodel::setWeight(m, 2, 0, 1, 30, 7.0);
    testrecord::setWeight(r, 2, 0, 1, 30, 7.0);

    Rule* start = testmodel::addRules(m, 0, 3);
    // Both the pointer and this reference stay in use while rules are added to other symbols, so
    // the outer list of rule lists must not be reallocated in between.
    std::vector<drovan::RuleRecord>& startRecord = testrecord::addRules(r, 0, 3);
    testmodel::makeStructural(start[0], {1, 2}, {{1, 0, 0}, {0, 2, 1}}, 0.5f, 4, 3);
    testrecord::makeStructural(startRecord[0], {1, 2}, {{1, 0, 0}, {0, 2, 1}}, 0.5f, 4, 3);
    testmodel::makeStructural(start[1], {4}, {{0, 0, 0}}, -1.5f, 2, 2);
    testrecord::makeStructural(startRecord[1], {4}, {{0, 0, 0}}, -1.5f, 2, 2);
    // A rule listing a symbol without an anchor for it.
    start[1].anchorCount = 0;
    // Clearing empties the anchor list without making it absent, which matches a non-null anchor
    // pointer with count 0. Resetting the optional would match a null pointer instead.
    startRecord[1].anchor->clear();
    start[2].type = 'S';
    startRecord[2].type = 'S';
    testmodel::makeDeformation(testmodel::addRules(m, 1, 1)[0], 3, 0.1, 0.2, 0.3, 0.4, 0.25f);
    testrecord::makeDeformation(testrecord::addRules(r, 1, 1)[0], 3, 0.1, 0.2, 0.3, 0.4, 0.25f);
    testmodel::addRules(m, 2, 2);
    testrecord::addRules(r, 2, 2);
    m.symbols[2].type = 'T';
    testrecord::symbolOf(r, 2).type = 'T';
    m.maxsize = testmodel::ints({2, 3});
    r.maxsize = std::vector<int32_t>{2, 3};

    recordcheck::expectSameRecord(drovan::fromLegacyModel(m), r);
    start[1].anchorCount = 1;  // the anchor's arrays are released by its count
}

// A record built by hand may hold shorter arrays than a Model's readers
// take: the Model gets arrays of the lengths they read, zero-filled.
TEST(RecordConversion, ShortArraysOfAHandBuiltRecordArePaddedInTheModel) {
    ModelRecord record;
    record.maxsize = std::vector<int32_t>{5};
    drovan::RuleRecord rule;
    rule.detwindow = std::vector<int32_t>{};
    // The arguments build the vector in place: one symbol, holding a copy of the one rule.
    record.rules.emplace(1, std::vector<drovan::RuleRecord>{rule});
    // The arrays have lengths 1 and 3, and a Model's predictor has a single count, so the longest
    // sets it: x1 becomes 1, 0, 0. The absent y1 stays null and is not filled with zeros.
    drovan::BoxPredictorRecord predictor;
    predictor.x1 = std::vector<float>{1.0f};
    predictor.y2 = std::vector<float>{2.0f, 3.0f, 4.0f};
    record.bboxpred.emplace(1, predictor);
    Model m;
    drovan::toLegacyModel(record, &m);
    EXPECT_EQ(m.maxsize[0], 5);
    EXPECT_EQ(m.maxsize[1], 0);
    EXPECT_EQ(m.rules[0].list[0].detwindow[1], 0);
    ASSERT_EQ(m.bboxpred[0].count, 3);
    EXPECT_EQ(m.bboxpred[0].x1[0], 1.0f);
    EXPECT_EQ(m.bboxpred[0].x1[2], 0.0f);
    EXPECT_EQ(m.bboxpred[0].y1, nullptr);
    EXPECT_EQ(m.bboxpred[0].y2[2], 4.0f);
}

}  // namespace
