// Reading model files into the model record: the values and index shifts of
// a valid file, the defaults of absent fields, the refusal of every kind of
// defective, damaged or out-of-range file, text from files in messages, and
// the real models.
#include "model/reader.h"

#include "model/mat_file.h"
#include "model/model_limits.h"
#include "model/printable.h"
#include "record_compare.h"
#include "support/mat_bytes.h"
#include "support/mat_fixture.h"
#include "support/shared_data.h"

#include <gtest/gtest.h>
#include <matio.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>

namespace fs = std::filesystem;
using drovan::ModelRecord;
using drovan::RuleRecord;
using matfixture::ModelContents;
using matbytes::compressedForm;
using matbytes::dimensionsOf;
using matbytes::fileBytes;
using matbytes::MarkedModel;
using matbytes::markedModel;
using matbytes::setWord;
using matbytes::wordAt;
using matbytes::writeBytes;

namespace {

// The tests share one record and one error text, which each call of read overwrites. A test that
// needs an earlier result has to copy it first.
class ModelFile : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = testdata::scratchDir(std::string("reader_") +
                                    ::testing::UnitTest::GetInstance()->current_test_info()->name());
    }

    // With the default name a second call replaces the first file, so tests that keep several
    // files at once pass names of their own.
    std::string write(const ModelContents& contents, const std::string& name = "model.mat") {
        return matfixture::writeModelFileIn(dir_, name, contents);
    }

    // Reads path into record_ and returns the reader's verdict.
    bool read(const std::string& path) {
        // Stale text goes in first, so a field that the reader merely left alone cannot pass for
        // one that it set: success must clear the error, and a refusal must restore the defaults.
        record_.className = "stale";
        error_ = "stale";
        return drovan::readModelRecord(path, &record_, &error_);
    }

    // A refused file leaves the record at its defaults and says why.
    void expectRefused(const std::string& path, const std::string& name) {
        // The checks are not fatal, so a loop over many bad files reports each one that was
        // wrongly accepted.
        EXPECT_FALSE(read(path)) << name;
        EXPECT_FALSE(error_.empty()) << name;
        SCOPED_TRACE(name);
        recordcheck::expectSameRecord(record_, ModelRecord{});
    }

    std::string dir_;
    ModelRecord record_;
    std::string error_;
};

// Both indices count from 0, so the file's rules{3}(1) is ruleAt(m, 2, 0). The rules must be
// present, as the optional is dereferenced unchecked.
const RuleRecord& ruleAt(const ModelRecord& m, size_t s, size_t j) { return (*m.rules)[s][j]; }

TEST_F(ModelFile, ValidFileFillsEveryFieldWithShiftedIndices) {
    // Positions such as start are shifted from 1-based to 0-based, and interval is also stored one
    // lower. Counts and sizes such as numblocks and sbin stay as they are.
    ASSERT_TRUE(read(write(matfixture::tinyGrammar()))) << error_;
    EXPECT_EQ(error_, "");

    EXPECT_EQ(record_.className, "fixture");
    EXPECT_EQ(record_.year, "2007");
    EXPECT_EQ(record_.note, "tiny");
    EXPECT_EQ(record_.numfilters, 3);
    EXPECT_EQ(record_.numsymbols, 6);
    EXPECT_EQ(record_.numblocks, 7);
    EXPECT_EQ(record_.start, 0);     // file value 1
    EXPECT_EQ(record_.interval, 9);  // file value 10
    EXPECT_EQ(record_.sbin, 8);
    EXPECT_EQ(record_.thresh, -0.5f);
    EXPECT_EQ(record_.maxsize, (std::vector<int32_t>{3, 2}));
    EXPECT_EQ(record_.minsize, (std::vector<int32_t>{3, 2}));

    // Block labels elsewhere index this list from 1: the first filter has label 1 and 3*2*32 = 192
    // weights, the offsets have label 4 and size 1, the deformation has label 6 and size 4.
    EXPECT_EQ(record_.blocksizes, (std::vector<int32_t>{192, 128, 128, 1, 1, 4, 4}));
    EXPECT_EQ(record_.regmult, (std::vector<int32_t>{1, 1, 1, 0, 0, 1, 1}));
    EXPECT_EQ(record_.learnmult, (std::vector<float>{1, 1, 1, 20, 20, 0.1f, 0.1f}));
    EXPECT_EQ(record_.fusage, (std::vector<int32_t>{10, 10, 10}));

    ASSERT_TRUE(record_.lowerbounds);
    ASSERT_EQ(record_.lowerbounds->size(), 7u);
    // Each block has as many lower bounds as its size in blocksizes, here 192 for the first and 4
    // for the last.
    EXPECT_EQ((*record_.lowerbounds)[0].values->size(), 192u);
    EXPECT_EQ((*record_.lowerbounds)[6].values, (std::vector<float>(4, -100.0f)));

    ASSERT_TRUE(record_.bboxpred);
    ASSERT_EQ(record_.bboxpred->size(), 2u);
    EXPECT_EQ((*record_.bboxpred)[0].x1, (std::vector<float>{0.1f, 0.2f, 0.3f}));
    EXPECT_EQ((*record_.bboxpred)[0].y2, (std::vector<float>{1.0f, 1.1f, 1.2f}));
    EXPECT_EQ((*record_.bboxpred)[1].x2, (std::vector<float>{-0.3f}));
}

TEST_F(ModelFile, FiltersKeepFileNumbersAndFloatRoundedWeights) {
    ModelContents contents = matfixture::tinyGrammar();
    // A weight that single precision cannot hold, at a position whose
    // column-major index exercises all three strides: r + (c + p*K)*R.
    const size_t R = 3, K = 2;
    // For this position the index is 2 + (1 + 17*2)*3 = 107. No coordinate is zero, so a swapped
    // or forgotten stride would land elsewhere.
    const size_t r = 2, c = 1, p = 17;
    contents.filters[0].w[r + (c + p * K) * R] = 0.1234567890123;
    contents.filters[0].symmetric = "N";
    contents.filters[0].flip = true;
    ASSERT_TRUE(read(write(contents))) << error_;

    ASSERT_EQ(record_.filters->size(), 3u);
    const drovan::FilterRecord& root = (*record_.filters)[0];
    ASSERT_TRUE(root.w);
    EXPECT_EQ(root.w->dims, (std::array<int32_t, 3>{3, 2, 32}));
    // The record stores doubles that hold single-precision values. The next check makes sure that
    // the chosen weight really changes when rounded; otherwise this one would also pass without
    // any rounding.
    EXPECT_EQ(root.w->at(r, c, p), static_cast<double>(0.1234567890123f));
    EXPECT_NE(root.w->at(r, c, p), 0.1234567890123);
    // Every other weight too: same place, same rounding.
    for (int pp = 0; pp < 32; ++pp) {
        for (int cc = 0; cc < 2; ++cc) {
            for (int rr = 0; rr < 3; ++rr) {
                const double file = contents.filters[0].w[rr + (cc + pp * K) * R];
                ASSERT_EQ(root.w->at(rr, cc, pp), static_cast<double>(static_cast<float>(file)))
                    << rr << "," << cc << "," << pp;
            }
        }
    }
    EXPECT_EQ(root.symmetric, 'N');
    EXPECT_TRUE(root.flip);
    EXPECT_FALSE((*record_.filters)[1].flip);
    EXPECT_EQ(root.symbol, 2);  // 1-based as stored
    EXPECT_EQ(root.blocklabel, 1);
    EXPECT_EQ(root.size, (std::vector<int32_t>{3, 2}));
    EXPECT_EQ((*record_.filters)[2].symbol, 6);
}

TEST_F(ModelFile, GrammarRulesAndSymbols) {
    ASSERT_TRUE(read(write(matfixture::tinyGrammar()))) << error_;

    ASSERT_EQ(record_.symbols->size(), 6u);
    const char types[] = "NTNTNT";
    // Terminals and non-terminals alternate. A terminal's filter number is kept 1-based as in the
    // file, and a non-terminal without a filter gets -9999, which no filter number can equal.
    const int32_t filters[] = {-9999, 1, -9999, 2, -9999, 3};
    for (size_t k = 0; k < 6; ++k) {
        EXPECT_EQ((*record_.symbols)[k].type, types[k]) << k;
        EXPECT_EQ((*record_.symbols)[k].i, static_cast<int32_t>(k));
        EXPECT_EQ((*record_.symbols)[k].filter, filters[k]) << k;
    }

    ASSERT_EQ(record_.rules->size(), 6u);
    // Terminals have an entry in the list of rules all the same, so that the rules can be indexed
    // by symbol.
    for (size_t s : {1, 3, 5}) {
        EXPECT_TRUE((*record_.rules)[s].empty()) << s;
    }

    // Two rules: both structural with one anchor per right-hand symbol.
    ASSERT_EQ((*record_.rules)[0].size(), 2u);
    const RuleRecord& component = ruleAt(record_, 0, 0);
    EXPECT_EQ(component.kind, 2);
    EXPECT_EQ(component.type, 'S');
    EXPECT_EQ(component.lhs, 0);
    EXPECT_EQ(component.i, 0);
    // The file lists the symbols 2, 3 and 5; the reader subtracts 1 from each, as it does for lhs
    // and i. The block label of the offset below is not shifted.
    EXPECT_EQ(component.rhs, (std::vector<int32_t>{1, 2, 4}));
    EXPECT_EQ(component.detwindow, (std::vector<int32_t>{3, 2}));
    ASSERT_EQ(component.anchor->size(), 3u);
    EXPECT_EQ((*component.anchor)[2].values, (std::vector<int32_t>{2, 2, 1}));
    EXPECT_EQ(component.offsetW, 0.0f);
    EXPECT_EQ(component.offsetBlocklabel, 4);
    // The def group is not read for structural rules.
    EXPECT_EQ(component.defW, (std::array<double, 4>{-1.0, -1.0, -1.0, -1.0}));
    const RuleRecord& second = ruleAt(record_, 0, 1);
    EXPECT_EQ(second.i, 1);
    EXPECT_EQ(second.offsetW, -0.25f);
    EXPECT_EQ(second.rhs, (std::vector<int32_t>{1}));

    // One rule: a deformation rule with its def group and no anchors.
    ASSERT_EQ((*record_.rules)[2].size(), 1u);
    const RuleRecord& part = ruleAt(record_, 2, 0);
    // The kind follows from how many rules the symbol has: a single rule is 1, a deformation rule,
    // and several are 2. The letter in type is stored beside it.
    EXPECT_EQ(part.kind, 1);
    EXPECT_EQ(part.type, 'D');
    EXPECT_EQ(part.lhs, 2);
    EXPECT_EQ(part.rhs, (std::vector<int32_t>{3}));
    // Deformation weights are compared with the plain double constants: they keep full precision,
    // unlike filter weights and the offset.
    EXPECT_EQ(part.defW, (std::array<double, 4>{0.05, 0.01, 0.05, -0.01}));
    EXPECT_EQ(part.defBlocklabel, 6);
    EXPECT_FALSE(part.defFlip);
    EXPECT_EQ(part.defSymmetric, 'M');
    EXPECT_FALSE(part.anchor);
}

TEST_F(ModelFile, SixRulesOfOneSymbolAreAllStructural) {
    ModelContents contents = matfixture::tinyGrammar();
    std::vector<matfixture::RuleContents> components;
    for (int j = 0; j < 6; ++j) {
        // The copied rule has one symbol and one anchor. Only i and the offset change, so each
        // rule can be recognised in the record and their order is checked too.
        matfixture::RuleContents rule = contents.rules[0][1];
        rule.i = j + 1;
        rule.offsetW = -0.1 * j;
        components.push_back(rule);
    }
    contents.rules[0] = components;
    ASSERT_TRUE(read(write(contents))) << error_;
    ASSERT_EQ((*record_.rules)[0].size(), 6u);
    for (size_t j = 0; j < 6; ++j) {
        EXPECT_EQ(ruleAt(record_, 0, j).kind, 2);
        EXPECT_EQ(ruleAt(record_, 0, j).anchor->size(), 1u);
        // The same product is rounded here as the reader rounds it; comparing with the unrounded
        // double would fail for values such as -0.1.
        EXPECT_EQ(ruleAt(record_, 0, j).offsetW, static_cast<float>(-0.1 * static_cast<double>(j)));
    }
}

TEST_F(ModelFile, AbsentOptionalFieldsGetTheirDefaults) {
    ModelContents contents = matfixture::tinyGrammar();
    for (const char* key : {"class", "year", "note", "numblocks", "blocksizes", "minsize", "thresh",
                            "regmult", "learnmult", "lowerbounds", "fusage", "bboxpred"}) {
        contents.omit.insert(key);
    }
    ASSERT_TRUE(read(write(contents))) << error_;
    EXPECT_EQ(record_.className, "-");
    // Absent class and year read as "-", but an absent note as empty text; numbers become -1, and
    // arrays become absent optionals.
    EXPECT_EQ(record_.year, "-");
    EXPECT_EQ(record_.note, "");
    EXPECT_EQ(record_.numblocks, -1);
    EXPECT_FALSE(record_.blocksizes);
    EXPECT_FALSE(record_.minsize);
    EXPECT_EQ(record_.thresh, -1.0f);
    EXPECT_FALSE(record_.regmult);
    EXPECT_FALSE(record_.learnmult);
    EXPECT_FALSE(record_.lowerbounds);
    EXPECT_FALSE(record_.fusage);
    EXPECT_FALSE(record_.bboxpred);
    // The grammar is untouched by the missing extras.
    EXPECT_EQ((*record_.rules)[0].size(), 2u);
}

TEST_F(ModelFile, EmptyArraysArePresentButHoldNothing) {
    ModelContents contents = matfixture::tinyGrammar();
    contents.replace["fusage"] = matfixture::empty();
    contents.replace["lowerbounds"] = matfixture::cellArray({0, 0}, {});
    ASSERT_TRUE(read(write(contents))) << error_;
    // Comparing the optional with an empty vector fails if the field is absent, so this checks
    // both that it is present and that it is empty.
    EXPECT_EQ(record_.fusage, std::vector<int32_t>{});
    EXPECT_EQ(record_.lowerbounds->size(), 0u);
}

TEST_F(ModelFile, AbsentOptionalRuleAndFilterFieldsKeepDefaults) {
    ModelContents contents = matfixture::tinyGrammar();
    // The third rule list has a single rule, so its def group is read. Offset is left out as a
    // whole, and both of its members take their defaults.
    contents.omit = {"rules{3}(1).offset",        "rules{3}(1).type",           "rules{3}(1).def.flip",
                     "rules{3}(1).def.symmetric", "rules{3}(1).def.blocklabel", "rules{3}(1).detwindow"};
    ASSERT_TRUE(read(write(contents))) << error_;
    const RuleRecord& part = ruleAt(record_, 2, 0);
    EXPECT_EQ(part.offsetW, -1.0f);
    EXPECT_EQ(part.offsetBlocklabel, -1);
    EXPECT_EQ(part.type, '\0');
    EXPECT_EQ(part.defBlocklabel, -1);
    EXPECT_EQ(part.defSymmetric, '\0');
    EXPECT_FALSE(part.detwindow);
    // The def group loses three of its members but keeps w, which must still be read although its
    // neighbours are missing.
    EXPECT_EQ(part.defW[3], -0.01);
}

TEST_F(ModelFile, VariableNameAndListOrientationDoNotMatter) {
    ModelContents contents = matfixture::tinyGrammar();
    contents.variableName = "anything_at_all";
    ASSERT_TRUE(read(write(contents, "named.mat"))) << error_;
    EXPECT_EQ(record_.className, "fixture");

    // bboxpred is written as a column of cells; rewrite it as a row.
    ModelContents rows = matfixture::tinyGrammar();
    std::vector<matfixture::Value> cells;
    for (const matfixture::BoxPredictorContents& p : rows.bboxpred) {
        cells.push_back(matfixture::structure({{"x1", matfixture::doubles(p.x1)},
                                               {"y1", matfixture::doubles(p.y1)},
                                               {"x2", matfixture::doubles(p.x2)},
                                               {"y2", matfixture::doubles(p.y2)}}));
    }
    rows.replace["bboxpred"] = matfixture::cellRow(cells);
    // The symbol table as a column instead of a row.
    std::vector<std::vector<std::pair<std::string, matfixture::Value>>> symbols;
    for (const matfixture::SymbolContents& s : rows.symbols) {
        // A symbol without a filter is written with an empty array, not without the field, so the
        // three fields exist for each element of the structure array.
        symbols.push_back({{"type", matfixture::text(s.type)},
                           {"i", matfixture::scalar(s.i)},
                           {"filter", s.hasFilter ? matfixture::scalar(s.filter) : matfixture::empty()}});
    }
    matfixture::Value column = matfixture::structRow(symbols);
    // Only the stated shape changes, from 1x6 to 6x1. The elements keep their order in the file,
    // because a list with one dimension of 1 is laid out the same either way.
    column.dims = {symbols.size(), 1};
    rows.replace["symbols"] = column;
    ASSERT_TRUE(read(write(rows, "rows.mat"))) << error_;
    ASSERT_EQ(record_.bboxpred->size(), 2u);
    EXPECT_EQ((*record_.bboxpred)[0].y2->size(), 3u);
    EXPECT_EQ((*record_.bboxpred)[1].y1, (std::vector<float>{-0.2f}));
    ASSERT_EQ(record_.symbols->size(), 6u);
    EXPECT_EQ((*record_.symbols)[5].filter, 3);
}

TEST_F(ModelFile, UnreachableNonTerminalWithoutRulesIsAccepted) {
    ModelContents contents = matfixture::tinyGrammar();
    matfixture::SymbolContents orphan;
    orphan.type = "N";
    orphan.i = 7;
    contents.symbols.push_back(orphan);
    // Symbols, rule lists and numsymbols grow together to 7; the new symbol has i = 7 in the file
    // and is found at index 6. No rule refers to it, which is why its empty rule list is
    // acceptable.
    contents.rules.push_back({});
    contents.numsymbols = 7;
    ASSERT_TRUE(read(write(contents))) << error_;
    EXPECT_TRUE((*record_.rules)[6].empty());
    EXPECT_EQ((*record_.symbols)[6].type, 'N');
}

TEST_F(ModelFile, CharacterDataInEveryEightAndSixteenBitForm) {
    struct Case {
        const char* name;
        matfixture::Value value;
        std::string expected;
    };
    // 16-bit text is converted to UTF-8. U+00E9 is one unit and becomes C3 A9; U+1F600 takes a
    // surrogate pair of two units, which must be joined before it becomes the four bytes F0 9F 98
    // 80.
    const std::vector<Case> cases = {
        {"utf8", matfixture::text("inria person"), "inria person"},
        {"uint8", matfixture::uint8s({'b', 'u', 's'}), "bus"},
        {"utf16_bmp", matfixture::text16(u"caf\u00E9"), "caf\xC3\xA9"},
        {"utf16_pair", matfixture::text16(u"x\U0001F600"), "x\xF0\x9F\x98\x80"},
        {"empty", matfixture::empty(), ""},
    };
    for (const Case& c : cases) {
        ModelContents contents = matfixture::tinyGrammar();
        contents.replace["class"] = c.value;
        ASSERT_TRUE(read(write(contents, std::string(c.name) + ".mat"))) << c.name << ": " << error_;
        EXPECT_EQ(record_.className, c.expected) << c.name;
    }
    // Grammar types in 16-bit characters still steer the grammar.
    ModelContents contents = matfixture::tinyGrammar();
    // These letters are compared as characters when the grammar is checked, so a 16-bit T has to
    // arrive as the plain one-byte letter.
    contents.replace["symbols(2).type"] = matfixture::text16(u"T");
    contents.replace["rules{1}(1).type"] = matfixture::text16(u"S");
    ASSERT_TRUE(read(write(contents, "types16.mat"))) << error_;
    EXPECT_EQ((*record_.symbols)[1].type, 'T');
    EXPECT_EQ(ruleAt(record_, 0, 0).type, 'S');
}

TEST_F(ModelFile, NonTerminalFilterThatIsNotANumberMeansNoFilter) {
    ModelContents contents = matfixture::tinyGrammar();
    // symbols(3) and symbols(5) are non-terminals, at index 2 and 4 in the record. Text in place
    // of the number counts as no filter, while a number is kept even though a non-terminal has no
    // use for it.
    contents.replace["symbols(3).filter"] = matfixture::text("none");
    contents.replace["symbols(5).filter"] = matfixture::scalar(2);  // kept as stored
    ASSERT_TRUE(read(write(contents))) << error_;
    EXPECT_EQ((*record_.symbols)[2].filter, -9999);
    EXPECT_EQ((*record_.symbols)[4].filter, 2);
}

TEST_F(ModelFile, ThresholdIsRoundedToFloat) {
    ModelContents contents = matfixture::tinyGrammar();
    contents.thresh = -0.528783123456789;
    ASSERT_TRUE(read(write(contents))) << error_;
    EXPECT_EQ(record_.thresh, static_cast<float>(-0.528783123456789));
}

TEST_F(ModelFile, EachFaultIsRefusedNamingFieldAndElement) {
    // Each fixture carries a full model with one fault and a part of the message expected for it,
    // so a new kind of fault needs a new fixture and no change here.
    for (const matfixture::FaultFixture& fault : matfixture::faultFixtures()) {
        const std::string path = write(fault.contents, fault.name + ".mat");
        expectRefused(path, fault.name);
        EXPECT_NE(error_.find("Model file <" + path + ">: "), std::string::npos)
            << fault.name << ": " << error_;
        // Only part of the text is compared, since the fixtures name the field and element at
        // fault but cannot know the path.
        EXPECT_NE(error_.find(fault.expected), std::string::npos)
            << fault.name << ": got \"" << error_ << "\", expected it to contain \"" << fault.expected
            << "\"";
    }
}

// The largest and smallest values of every bounded field load, so the
// ranges refuse only what lies beyond them.
TEST_F(ModelFile, ValuesAtTheEdgesOfTheirRangesAreAccepted) {
    using drovan::kMaxAnchorOffset;
    using drovan::kMaxModelCells;
    // The limit is an integer, but the fixture's fields hold doubles, as MATLAB numbers are; the
    // checks compare with the integer again.
    const double cells = kMaxModelCells;
    struct Case {
        const char* name;
        // A case changes one field of a valid model and then looks at that field alone. If the
        // edge value made the file invalid, the assertion before the check would stop with the
        // case's name.
        std::function<void(ModelContents&)> change;
        std::function<void(const ModelRecord&)> check;
    };
    const std::vector<Case> cases = {
        {"maxsize_largest", [&](ModelContents& s) { s.maxsize = {cells, cells}; },
         [&](const ModelRecord& m) { EXPECT_EQ(m.maxsize, (std::vector<int32_t>{kMaxModelCells, kMaxModelCells})); }},
        {"maxsize_extra_values_dropped", [](ModelContents& s) { s.maxsize = {4, 5, 6}; },
         [](const ModelRecord& m) { EXPECT_EQ(m.maxsize, (std::vector<int32_t>{4, 5})); }},
        {"minsize_smallest", [](ModelContents& s) { s.minsize = {1, 1}; },
         [](const ModelRecord& m) { EXPECT_EQ(m.minsize, (std::vector<int32_t>{1, 1})); }},
        {"interval_largest", [](ModelContents& s) { s.interval = drovan::kMaxLevelsPerOctave; },
         [](const ModelRecord& m) { EXPECT_EQ(m.interval, drovan::kMaxLevelsPerOctave - 1); }},
        {"interval_smallest", [](ModelContents& s) { s.interval = 1; },
         [](const ModelRecord& m) { EXPECT_EQ(m.interval, 0); }},
        {"sbin_largest", [](ModelContents& s) { s.sbin = drovan::kMaxCellSize; },
         [](const ModelRecord& m) { EXPECT_EQ(m.sbin, drovan::kMaxCellSize); }},
        {"sbin_one", [](ModelContents& s) { s.sbin = 1; }, [](const ModelRecord& m) { EXPECT_EQ(m.sbin, 1); }},
        {"detwindow_largest", [&](ModelContents& s) { s.rules[0][1].detwindow = {cells, cells}; },
         [&](const ModelRecord& m) {
             EXPECT_EQ(ruleAt(m, 0, 1).detwindow, (std::vector<int32_t>{kMaxModelCells, kMaxModelCells}));
         }},
        {"filter_size_largest", [&](ModelContents& s) { s.filters[2].size = {cells, cells}; },
         [&](const ModelRecord& m) {
             EXPECT_EQ((*m.filters)[2].size, (std::vector<int32_t>{kMaxModelCells, kMaxModelCells}));
         }},
        {"weights_largest",
         [&](ModelContents& s) {
             s.filters[1].dims = {1, static_cast<size_t>(kMaxModelCells), 32};
             // The weights must match the stated shape, so the list is refilled to 1 *
             // kMaxModelCells * 32 values after the dimensions change.
             s.filters[1].w.assign(s.filters[1].dims[1] * 32, 0.5);
         },
         [&](const ModelRecord& m) {
             EXPECT_EQ((*m.filters)[1].w->dims, (std::array<int32_t, 3>{1, kMaxModelCells, 32}));
         }},
        {"anchor_furthest",
         [](ModelContents& s) {
             // The first two values are offsets and may be negative, so both ends of their range
             // are tried at once; the third is the scale step, taken at its maximum.
             s.rules[0][0].anchors[1] = {-kMaxAnchorOffset, kMaxAnchorOffset, drovan::kMaxScaleStep};
         },
         [](const ModelRecord& m) {
             EXPECT_EQ((*ruleAt(m, 0, 0).anchor)[1].values,
                       (std::vector<int32_t>{-kMaxAnchorOffset, kMaxAnchorOffset, drovan::kMaxScaleStep}));
         }},
    };
    for (const Case& c : cases) {
        ModelContents contents = matfixture::tinyGrammar();
        c.change(contents);
        ASSERT_TRUE(read(write(contents, std::string(c.name) + ".mat"))) << c.name << ": " << error_;
        SCOPED_TRACE(c.name);
        c.check(record_);
    }
}

TEST_F(ModelFile, FilesThatAreNoModelAreRefused) {
    const std::string missing = dir_ + "/does_not_exist.mat";
    const std::string directory = dir_ + "/folder.mat";
    // A directory can bear a model's name, and on some systems opening one for reading succeeds,
    // so it needs a case of its own.
    fs::create_directories(directory);
    const std::string emptyFile = dir_ + "/empty.mat";
    std::ofstream(emptyFile).close();
    const std::string textFile = dir_ + "/notes.mat";
    std::ofstream(textFile) << "class = person\nthresh = -0.5\n";
    const std::string noVariables = dir_ + "/novars.mat";
    ASSERT_TRUE(matfixture::writeEmptyMatFile(noVariables));
    const std::string notStruct = dir_ + "/double.mat";
    ASSERT_TRUE(matfixture::writeVariableFile(notStruct, "model", matfixture::doubles({1, 2, 3})));
    const std::string emptyStruct = dir_ + "/emptystruct.mat";
    matfixture::Value none = matfixture::structRow({});
    // Field names are set by hand because a structure array without elements has nothing to take
    // them from; it is still a structure, and the reader must refuse it for being empty.
    none.fieldNames = {"class"};
    ASSERT_TRUE(matfixture::writeVariableFile(emptyStruct, "model", none));

    struct Case {
        std::string path;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {missing, "Model file <" + missing + "> can not be opened"},
        {directory, "Model file <" + directory + "> can not be opened"},
        {emptyFile, "File's variables cannot be read"},
        {textFile, "Model file <" + textFile + "> can not be opened"},
        {noVariables, "File's variables cannot be read"},
        {notStruct, "Model file <" + notStruct + ">: variable 'model' is not a structure"},
        {emptyStruct, "Model file <" + emptyStruct + ">: variable 'model' is an empty structure array"},
    };
    for (const Case& c : cases) {
        expectRefused(c.path, c.path);
        // The whole message is compared, so the cases also fix which check speaks first when a
        // file fails in more than one way.
        EXPECT_EQ(error_, c.expected);
    }
}

TEST_F(ModelFile, TruncatedFileIsRefusedAtEveryLength) {
    for (matfixture::Format format : {matfixture::Format::Mat5, matfixture::Format::Mat5Compressed}) {
        ModelContents contents = matfixture::tinyGrammar();
        contents.format = format;
        const std::string bytes = fileBytes(write(contents));
        // This guards the loop below: with more than 1000 bytes there are at least 17 different
        // cuts, and an unexpectedly small file would make the test prove little.
        ASSERT_GT(bytes.size(), 1000u);
        const std::string cut = dir_ + "/cut.mat";
        // A step of 61 is 5 more than a multiple of 8, so successive cuts fall at different places
        // within the format's 8-byte units: in tags, in values and in padding. The first cut
        // leaves an empty file.
        for (size_t length = 0; length < bytes.size(); length += 61) {
            writeBytes(cut, bytes.substr(0, length));
            expectRefused(cut, "cut at " + std::to_string(length) + " of " + std::to_string(bytes.size()));
        }
        // matio fills in a variable that ends early; the last byte still
        // counts.
        writeBytes(cut, bytes.substr(0, bytes.size() - 1));
        EXPECT_FALSE(read(cut));
        EXPECT_NE(error_.find("is cut short"), std::string::npos) << error_;
    }
}

// ---------------------------------------------------------------------------
// Damaged files
// ---------------------------------------------------------------------------

// Where the zlib stream of a compressed first variable lies: after the
// 128-byte header and the variable's 8-byte tag, as long as the tag says.
struct Stream {
    // The range is half-open: end is the position just after the stream's last byte, so the
    // checksum's last byte is at end - 1.
    size_t begin;
    size_t end;
};

Stream compressedStream(const std::string& bytes) {
    uint32_t length = 0;
    std::memcpy(&length, bytes.data() + 132, sizeof(length));  // little-endian files on this machine
    // The tag takes bytes 128 to 135, with the length in its second word at 132. A stream of 1000
    // bytes thus runs from 136 up to, but not including, 1136.
    return Stream{136, 136 + length};
}

TEST_F(ModelFile, CompressedFileReadsLikeAnUncompressedOne) {
    ModelContents contents = matfixture::tinyGrammar();
    ASSERT_TRUE(read(write(contents, "plain.mat"))) << error_;
    // A copy is needed, because the next read overwrites record_.
    const ModelRecord plain = record_;
    contents.format = matfixture::Format::Mat5Compressed;
    const std::string path = write(contents, "compressed.mat");
    // If the fixture writer silently wrote plain data, the comparison below would pass without
    // testing anything; the smaller size shows that the second file is compressed.
    ASSERT_LT(fs::file_size(path), fs::file_size(dir_ + "/plain.mat"));
    ASSERT_TRUE(read(path)) << error_;
    recordcheck::expectSameRecord(record_, plain);
}

TEST_F(ModelFile, CompressedFileWhoseChecksumFailsIsRefusedAsDamaged) {
    ModelContents contents = matfixture::tinyGrammar();
    contents.format = matfixture::Format::Mat5Compressed;
    const std::string path = write(contents);
    std::string bytes = fileBytes(path);
    const Stream stream = compressedStream(bytes);
    // The model is the file's only variable, so its stream must end where the file does. Otherwise
    // the byte changed next would not be part of the checksum.
    ASSERT_EQ(stream.end, bytes.size());
    // The stream ends with the Adler-32 checksum of the inflated data.
    bytes[stream.end - 1] ^= 0x01;
    writeBytes(path, bytes);
    expectRefused(path, "checksum");
    EXPECT_EQ(error_, "Model file <" + path + ">: variable 'model' is damaged: its compressed data does not "
                      "match its checksum");
}

// Any single flipped bit in the compressed data either leaves the model as
// it was (a bit that inflating ignores) or has the file refused as damaged:
// a changed model is never accepted.
TEST_F(ModelFile, NoFlippedBitOfACompressedModelIsAcceptedAsAnotherModel) {
    ModelContents contents = matfixture::tinyGrammar();
    contents.format = matfixture::Format::Mat5Compressed;
    const std::string path = write(contents);
    ASSERT_TRUE(read(path)) << error_;
    const ModelRecord intact = record_;
    const std::string bytes = fileBytes(path);
    const Stream stream = compressedStream(bytes);
    const std::string flipped = dir_ + "/flipped.mat";
    int refused = 0;
    // One bit is flipped in each byte of the stream, and each time the whole file is written and
    // read again. The tag before the stream is left alone, since damage there is a different
    // fault.
    for (size_t offset = stream.begin; offset < stream.end; ++offset) {
        std::string damaged = bytes;
        // The bit moves on with the offset: 136 flips the lowest bit and 143 the highest, so any
        // eight neighbouring bytes cover all eight bit positions.
        damaged[offset] ^= static_cast<char>(1 << (offset % 8));
        writeBytes(flipped, damaged);
        // Being accepted is allowed only if the model is identical to the intact one. Counting the
        // refusals keeps the test from passing with a reader that ignores the checksum.
        if (read(flipped)) {
            SCOPED_TRACE("bit flipped at " + std::to_string(offset));
            recordcheck::expectSameRecord(record_, intact);
        } else {
            ++refused;
            EXPECT_NE(error_.find(" is damaged: its compressed data "), std::string::npos)
                << "at " << offset << ": " << error_;
        }
    }
    // Nearly every bit matters.
    EXPECT_GT(refused, static_cast<int>(stream.end - stream.begin) * 9 / 10);
}

TEST_F(ModelFile, HdfBasedFileIsRefusedWithHowToSaveItInTheOlderFormat) {
    ModelContents contents = matfixture::tinyGrammar();
    contents.format = matfixture::Format::Mat73;
    const std::string path = write(contents, "v73.mat");
    const std::string refusal =
        "Model file <" + path +
        "> is a MATLAB 7.3 (HDF5-based) file, which is refused because the HDF5 library can crash or hang on a "
        "damaged one instead of reporting it; save the model in the MATLAB 5 format, e.g. with MATLAB's save "
        "-v7 or scipy's savemat";
    expectRefused(path, "intact");
    EXPECT_EQ(error_, refusal);

    // Damaged anywhere past its MATLAB header, the file is refused the same
    // way, without the HDF5 library ever parsing it; damage to the header's
    // version or byte order leaves a file that matio does not take for HDF5.
    const std::string bytes = fileBytes(path);
    ASSERT_GT(bytes.size(), 2048u);
    // The first three offsets lie in the header's version and byte order fields, the others beyond
    // the 128-byte header, up to the very last byte.
    for (size_t offset : {size_t{124}, size_t{125}, size_t{126}, size_t{512}, size_t{600}, bytes.size() / 2,
                          bytes.size() - 1}) {
        std::string damaged = bytes;
        damaged[offset] ^= 0x02;
        writeBytes(path, damaged);
        expectRefused(path, "flipped at " + std::to_string(offset));
        // Damage inside the header can turn the file into something else, so there only the
        // refusal is certain and not its wording.
        if (offset >= 128) {
            EXPECT_EQ(error_, refusal);
        }
    }
}

// ---------------------------------------------------------------------------
// Damaged data elements
// ---------------------------------------------------------------------------

// matio sizes its arrays by the dimensions and byte counts that a file
// states, so each of these small files would make it allocate up to
// gigabytes (or read past its buffers); the reader refuses them first.

TEST_F(ModelFile, ElementsThatDisagreeWithTheirBytesOrOfClassesNoModelHoldsAreRefused) {
    const MarkedModel model = markedModel(dir_ + "/marked.mat");
    ASSERT_TRUE(read(dir_ + "/marked.mat")) << error_;
    // The threshold is a 1 x 1 double field: its element's tag, array
    // flags, dimensions and empty name, then its values' tag and value.
    const size_t value = model.thresh;
    // The element spans 64 bytes around value: its tag at -56, flags at -48 with the class at -40,
    // dimensions at -32 with their values at -24 and -20, the name at -16, the values' tag at -8.
    // These checks pin that layout down, because each case below overwrites a word by its distance
    // from value.
    ASSERT_EQ(wordAt(model.bytes, value - 56), 14u);  // miMATRIX
    ASSERT_EQ(wordAt(model.bytes, value - 32), 5u);   // dimensions: miINT32
    ASSERT_EQ(wordAt(model.bytes, value - 24), 1u);
    ASSERT_EQ(wordAt(model.bytes, value - 20), 1u);
    ASSERT_EQ(wordAt(model.bytes, value - 8), 9u);  // miDOUBLE
    ASSERT_EQ(wordAt(model.bytes, value - 4), 8u);
    // The bytes that remain are counted from the field's own tag to the end of the file, in the
    // way the refusal reports them.
    const size_t threshRemain = model.bytes.size() - (value - 56);
    // The position found is that of the first dimension, so adding 4 reaches the second, the
    // number of cells or elements.
    const size_t rules = dimensionsOf(model.bytes, 1, 1, 6);    // the cell of six rule lists
    const size_t symbols = dimensionsOf(model.bytes, 2, 1, 6);  // the six symbols

    struct Case {
        const char* name;
        std::function<void(std::string&)> damage;
        std::string expected;  // the refusal after "Model file <path>: "
    };
    // The expected numbers follow from the damage: 0x7FFFFFF8 is 2147483640 bytes, where the
    // values' tag and value leave 16; a million elements of 21 fields call for 21000000 values;
    // 100000000 symbols of 3 fields call for 300000000, against the 6 * 3 = 18 that are there.
    const std::vector<Case> cases = {
        {"values_longer_than_their_array", [&](std::string& b) { setWord(b, value - 4, 0x7FFFFFF8u); },
         "thresh is damaged: its values element declares 2147483640 bytes where 16 remain"},
        {"dimensions_beyond_the_values", [&](std::string& b) { setWord(b, value - 20, 1000000000u); },
         "thresh is damaged: its dimensions 1x1000000000 call for 1000000000 values, its values element holds 8 "
         "bytes of 8-byte values"},
        {"dimensions_beyond_a_small_storage_type",
         [&](std::string& b) {
             // Two one-byte values would fit into the 8 bytes, so a check for too few bytes alone
             // would let this through. The stated type makes them 8 values, and a count that
             // disagrees with the dimensions is refused.
             setWord(b, value - 20, 2u);
             setWord(b, value - 8, 2u);  // the 8 bytes as 8 values of miUINT8
         },
         "thresh is damaged: its dimensions 1x2 call for 2 values, its values element holds 8 bytes of 1-byte "
         "values"},
        {"negative_dimension", [&](std::string& b) { setWord(b, value - 20, static_cast<uint32_t>(-2)); },
         "thresh is damaged: its dimension 2 is -2"},
        {"values_of_no_numeric_type", [&](std::string& b) { setWord(b, value - 8, 14u); },
         "thresh is damaged: its values element has data type 14, which holds no values"},
        {"field_longer_than_its_structure", [&](std::string& b) { setWord(b, value - 52, 0x40000000u); },
         "thresh is damaged: it declares 1073741824 bytes where " + std::to_string(threshRemain) + " remain"},
        {"field_that_is_no_array", [&](std::string& b) { setWord(b, value - 56, 9u); },
         "thresh is damaged: it is not an array (data type 9)"},
        {"name_longer_than_the_variable", [](std::string& b) { setWord(b, 172, 0xFF000005u); },
         "the first variable is damaged: its name element declares 4278190085 bytes where " +
             std::to_string(fileBytes(dir_ + "/marked.mat").size() - 168) + " remain"},
        {"variable_with_more_elements_than_it_holds", [](std::string& b) { setWord(b, 164, 1000000u); },
         "variable 'model' is damaged: its dimensions 1x1000000 and 21 fields call for 21000000 values, it "
         "holds 21"},
        {"structure_list_with_more_elements_than_it_holds",
         [&](std::string& b) { setWord(b, symbols + 4, 100000000u); },
         "symbols is damaged: its dimensions 1x100000000 and 3 fields call for 300000000 values, it holds 18"},
        {"cell_list_with_more_cells_than_it_holds", [&](std::string& b) { setWord(b, rules + 4, 1000000000u); },
         "rules is damaged: its dimensions 1x1000000000 call for 1000000000 cells, it holds 6"},
        // Function handles and opaque arrays, which matio cannot free whole.
        {"field_of_the_function_handle_class", [&](std::string& b) { setWord(b, value - 40, 16u); },
         "thresh is of MATLAB array class 16, which no model holds"},
        {"variable_of_the_opaque_class", [](std::string& b) { setWord(b, 144, 17u); },
         "variable 'model' is of MATLAB array class 17, which no model holds"},
    };
    for (const Case& c : cases) {
        // Each case starts from a fresh copy of the intact bytes, so damages do not add up and
        // each message belongs to one change.
        std::string bytes = model.bytes;
        c.damage(bytes);
        const std::string plain = dir_ + "/" + c.name + ".mat";
        const std::string compressed = dir_ + "/" + c.name + "_compressed.mat";
        writeBytes(plain, bytes);
        // The same damage is tried with and without compression and must give the same message.
        // The byte counts in it therefore refer to the inflated data, and a valid checksum does
        // not excuse the contents.
        writeBytes(compressed, compressedForm(bytes));
        for (const std::string& path : {plain, compressed}) {
            expectRefused(path, path);
            EXPECT_EQ(error_, "Model file <" + path + ">: " + c.expected);
        }
    }
}

// A MATLAB 4 file: one matrix header (type, rows, columns, imaginary flag,
// name length), the name, then the values.
std::string mat4File(int32_t type, int32_t rows, int32_t cols, const std::string& name, size_t valueBytes) {
    // The five header words take 20 bytes, and the stated name length includes the terminating
    // NUL. With the name m and 16 bytes of values the file has 20 + 2 + 16 = 38 bytes, whatever
    // the header claims.
    std::string bytes(20, '\0');
    const int32_t words[5] = {type, rows, cols, 0, static_cast<int32_t>(name.size() + 1)};
    std::memcpy(&bytes[0], words, sizeof(words));
    return bytes + name + '\0' + std::string(valueBytes, '\0');
}

// Files without a MATLAB 5 header are read as MATLAB 4 files, which hold no
// structure; matio allocates what the first matrix's header states, so one
// that states more than the file holds is refused first.
TEST_F(ModelFile, MatlabFourFilesAreRefusedBeforeTheirMatrixIsAllocated) {
    struct Case {
        const char* name;
        std::string bytes;
        std::string expected;  // after "Model file <path>"
    };
    // The first file is as long as it says, since 2 x 1 doubles are 16 bytes, and fails only for
    // not being a structure. The others claim 1000 * 125000 * 8 + 22 = 1000000022 bytes and, with
    // one byte per value, 1000 * 1000 + 22 = 1000022.
    const std::vector<Case> cases = {
        {"whole", mat4File(0, 2, 1, "m", 16), ">: variable 'm' is not a structure"},
        {"doubles_beyond_the_file", mat4File(0, 1000, 125000, "m", 16),
         "> is cut short: its first variable needs 1000000022 bytes, the file holds 38"},
        {"bytes_beyond_the_file", mat4File(50, 1000, 1000, "m", 16),
         "> is cut short: its first variable needs 1000022 bytes, the file holds 38"},
    };
    for (const Case& c : cases) {
        const std::string path = dir_ + "/" + c.name + ".mat";
        writeBytes(path, c.bytes);
        expectRefused(path, c.name);
        EXPECT_EQ(error_, "Model file <" + path + c.expected) << c.name;
    }
}

// A compressed variable's tag lies inside the stream, so only the stream
// can tell how much of the variable is there.
TEST_F(ModelFile, CompressedVariableLongerThanItsStreamIsRefusedAsDamaged) {
    std::string bytes = markedModel(dir_ + "/marked.mat").bytes;
    const uint32_t length = wordAt(bytes, 132);
    // The length is raised before compressing, so the stream and its checksum are valid and only
    // the tag inside is wrong. The reader can notice this only by comparing the tag with the
    // number of bytes that come out.
    setWord(bytes, 132, length + 4096);
    const std::string path = dir_ + "/longer.mat";
    writeBytes(path, compressedForm(bytes));
    expectRefused(path, "longer");
    EXPECT_EQ(error_, "Model file <" + path + ">: variable 'model' is damaged: it declares " +
                          std::to_string(length + 4096) + " bytes, its compressed data inflates to " +
                          std::to_string(length));
}

// matio reads cells and structures recursively: nested deeply enough, a
// small compressed file would exhaust its stack.
TEST_F(ModelFile, ArraysNestedTooDeeplyAreRefusedAsDamaged) {
    struct Case {
        int depth;  // cells around the note's text
        bool refused;
    };
    // Both files are refused, so refused here means refused for their depth. With 63 cells the
    // arrays are read, and the note fails later for not being text; the 64th cell reaches the
    // limit.
    for (const Case c : {Case{drovan::kMaxArrayNesting - 1, false}, Case{drovan::kMaxArrayNesting, true}}) {
        matfixture::Value note = matfixture::text("deep");
        // The cells are wrapped from the inside out: each round puts the previous value into a new
        // one-cell array. The address built below names the innermost by one {1} per cell.
        for (int k = 0; k < c.depth; ++k) {
            note = matfixture::cellRow({note});
        }
        ModelContents contents = matfixture::tinyGrammar();
        contents.format = matfixture::Format::Mat5Compressed;
        contents.replace["note"] = note;
        const std::string path = write(contents, "depth" + std::to_string(c.depth) + ".mat");
        expectRefused(path, path);
        std::string address = "note";
        for (int k = 0; k < c.depth; ++k) {
            address += "{1}";
        }
        // The note itself lies one level below the variable; read whole,
        // it is refused for what it holds.
        if (c.refused) {
            EXPECT_EQ(error_, "Model file <" + path + ">: " + address +
                                  " is damaged: its cells and structures nest more than 64 deep");
        } else {
            // rfind with position 0 matches only at the start of the text, so this is a prefix
            // test; what the message says after that is left open.
            EXPECT_EQ(error_.rfind("Model file <" + path + ">: note is not character data", 0), 0u) << error_;
        }
    }
}

// ---------------------------------------------------------------------------
// Text from files
// ---------------------------------------------------------------------------

TEST_F(ModelFile, TextFromTheFileIsKeptButEscapedInMessages) {
    // Raw bytes: a lone 0x9b is a control sequence to 8-bit terminals.
    const std::string hostile = "person\nERROR >> forged\x1b[2J\x9b";
    ModelContents contents = matfixture::tinyGrammar();
    // Stored as 8-bit numbers the bytes reach the record unconverted, including 0x9b, which is no
    // valid UTF-8 by itself.
    contents.replace["class"] = matfixture::uint8s(std::vector<uint8_t>(hostile.begin(), hostile.end()));
    ASSERT_TRUE(read(write(contents))) << error_;
    // The record keeps the text as it is in the file, so whoever prints it has to pass it through
    // printable first.
    EXPECT_EQ(record_.className, hostile);
    EXPECT_EQ(drovan::printable(record_.className), "person\\nERROR >> forged\\x1b[2J\\x9b");

    // The variable's name, quoted by a refusal, and the path.
    matfixture::Value none = matfixture::structRow({});
    none.fieldNames = {"class"};
    const std::string path = dir_ + "/named\nERROR >> x.mat";
    ASSERT_TRUE(matfixture::writeVariableFile(path, "m\rERROR\x1b[1A", none));
    expectRefused(path, "hostile names");
    EXPECT_EQ(error_, "Model file <" + dir_ + "/named\\nERROR >> x.mat>: variable 'm\\rERROR\\x1b[1A' is an "
                      "empty structure array");
    EXPECT_EQ(error_.find('\n'), std::string::npos);
    // With the file removed the same path takes the other route to a message, the one for files
    // that cannot be opened, and must be escaped there as well.
    fs::remove(path);
    expectRefused(path, "missing");
    EXPECT_EQ(error_, "Model file <" + dir_ + "/named\\nERROR >> x.mat> can not be opened");
}

// ---------------------------------------------------------------------------
// Real models
// ---------------------------------------------------------------------------

struct RealModel {
    const char* file;
    const char* className;
    size_t filters;
    size_t symbols;
    // Given to six decimals, so it is compared within half a unit of the last one; the other
    // members are compared exactly.
    float thresh;
    int32_t maxHeight;
    int32_t maxWidth;
};

const RealModel kRealModels[] = {
    {"inriaperson_final.mat", "inriaperson", 18, 37, -0.528783f, 15, 5},
    {"person_final.mat", "person", 54, 111, -1.464949f, 11, 7},
    {"car_final.mat", "car", 54, 111, -1.200911f, 6, 11},
    {"bicycle_final.mat", "bicycle", 54, 111, -0.787563f, 11, 11},
    {"bus_final.mat", "bus", 54, 111, -0.862005f, 9, 13},
};

// Needs the shared data, so each test calls REQUIRE_SHARED_DATA before it asks for a path.
std::string realModelPath(const RealModel& model) {
    return testdata::sharedPath(std::string("models/") + model.file);
}

TEST(RealModels, EveryModelLoadsWithItsKnownValues) {
    REQUIRE_SHARED_DATA();
    for (const RealModel& expected : kRealModels) {
        ModelRecord m;
        std::string error;
        ASSERT_TRUE(drovan::readModelRecord(realModelPath(expected), &m, &error)) << error;
        EXPECT_EQ(m.className, expected.className);
        EXPECT_EQ(m.year, "2007");
        EXPECT_EQ(m.note, "rc16");
        EXPECT_EQ(m.filters->size(), expected.filters);
        EXPECT_EQ(m.numfilters, static_cast<int32_t>(expected.filters));
        EXPECT_EQ(m.symbols->size(), expected.symbols);
        EXPECT_EQ(m.numsymbols, static_cast<int32_t>(expected.symbols));
        EXPECT_EQ(m.rules->size(), expected.symbols);
        // The released models have their start symbol second in the file, so its 0-based index is
        // 1, unlike the fixture's 0. Code that took the first symbol for the start would fail
        // here.
        EXPECT_EQ(m.start, 1);
        EXPECT_EQ(m.interval, 9);
        EXPECT_EQ(m.sbin, 8);
        // The README gives six decimals.
        EXPECT_NEAR(m.thresh, expected.thresh, 5e-7f) << expected.file;
        EXPECT_EQ(m.maxsize, (std::vector<int32_t>{expected.maxHeight, expected.maxWidth}));
        // The start symbol's components are structural rules, the parts
        // deformation rules over terminals.
        const std::vector<RuleRecord>& components = (*m.rules)[static_cast<size_t>(m.start)];
        // A start symbol with a single rule would have kind 1, so the checks for kind 2 below
        // depend on there being at least two components.
        ASSERT_GE(components.size(), 2u);
        for (const RuleRecord& rule : components) {
            EXPECT_EQ(rule.type, 'S');
            EXPECT_EQ(rule.kind, 2);
        }
    }
}

// The file as the record describes it, read here straight through matio
// without any check: what every released model must still load as.
class PlainReading {
public:
    // Opening or reading may fail without an exception, leaving var_ null. Check ok() before
    // calling record(), which dereferences the variable at once.
    explicit PlainReading(const std::string& path) : mat_(Mat_Open(path.c_str(), MAT_ACC_RDONLY)) {
        var_ = mat_ ? Mat_VarReadNext(mat_) : nullptr;
    }
    ~PlainReading() {
        // Each handle is released only if it was obtained: a file may open and still yield no
        // variable.
        if (var_) {
            Mat_VarFree(var_);
        }
        if (mat_) {
            Mat_Close(mat_);
        }
    }
    // The object owns both handles and frees them in its destructor, so a copy would free them a
    // second time.
    PlainReading(const PlainReading&) = delete;
    PlainReading& operator=(const PlainReading&) = delete;

    ModelRecord record() const {
        // The record is built with the same shifts and roundings as the reader's, but with none of
        // its checks: a missing field or an empty number would be read through a bad pointer. Use
        // it only on intact models with all fields present.
        ModelRecord m;
        m.className = text(field(var_, "class"));
        m.year = text(field(var_, "year"));
        m.note = text(field(var_, "note"));
        matvar_t* filters = field(var_, "filters");
        m.filters.emplace();
        for (size_t k = 0; k < length(filters); ++k) {
            m.filters->push_back(filter(filters, k));
        }
        matvar_t* rules = field(var_, "rules");
        m.rules.emplace();
        for (size_t s = 0; s < length(rules); ++s) {
            // Cells and fields obtained from matio still belong to their parent, so none is freed
            // here; freeing var_ releases the whole tree.
            matvar_t* list = Mat_VarGetCell(rules, static_cast<int>(s));
            std::vector<RuleRecord> set;
            // The rule list of a terminal is an empty array and not a structure. The type test
            // ends the loop at once for it, and an empty set is stored, which keeps the rules
            // aligned with the symbols.
            for (size_t j = 0; list->data_type == MAT_T_STRUCT && j < length(list); ++j) {
                set.push_back(rule(list, j, length(list)));
            }
            m.rules->push_back(set);
        }
        matvar_t* symbols = field(var_, "symbols");
        m.symbols.emplace();
        for (size_t k = 0; k < length(symbols); ++k) {
            matvar_t* filterNumber = field(symbols, "filter", k);
            // The symbol's own number is shifted to start at 0, while its filter number stays
            // 1-based. An empty filter array has no bytes, which is how a non-terminal gets -9999.
            m.symbols->push_back({text(field(symbols, "type", k))[0], ints(field(symbols, "i", k))[0] - 1,
                                  filterNumber->nbytes ? ints(filterNumber)[0] : -9999});
        }
        m.numfilters = ints(field(var_, "numfilters"))[0];
        m.numblocks = ints(field(var_, "numblocks"))[0];
        m.numsymbols = ints(field(var_, "numsymbols"))[0];
        m.blocksizes = ints(field(var_, "blocksizes"));
        // start and interval are the two scalars here that are stored one lower than in the file;
        // the counts around them are taken over unchanged.
        m.start = ints(field(var_, "start"))[0] - 1;
        m.maxsize = pair(field(var_, "maxsize"));
        m.minsize = pair(field(var_, "minsize"));
        m.interval = ints(field(var_, "interval"))[0] - 1;
        m.sbin = ints(field(var_, "sbin"))[0];
        m.thresh = floats(field(var_, "thresh"))[0];
        m.regmult = ints(field(var_, "regmult"));
        m.learnmult = floats(field(var_, "learnmult"));
        matvar_t* bounds = field(var_, "lowerbounds");
        m.lowerbounds.emplace();
        for (size_t k = 0; k < length(bounds); ++k) {
            m.lowerbounds->push_back({floats(Mat_VarGetCell(bounds, static_cast<int>(k)))});
        }
        m.fusage = ints(field(var_, "fusage"));
        matvar_t* predictors = field(var_, "bboxpred");
        m.bboxpred.emplace();
        for (size_t k = 0; k < length(predictors); ++k) {
            matvar_t* p = Mat_VarGetCell(predictors, static_cast<int>(k));
            m.bboxpred->push_back({floats(field(p, "x1")), floats(field(p, "y1")), floats(field(p, "x2")),
                                   floats(field(p, "y2"))});
        }
        return m;
    }

    bool ok() const { return var_ != nullptr; }

private:
    static matvar_t* field(matvar_t* s, const char* key, size_t index = 0) {
        // index picks the element of a structure array and stays 0 for a single structure. The
        // cast is needed because matio takes the name through a non-const pointer, although it
        // only reads it.
        return Mat_VarGetStructField(s, const_cast<char*>(key), MAT_BY_NAME, static_cast<int>(index));
    }
    // Lists may be rows or columns: 1x6 and 6x1 both give 6, and 0x0 gives 0.
    static size_t length(const matvar_t* v) { return std::max(v->dims[0], v->dims[1]); }
    static const double* numbers(const matvar_t* v) { return static_cast<const double*>(v->data); }
    // This assumes that the values are doubles; flags and text have one byte per element and are
    // read by other means.
    static size_t count(const matvar_t* v) { return v->nbytes / sizeof(double); }
    static std::vector<int32_t> ints(const matvar_t* v) {
        // The vector converts each double to an integer on the way, cutting off any fraction.
        return std::vector<int32_t>(numbers(v), numbers(v) + count(v));
    }
    static std::vector<float> floats(const matvar_t* v) {
        // Narrowing to single precision here is what the reader does too, so the two records can
        // be compared exactly.
        return std::vector<float>(numbers(v), numbers(v) + count(v));
    }
    static std::vector<int32_t> pair(const matvar_t* v) { return {ints(v)[0], ints(v)[1]}; }
    static std::string text(const matvar_t* v) {
        // The length comes from the byte count, because the characters carry no terminator that
        // could be relied on.
        return std::string(static_cast<const char*>(v->data), v->nbytes);
    }

    static drovan::FilterRecord filter(matvar_t* filters, size_t k) {
        drovan::FilterRecord f;
        const matvar_t* w = field(filters, "w", k);
        f.w.emplace();
        f.w->dims = {static_cast<int32_t>(w->dims[0]), static_cast<int32_t>(w->dims[1]),
                     static_cast<int32_t>(w->dims[2])};
        for (size_t i = 0; i < count(w); ++i) {
            // The value passes through float and is widened again when stored, giving the same
            // rounded double as the reader. The values stay in the file's column-major order.
            f.w->values.push_back(static_cast<float>(numbers(w)[i]));
        }
        f.blocklabel = ints(field(filters, "blocklabel", k))[0];
        f.symmetric = text(field(filters, "symmetric", k))[0];
        f.size = ints(field(filters, "size", k));
        // Flags are stored as single bytes, so reading one through numbers would take eight bytes
        // where there is one.
        f.flip = static_cast<const uint8_t*>(field(filters, "flip", k)->data)[0] == 1;
        f.symbol = ints(field(filters, "symbol", k))[0];
        return f;
    }

    static RuleRecord rule(matvar_t* list, size_t j, size_t n) {
        RuleRecord r;
        // n is the number of rules in the whole list, not a property of this rule, and it also
        // decides below whether def or anchor is read.
        r.kind = n == 1 ? 1 : 2;
        r.type = text(field(list, "type", j))[0];
        r.lhs = ints(field(list, "lhs", j))[0] - 1;
        r.detwindow = pair(field(list, "detwindow", j));
        r.i = ints(field(list, "i", j))[0] - 1;
        matvar_t* offset = field(list, "offset", j);
        r.offsetW = floats(field(offset, "w"))[0];
        r.offsetBlocklabel = ints(field(offset, "blocklabel"))[0];
        r.rhs = ints(field(list, "rhs", j));
        // Each symbol on the right-hand side is an index and moves from 1-based to 0-based; the
        // block labels do not.
        for (int32_t& s : *r.rhs) {
            s -= 1;
        }
        if (n == 1) {
            matvar_t* def = field(list, "def", j);
            // Exactly four weights are copied, as doubles without rounding, unlike the filter
            // weights and the offset.
            std::copy_n(numbers(field(def, "w")), 4, r.defW.begin());
            r.defBlocklabel = ints(field(def, "blocklabel"))[0];
            r.defFlip = static_cast<const uint8_t*>(field(def, "flip")->data)[0] == 1;
            r.defSymmetric = text(field(def, "symmetric"))[0];
        } else {
            matvar_t* anchors = field(list, "anchor", j);
            r.anchor.emplace();
            for (size_t a = 0; a < length(anchors); ++a) {
                r.anchor->push_back({ints(Mat_VarGetCell(anchors, static_cast<int>(a)))});
            }
        }
        return r;
    }

    mat_t* mat_;
    // Stays null if the file cannot be opened or holds no variable, which is what ok() reports.
    matvar_t* var_ = nullptr;
};

TEST(RealModels, EveryModelHoldsTheFilesOwnValues) {
    REQUIRE_SHARED_DATA();
    for (const RealModel& model : kRealModels) {
        SCOPED_TRACE(model.file);
        ModelRecord m;
        std::string error;
        ASSERT_TRUE(drovan::readModelRecord(realModelPath(model), &m, &error)) << error;
        const PlainReading plain(realModelPath(model));
        ASSERT_TRUE(plain.ok());
        // Both sides come from the same file by separate paths, so a value that the reader
        // misplaces, rounds differently or shifts wrongly shows up, even in fields that the table
        // of known values does not list.
        recordcheck::expectSameRecord(m, plain.record());
    }
}

TEST(RealModels, RealModelWithAFailingChecksumIsRefused) {
    REQUIRE_SHARED_DATA();
    const std::string dir = testdata::scratchDir("reader_real_checksum");
    for (const RealModel& model : kRealModels) {
        std::string bytes = fileBytes(realModelPath(model));
        const Stream stream = compressedStream(bytes);
        // The stream's end comes from the length stated in the file, so it is checked before it is
        // used as an index.
        ASSERT_LE(stream.end, bytes.size()) << model.file;
        // The checksum is the last four bytes of the stream, so the second byte from the end
        // belongs to it. The model's data is intact, and only the comparison with the checksum can
        // fail.
        bytes[stream.end - 2] ^= 0x10;
        const std::string path = dir + "/" + model.file;
        // The damaged copy goes to the scratch directory under the model's own name; the shared
        // file is only read.
        writeBytes(path, bytes);
        ModelRecord m;
        std::string error;
        EXPECT_FALSE(drovan::readModelRecord(path, &m, &error)) << model.file;
        EXPECT_EQ(error, "Model file <" + path + ">: variable 'model' is damaged: its compressed data does not "
                         "match its checksum");
    }
}

}  // namespace
