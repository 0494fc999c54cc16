// Reading model files: the values and index shifts of a valid file, the
// defaults of absent fields, the refusal of every kind of defective file, and
// the real models.
#include "model/reader.h"

#include "record_checks.h"
#include "support/mat_fixture.h"
#include "support/shared_data.h"

#include <gtest/gtest.h>
#include <matio.h>

#include <cmath>
#include <filesystem>
#include <fstream>

namespace fs = std::filesystem;
using matfixture::ModelSpec;

namespace {

class ModelFile : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = testdata::scratchDir(std::string("reader_") +
                                    ::testing::UnitTest::GetInstance()->current_test_info()->name());
    }

    std::string write(const ModelSpec& contents, const std::string& name = "model.mat") {
        return matfixture::writeModelFileIn(dir_, name, contents);
    }

    // Reads path into model_ and returns the reader's verdict.
    bool read(const std::string& path) {
        model_.release();
        error_.clear();
        return readModelFile(path, &model_, &error_);
    }

    std::string dir_;
    Model model_;
    std::string error_;
};

double weight(const Filter& f, int r, int c, int p) {
    int idx[3] = {r, c, p};
    return cvGetRealND(f.w, idx);
}

TEST_F(ModelFile, ValidFileFillsEveryFieldWithShiftedIndices) {
    const ModelSpec contents = matfixture::tinyGrammar();
    ASSERT_TRUE(read(write(contents))) << error_;

    EXPECT_EQ(model_.className, "fixture");
    EXPECT_EQ(model_.year, "2007");
    EXPECT_EQ(model_.note, "tiny");
    EXPECT_EQ(model_.numfilters, 3);
    EXPECT_EQ(model_.numsymbols, 6);
    EXPECT_EQ(model_.numblocks, 7);
    EXPECT_EQ(model_.start, 0);     // file value 1
    EXPECT_EQ(model_.interval, 9);  // file value 10
    EXPECT_EQ(model_.sbin, 8);
    EXPECT_EQ(model_.thresh, -0.5f);
    EXPECT_EQ(model_.maxsize[0], 3);
    EXPECT_EQ(model_.maxsize[1], 2);
    EXPECT_EQ(model_.minsize[0], 3);
    EXPECT_EQ(model_.minsize[1], 2);
    EXPECT_EQ(model_.scoreTemplates, nullptr);
    EXPECT_EQ(model_.scoreTemplatesCount, -1);

    ASSERT_EQ(model_.blocksizesCount, 7);
    EXPECT_EQ(model_.blocksizes[0], 192);
    EXPECT_EQ(model_.blocksizes[6], 4);
    ASSERT_EQ(model_.regmultCount, 7);
    EXPECT_EQ(model_.regmult[3], 0);
    ASSERT_EQ(model_.learnmultCount, 7);
    EXPECT_EQ(model_.learnmult[5], 0.1f);
    ASSERT_EQ(model_.fusageCount, 3);
    EXPECT_EQ(model_.fusage[2], 10);

    ASSERT_EQ(model_.lowerboundsCount, 7);
    EXPECT_EQ(model_.lowerbounds[0].count, 192);
    EXPECT_EQ(model_.lowerbounds[0].columns, 1);
    EXPECT_EQ(model_.lowerbounds[6].values[3], -100.0f);

    ASSERT_EQ(model_.bboxpredCount, 2);
    EXPECT_EQ(model_.bboxpred[0].count, 3);
    EXPECT_EQ(model_.bboxpred[0].x1[1], 0.2f);
    EXPECT_EQ(model_.bboxpred[0].y2[2], 1.2f);
    EXPECT_EQ(model_.bboxpred[1].count, 1);
    EXPECT_EQ(model_.bboxpred[1].x2[0], -0.3f);
}

TEST_F(ModelFile, FiltersKeepFileNumbersAndFloatRoundedWeights) {
    ModelSpec contents = matfixture::tinyGrammar();
    // A weight that single precision cannot hold, at a position whose
    // column-major index exercises all three strides: r + (c + p*K)*R.
    const size_t R = 3, K = 2;
    const size_t r = 2, c = 1, p = 17;
    contents.filters[0].w[r + (c + p * K) * R] = 0.1234567890123;
    contents.filters[0].symmetric = "N";
    contents.filters[0].flip = true;
    ASSERT_TRUE(read(write(contents))) << error_;

    ASSERT_EQ(model_.filtersCount, 3);
    const Filter& root = model_.filters[0];
    ASSERT_NE(root.w, nullptr);
    EXPECT_EQ(CV_MAT_TYPE(root.w->type), CV_64FC1);
    ASSERT_EQ(root.w->dims, 3);
    EXPECT_EQ(root.w->dim[0].size, 3);
    EXPECT_EQ(root.w->dim[1].size, 2);
    EXPECT_EQ(root.w->dim[2].size, 32);
    EXPECT_EQ(weight(root, r, c, p), static_cast<double>(0.1234567890123f));
    EXPECT_NE(weight(root, r, c, p), 0.1234567890123);
    // Every other weight too: same place, same rounding.
    for (int pp = 0; pp < 32; ++pp) {
        for (int cc = 0; cc < 2; ++cc) {
            for (int rr = 0; rr < 3; ++rr) {
                const double file = contents.filters[0].w[rr + (cc + pp * K) * R];
                ASSERT_EQ(weight(root, rr, cc, pp), static_cast<double>(static_cast<float>(file)))
                    << rr << "," << cc << "," << pp;
            }
        }
    }
    EXPECT_EQ(root.symmetric, 'N');
    EXPECT_TRUE(root.flip);
    EXPECT_FALSE(model_.filters[1].flip);
    EXPECT_EQ(root.symbol, 2);  // 1-based as stored
    EXPECT_EQ(root.blocklabel, 1);
    ASSERT_EQ(root.sizeCount, 2);
    EXPECT_EQ(root.size[0], 3);
    EXPECT_EQ(root.size[1], 2);
    EXPECT_EQ(model_.filters[2].symbol, 6);
}

TEST_F(ModelFile, GrammarRulesAndSymbols) {
    ASSERT_TRUE(read(write(matfixture::tinyGrammar()))) << error_;

    ASSERT_EQ(model_.symbolsCount, 6);
    const char types[] = "NTNTNT";
    const int32_t filters[] = {-9999, 1, -9999, 2, -9999, 3};
    for (int k = 0; k < 6; ++k) {
        EXPECT_EQ(model_.symbols[k].type, types[k]) << k;
        EXPECT_EQ(model_.symbols[k].i, k);
        EXPECT_EQ(model_.symbols[k].filter, filters[k]) << k;
        EXPECT_EQ(model_.symbols[k].score, nullptr);
        EXPECT_EQ(model_.symbols[k].scoreCount, -1);
    }

    ASSERT_EQ(model_.rulesCount, 6);
    for (int s : {1, 3, 5}) {
        EXPECT_EQ(model_.rules[s].count, 0) << s;
        EXPECT_EQ(model_.rules[s].list, nullptr) << s;
    }

    // Two rules: both structural with one anchor per right-hand symbol.
    ASSERT_EQ(model_.rules[0].count, 2);
    const Rule& component = model_.rules[0].list[0];
    EXPECT_EQ(component.kind, 2);
    EXPECT_EQ(component.type, 'S');
    EXPECT_EQ(component.lhs, 0);
    EXPECT_EQ(component.i, 0);
    ASSERT_EQ(component.rhsCount, 3);
    EXPECT_EQ(component.rhs[0], 1);
    EXPECT_EQ(component.rhs[1], 2);
    EXPECT_EQ(component.rhs[2], 4);
    EXPECT_EQ(component.detwindow[0], 3);
    EXPECT_EQ(component.detwindow[1], 2);
    ASSERT_EQ(component.anchorCount, 3);
    ASSERT_EQ(component.anchor[2].count, 3);
    EXPECT_EQ(component.anchor[2].values[0], 2);
    EXPECT_EQ(component.anchor[2].values[1], 2);
    EXPECT_EQ(component.anchor[2].values[2], 1);
    EXPECT_EQ(component.offset.w, 0.0f);
    EXPECT_EQ(component.offset.blocklabel, 4);
    // The def group is not read for structural rules.
    EXPECT_EQ(component.def.w[0], -1.0);
    const Rule& second = model_.rules[0].list[1];
    EXPECT_EQ(second.i, 1);
    EXPECT_EQ(second.offset.w, -0.25f);
    EXPECT_EQ(second.rhsCount, 1);

    // One rule: a deformation rule with its def group and no anchors.
    ASSERT_EQ(model_.rules[2].count, 1);
    const Rule& part = model_.rules[2].list[0];
    EXPECT_EQ(part.kind, 1);
    EXPECT_EQ(part.type, 'D');
    EXPECT_EQ(part.lhs, 2);
    ASSERT_EQ(part.rhsCount, 1);
    EXPECT_EQ(part.rhs[0], 3);
    EXPECT_EQ(part.def.w[0], 0.05);
    EXPECT_EQ(part.def.w[1], 0.01);
    EXPECT_EQ(part.def.w[2], 0.05);
    EXPECT_EQ(part.def.w[3], -0.01);
    EXPECT_EQ(part.def.blocklabel, 6);
    EXPECT_FALSE(part.def.flip);
    EXPECT_EQ(part.def.symmetric, 'M');
    EXPECT_EQ(part.anchor, nullptr);
    EXPECT_EQ(part.anchorCount, -1);

    for (int s : {0, 2, 4}) {
        for (int j = 0; j < model_.rules[s].count; ++j) {
            expectNoRunTimeMaps(model_.rules[s].list[j]);
        }
    }
}

TEST_F(ModelFile, SixRulesOfOneSymbolAreAllStructural) {
    ModelSpec contents = matfixture::tinyGrammar();
    std::vector<matfixture::RuleSpec> components;
    for (int j = 0; j < 6; ++j) {
        matfixture::RuleSpec rule = contents.rules[0][1];
        rule.i = j + 1;
        rule.offsetW = -0.1 * j;
        components.push_back(rule);
    }
    contents.rules[0] = components;
    ASSERT_TRUE(read(write(contents))) << error_;
    ASSERT_EQ(model_.rules[0].count, 6);
    for (int j = 0; j < 6; ++j) {
        EXPECT_EQ(model_.rules[0].list[j].kind, 2);
        EXPECT_EQ(model_.rules[0].list[j].anchorCount, 1);
        EXPECT_EQ(model_.rules[0].list[j].offset.w, static_cast<float>(-0.1 * j));
    }
}

TEST_F(ModelFile, AbsentOptionalFieldsGetTheirDefaults) {
    ModelSpec contents = matfixture::tinyGrammar();
    for (const char* key : {"class", "year", "note", "numblocks", "blocksizes", "minsize", "thresh",
                            "regmult", "learnmult", "lowerbounds", "fusage", "bboxpred"}) {
        contents.omit.insert(key);
    }
    ASSERT_TRUE(read(write(contents))) << error_;
    EXPECT_EQ(model_.className, "-");
    EXPECT_EQ(model_.year, "-");
    EXPECT_EQ(model_.note, "");
    EXPECT_EQ(model_.numblocks, -1);
    EXPECT_EQ(model_.blocksizes, nullptr);
    EXPECT_EQ(model_.blocksizesCount, -1);
    EXPECT_EQ(model_.minsize, nullptr);
    EXPECT_EQ(model_.thresh, -1.0f);
    EXPECT_EQ(model_.regmult, nullptr);
    EXPECT_EQ(model_.regmultCount, -1);
    EXPECT_EQ(model_.learnmult, nullptr);
    EXPECT_EQ(model_.learnmultCount, -1);
    EXPECT_EQ(model_.lowerbounds, nullptr);
    EXPECT_EQ(model_.lowerboundsCount, -1);
    EXPECT_EQ(model_.fusage, nullptr);
    EXPECT_EQ(model_.fusageCount, -1);
    EXPECT_EQ(model_.bboxpred, nullptr);
    EXPECT_EQ(model_.bboxpredCount, -1);
    // The grammar is untouched by the missing extras.
    EXPECT_EQ(model_.rules[0].count, 2);
}

TEST_F(ModelFile, AbsentOptionalRuleAndFilterFieldsKeepDefaults) {
    ModelSpec contents = matfixture::tinyGrammar();
    contents.omit = {"rules{3}(1).offset",        "rules{3}(1).type",           "rules{3}(1).def.flip",
                 "rules{3}(1).def.symmetric", "rules{3}(1).def.blocklabel", "rules{3}(1).detwindow"};
    ASSERT_TRUE(read(write(contents))) << error_;
    const Rule& part = model_.rules[2].list[0];
    EXPECT_EQ(part.offset.w, -1.0f);
    EXPECT_EQ(part.offset.blocklabel, -1);
    EXPECT_EQ(part.type, '\0');
    EXPECT_EQ(part.def.blocklabel, -1);
    EXPECT_EQ(part.def.symmetric, '\0');
    EXPECT_EQ(part.detwindow, nullptr);
    EXPECT_EQ(part.def.w[3], -0.01);
}

TEST_F(ModelFile, VariableNameAndListOrientationDoNotMatter) {
    ModelSpec contents = matfixture::tinyGrammar();
    contents.variableName = "anything_at_all";
    ASSERT_TRUE(read(write(contents, "named.mat"))) << error_;
    EXPECT_EQ(model_.className, "fixture");

    // bboxpred is written as a column of cells; rewrite it as a row.
    ModelSpec rows = matfixture::tinyGrammar();
    std::vector<matfixture::Value> cells;
    for (const matfixture::BoxPredictorSpec& p : rows.bboxpred) {
        cells.push_back(matfixture::structure({{"x1", matfixture::doubles(p.x1)},
                                               {"y1", matfixture::doubles(p.y1)},
                                               {"x2", matfixture::doubles(p.x2)},
                                               {"y2", matfixture::doubles(p.y2)}}));
    }
    rows.replace["bboxpred"] = matfixture::cellRow(cells);
    // The symbol table as a column instead of a row.
    std::vector<std::vector<std::pair<std::string, matfixture::Value>>> symbols;
    for (const matfixture::SymbolSpec& s : rows.symbols) {
        symbols.push_back({{"type", matfixture::text(s.type)},
                           {"i", matfixture::scalar(s.i)},
                           {"filter", s.hasFilter ? matfixture::scalar(s.filter) : matfixture::empty()}});
    }
    matfixture::Value column = matfixture::structRow(symbols);
    column.dims = {symbols.size(), 1};
    rows.replace["symbols"] = column;
    ASSERT_TRUE(read(write(rows, "rows.mat"))) << error_;
    EXPECT_EQ(model_.bboxpredCount, 2);
    EXPECT_EQ(model_.bboxpred[0].count, 3);
    EXPECT_EQ(model_.bboxpred[1].y1[0], -0.2f);
    ASSERT_EQ(model_.symbolsCount, 6);
    EXPECT_EQ(model_.symbols[5].filter, 3);
}

TEST_F(ModelFile, UnreachableNonTerminalWithoutRulesIsAccepted) {
    ModelSpec contents = matfixture::tinyGrammar();
    matfixture::SymbolSpec orphan;
    orphan.type = "N";
    orphan.i = 7;
    contents.symbols.push_back(orphan);
    contents.rules.push_back({});
    contents.numsymbols = 7;
    ASSERT_TRUE(read(write(contents))) << error_;
    EXPECT_EQ(model_.rules[6].count, 0);
    EXPECT_EQ(model_.symbols[6].type, 'N');
}

TEST_F(ModelFile, CharacterDataInEveryEightAndSixteenBitForm) {
    struct Case {
        const char* name;
        matfixture::Value value;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {"utf8", matfixture::text("inria person"), "inria person"},
        {"uint8", matfixture::uint8s({'b', 'u', 's'}), "bus"},
        {"utf16_bmp", matfixture::text16(u"caf\u00E9"), "caf\xC3\xA9"},
        {"utf16_pair", matfixture::text16(u"x\U0001F600"), "x\xF0\x9F\x98\x80"},
        {"empty", matfixture::empty(), ""},
    };
    for (const Case& c : cases) {
        ModelSpec contents = matfixture::tinyGrammar();
        contents.replace["class"] = c.value;
        ASSERT_TRUE(read(write(contents, std::string(c.name) + ".mat"))) << c.name << ": " << error_;
        EXPECT_EQ(model_.className, c.expected) << c.name;
    }
    // Grammar types in 16-bit characters still steer the grammar.
    ModelSpec contents = matfixture::tinyGrammar();
    contents.replace["symbols(2).type"] = matfixture::text16(u"T");
    contents.replace["rules{1}(1).type"] = matfixture::text16(u"S");
    ASSERT_TRUE(read(write(contents, "types16.mat"))) << error_;
    EXPECT_EQ(model_.symbols[1].type, 'T');
    EXPECT_EQ(model_.rules[0].list[0].type, 'S');
}

TEST_F(ModelFile, HdfFormatWithSixteenBitTextReadsLikeMatlab5) {
    ModelSpec contents = matfixture::tinyGrammar();
    contents.filters[1].w[17] = 0.123456789;
    ASSERT_TRUE(read(write(contents, "v5.mat"))) << error_;
    const float v5Weight = static_cast<float>(weight(model_.filters[1], 1, 0, 4));
    contents.hdf5 = true;
    ASSERT_TRUE(read(write(contents, "v73.mat"))) << error_;
    EXPECT_EQ(model_.className, "fixture");
    EXPECT_EQ(model_.note, "tiny");
    EXPECT_EQ(model_.symbols[1].type, 'T');
    EXPECT_EQ(model_.rules[0].list[0].type, 'S');
    EXPECT_EQ(model_.rules[0].list[0].anchor[2].values[0], 2);
    EXPECT_EQ(model_.rules[2].list[0].def.w[3], -0.01);
    // Element 17 of a 2 x 2 x 32 array is (1, 0, 4).
    EXPECT_EQ(weight(model_.filters[1], 1, 0, 4), static_cast<double>(0.123456789f));
    EXPECT_EQ(static_cast<float>(weight(model_.filters[1], 1, 0, 4)), v5Weight);
    EXPECT_EQ(model_.start, 0);
    EXPECT_EQ(model_.interval, 9);
    EXPECT_EQ(model_.bboxpredCount, 2);
}

TEST_F(ModelFile, NonTerminalFilterThatIsNotANumberMeansNoFilter) {
    ModelSpec contents = matfixture::tinyGrammar();
    contents.replace["symbols(3).filter"] = matfixture::text("none");
    contents.replace["symbols(5).filter"] = matfixture::scalar(2);  // kept as stored
    ASSERT_TRUE(read(write(contents))) << error_;
    EXPECT_EQ(model_.symbols[2].filter, -9999);
    EXPECT_EQ(model_.symbols[4].filter, 2);
}

TEST_F(ModelFile, ThresholdIsRoundedToFloat) {
    ModelSpec contents = matfixture::tinyGrammar();
    contents.thresh = -0.528783123456789;
    ASSERT_TRUE(read(write(contents))) << error_;
    EXPECT_EQ(model_.thresh, static_cast<float>(-0.528783123456789));
}

TEST_F(ModelFile, EachFaultIsRefusedNamingFieldAndElement) {
    for (const matfixture::FaultFixture& fault : matfixture::faultFixtures()) {
        const std::string path = write(fault.contents, fault.name + ".mat");
        EXPECT_FALSE(read(path)) << fault.name;
        EXPECT_NE(error_.find("Model file <" + path + ">: "), std::string::npos)
            << fault.name << ": " << error_;
        EXPECT_NE(error_.find(fault.expected), std::string::npos)
            << fault.name << ": got \"" << error_ << "\", expected it to contain \"" << fault.expected
            << "\"";
        expectNoTablesHeld(model_);
    }
}

TEST_F(ModelFile, FilesThatAreNoModelAreRefused) {
    const std::string missing = dir_ + "/does_not_exist.mat";
    const std::string directory = dir_ + "/folder.mat";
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
        EXPECT_FALSE(read(c.path)) << c.path;
        EXPECT_EQ(error_, c.expected);
        expectNoTablesHeld(model_);
    }
}

TEST_F(ModelFile, TruncatedFileIsRefusedAtEveryLength) {
    const std::string whole = write(matfixture::tinyGrammar());
    std::ifstream in(whole, std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    ASSERT_GT(bytes.size(), 1000u);
    const std::string cut = dir_ + "/cut.mat";
    for (size_t length = 0; length < bytes.size(); length += 61) {
        std::ofstream(cut, std::ios::binary | std::ios::trunc)
            .write(bytes.data(), static_cast<std::streamsize>(length));
        EXPECT_FALSE(read(cut)) << "cut at " << length << " of " << bytes.size();
        EXPECT_FALSE(error_.empty());
        expectNoTablesHeld(model_);
    }
    // matio fills in a variable that ends early; the last byte still counts.
    std::ofstream(cut, std::ios::binary | std::ios::trunc)
        .write(bytes.data(), static_cast<std::streamsize>(bytes.size() - 1));
    EXPECT_FALSE(read(cut));
    EXPECT_NE(error_.find("is cut short"), std::string::npos) << error_;
}

TEST_F(ModelFile, LoadPrintsTheErrorLineAndExitsWithStatusOne) {
    const std::string missing = dir_ + "/nowhere.mat";
    const std::string noVariables = dir_ + "/novars.mat";
    ASSERT_TRUE(matfixture::writeEmptyMatFile(noVariables));
    ModelSpec bad = matfixture::tinyGrammar();
    bad.interval = 0;
    const std::string badInterval = write(bad, "interval.mat");

    struct Case {
        std::string path;
        std::string line;
    };
    const std::vector<Case> cases = {
        {missing, "ERROR >> Model file <" + missing + "> can not be opened\n"},
        {noVariables, "ERROR >> File's variables cannot be read\n"},
        {badInterval, "ERROR >> Model file <" + badInterval + ">: interval must be at least 1\n"},
    };
    for (const Case& c : cases) {
        const matfixture::ChildResult fresh = matfixture::runInChild([&] { Model m(c.path); });
        EXPECT_TRUE(fresh.exited);
        EXPECT_EQ(fresh.status, 1) << c.path;
        EXPECT_EQ(fresh.output, c.line);
        // Reloading a released record fails the same way.
        const std::string good = write(matfixture::tinyGrammar(), "good.mat");
        const matfixture::ChildResult reload = matfixture::runInChild([&] {
            Model m(good);
            m.release();
            m.load(c.path);
        });
        EXPECT_EQ(reload.status, 1);
        EXPECT_EQ(reload.output, c.line);
    }
    // A good file returns normally.
    const std::string good = write(matfixture::tinyGrammar(), "good.mat");
    const matfixture::ChildResult ok = matfixture::runInChild([&] { Model m(good); });
    EXPECT_EQ(ok.status, 0);
    EXPECT_EQ(ok.output, "");
}

// ---------------------------------------------------------------------------
// Real models
// ---------------------------------------------------------------------------

struct RealModel {
    const char* file;
    const char* className;
    int filters;
    int symbols;
    float thresh;
    int maxHeight;
    int maxWidth;
};

const RealModel kRealModels[] = {
    {"inriaperson_final.mat", "inriaperson", 18, 37, -0.528783f, 15, 5},
    {"person_final.mat", "person", 54, 111, -1.464949f, 11, 7},
    {"car_final.mat", "car", 54, 111, -1.200911f, 6, 11},
    {"bicycle_final.mat", "bicycle", 54, 111, -0.787563f, 11, 11},
    {"bus_final.mat", "bus", 54, 111, -0.862005f, 9, 13},
};

TEST(RealModels, EveryModelLoadsWithItsKnownValues) {
    REQUIRE_SHARED_DATA();
    for (const RealModel& expected : kRealModels) {
        Model m;
        std::string error;
        const std::string path = testdata::sharedPath(std::string("models/") + expected.file);
        ASSERT_TRUE(readModelFile(path, &m, &error)) << error;
        EXPECT_EQ(m.className, expected.className);
        EXPECT_EQ(m.year, "2007");
        EXPECT_EQ(m.note, "rc16");
        EXPECT_EQ(m.filtersCount, expected.filters);
        EXPECT_EQ(m.numfilters, expected.filters);
        EXPECT_EQ(m.symbolsCount, expected.symbols);
        EXPECT_EQ(m.numsymbols, expected.symbols);
        EXPECT_EQ(m.rulesCount, expected.symbols);
        EXPECT_EQ(m.start, 1);
        EXPECT_EQ(m.interval, 9);
        EXPECT_EQ(m.sbin, 8);
        // The README gives six decimals.
        EXPECT_NEAR(m.thresh, expected.thresh, 5e-7f) << expected.file;
        EXPECT_EQ(m.maxsize[0], expected.maxHeight);
        EXPECT_EQ(m.maxsize[1], expected.maxWidth);
        // The start symbol's components are structural rules, the parts
        // deformation rules over terminals.
        ASSERT_GE(m.rules[m.start].count, 2);
        for (int j = 0; j < m.rules[m.start].count; ++j) {
            EXPECT_EQ(m.rules[m.start].list[j].type, 'S');
            EXPECT_EQ(m.rules[m.start].list[j].kind, 2);
        }
    }
}

TEST(RealModels, InriaPersonMatchesItsRawFileValues) {
    REQUIRE_SHARED_DATA();
    const std::string path = testdata::sharedPath("models/inriaperson_final.mat");
    Model m;
    std::string error;
    ASSERT_TRUE(readModelFile(path, &m, &error)) << error;
    EXPECT_EQ(m.thresh, -0.528783f);

    // Compare with the file's own doubles, read here directly with matio.
    mat_t* mat = Mat_Open(path.c_str(), MAT_ACC_RDONLY);
    ASSERT_NE(mat, nullptr);
    matvar_t* var = Mat_VarReadNext(mat);
    ASSERT_NE(var, nullptr);
    matvar_t* thresh = Mat_VarGetStructField(var, const_cast<char*>("thresh"), MAT_BY_NAME, 0);
    EXPECT_EQ(m.thresh, static_cast<float>(static_cast<const double*>(thresh->data)[0]));
    matvar_t* filters = Mat_VarGetStructField(var, const_cast<char*>("filters"), MAT_BY_NAME, 0);
    for (int k : {0, 5, 17}) {
        matvar_t* w = Mat_VarGetStructField(filters, const_cast<char*>("w"), MAT_BY_NAME, k);
        const double* raw = static_cast<const double*>(w->data);
        const size_t R = w->dims[0], K = w->dims[1], P = w->dims[2];
        ASSERT_EQ(m.filters[k].w->dim[0].size, static_cast<int>(R));
        ASSERT_EQ(m.filters[k].w->dim[1].size, static_cast<int>(K));
        ASSERT_EQ(m.filters[k].w->dim[2].size, static_cast<int>(P));
        for (size_t p = 0; p < P; p += 7) {
            for (size_t c = 0; c < K; ++c) {
                for (size_t r = 0; r < R; ++r) {
                    ASSERT_EQ(
                        weight(m.filters[k], static_cast<int>(r), static_cast<int>(c), static_cast<int>(p)),
                        static_cast<double>(static_cast<float>(raw[r + (c + p * K) * R])));
                }
            }
        }
    }
    Mat_VarFree(var);
    Mat_Close(mat);

    // Non-terminal symbols have no filter number.
    for (int s = 0; s < m.symbolsCount; ++s) {
        if (m.symbols[s].type == 'N') {
            EXPECT_EQ(m.symbols[s].filter, -9999) << s;
        } else {
            EXPECT_GE(m.symbols[s].filter, 1);
        }
    }
}

}  // namespace
