// spotmodel as a user runs it: info in words and as JSON against what the
// reader loads, pictures written to files, bad command lines and models.
#include "drovan/model_info.hpp"
#include "model/reader.h"
#include "support/mat_fixture.h"
#include "support/shared_data.h"
#include "tools/common/program_runner.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>

#include <sys/stat.h>

#include <string>
#include <vector>

namespace {

using Json = nlohmann::json;

// Runs the spotmodel program in a scratch directory and checks its exit status, both output
// streams and the files it leaves. The expected values for info come from the library's own
// reader, and those for draw from drawing the same model inside the test. Small models built by
// matfixture serve where a test needs a particular grammar or merely a valid file. Status 2 stands
// for a refused command line or model, status 1 for output that could not be written.
const std::string kSpotmodel = SPOTMODEL_PATH;
const char* const kRealModels[] = {"inriaperson", "person", "car", "bicycle", "bus"};

// A short name such as "bus" becomes the shared file models/bus_final.mat.
std::string realModel(const std::string& name) { return testdata::sharedPath("models/" + name + "_final.mat"); }

programs::RunResult spotmodel(const std::vector<std::string>& args, const std::string& dir) {
    return programs::run(kSpotmodel, args, dir);
}

// The filter number that a component's entry stands for in the record: a
// terminal's own, or that of the terminal below the symbol's one rule.
int filterReached(const drovan::ModelRecord& record, int symbol) {
    // Symbol numbers index symbols and rules directly, unlike filter numbers, which count from 1.
    const drovan::SymbolRecord& s = (*record.symbols)[static_cast<std::size_t>(symbol)];
    if (s.type == 'T') {
        return s.filter;
    }
    const std::vector<drovan::RuleRecord>& rules = (*record.rules)[static_cast<std::size_t>(symbol)];
    // One level is followed, through the first symbol of the rule's right side. A symbol with no
    // rule or several gives 0, which is no filter's number.
    return rules.size() == 1 ? (*record.symbols)[static_cast<std::size_t>((*rules[0].rhs)[0])].filter : 0;
}

// Walks the start symbol's rules next to the JSON components. An ASSERT that fails in here ends
// this helper alone, and the calling test goes on with its next line.
void expectAgreesWithRecord(const Json& json, const drovan::ModelRecord& record) {
    EXPECT_EQ(json["class"], record.className);
    EXPECT_EQ(json["cell_size"], record.sbin);
    // The JSON gives one more than the record holds: 9 in the record has to appear as 10.
    EXPECT_EQ(json["interval"], record.interval + 1);
    // The parsed double is narrowed to float first, so digits beyond single precision do not count
    // as a difference.
    EXPECT_EQ(static_cast<float>(json["threshold"].get<double>()), record.thresh);
    EXPECT_EQ(json["filters"], record.filters->size());
    EXPECT_EQ(json["symbols"], record.symbols->size());
    const std::vector<drovan::RuleRecord>& start = (*record.rules)[static_cast<std::size_t>(record.start)];
    // The loop indexes a const JSON array, which nlohmann::json does not range-check, so a wrong
    // length has to stop here.
    ASSERT_EQ(json["components"].size(), start.size());
    for (std::size_t k = 0; k < start.size(); ++k) {
        SCOPED_TRACE("component " + std::to_string(k + 1));
        const Json& component = json["components"][k];
        const drovan::RuleRecord& rule = start[k];
        // The right side of a rule holds the root as well as the parts: 8 parts go with 9 entries.
        ASSERT_EQ(component["parts"].size() + 1, rule.rhs->size());
        for (std::size_t j = 0; j < rule.rhs->size(); ++j) {
            // Entry 0 is the root, and entry j after it is parts[j - 1].
            const Json& entry = j == 0 ? component["root"] : component["parts"][j - 1];
            const int filter = filterReached(record, (*rule.rhs)[j]);
            ASSERT_EQ(entry["filter"], filter);
            // Filter numbers count from 1 and the vector from 0, so filter 17 is element 16.
            const drovan::Array3& w = *(*record.filters)[static_cast<std::size_t>(filter) - 1].w;
            EXPECT_EQ(entry["size"], Json::array({w.dims[0], w.dims[1]}));
            const std::vector<int32_t>& anchor = *(*rule.anchor)[j].values;
            EXPECT_EQ(entry["anchor"], Json::array({anchor[0], anchor[1]}));
            // The anchor's third value is the scale step, which the JSON keeps apart from the
            // position.
            EXPECT_EQ(entry["scale_step"], anchor[2]);
        }
    }
}

TEST(SpotmodelInfo, JsonOfEveryRealModelAgreesWithTheReader) {
    REQUIRE_SHARED_DATA();
    const std::string dir = testdata::scratchDir("info_json");
    for (const char* name : kRealModels) {
        SCOPED_TRACE(name);
        const programs::RunResult run = spotmodel({"info", realModel(name), "--json"}, dir);
        ASSERT_EQ(run.status, 0) << run.err;
        EXPECT_EQ(run.err, "");
        const Json json = Json::parse(run.out);
        drovan::ModelRecord record;
        std::string error;
        // The record is read from the same file the program was given. Without it there is nothing
        // to compare, hence the ASSERT.
        ASSERT_TRUE(drovan::readModelRecord(realModel(name), &record, &error)) << error;
        expectAgreesWithRecord(json, record);
        EXPECT_EQ(json["plain_mixture"], true);
        EXPECT_TRUE(json["grammar"].is_null());
    }
}

TEST(SpotmodelInfo, TextNamesEveryComponentAndPart) {
    REQUIRE_SHARED_DATA();
    const programs::RunResult run = spotmodel({"info", realModel("inriaperson")}, testdata::scratchDir("info_text"));
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_NE(run.out.find("Class:       inriaperson\n"), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("Threshold:   -0.528783\n"), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("Components:  2, a mixture of star models\n"), std::string::npos) << run.out;
    // This fragment stops before the offset's value, and the next one before the deformation's, so
    // those numbers are not pinned here.
    EXPECT_NE(run.out.find("\nComponent 2: rule type S, offset "), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("  part 8: symbol 35, filter 17, 6 x 6 cells, anchor (0, 24), scale step 1, deformation "),
              std::string::npos)
        << run.out;
    // A mixture of star models has no tree, so the heading of that section must be absent.
    EXPECT_EQ(run.out.find("Grammar"), std::string::npos);
}

TEST(SpotmodelInfo, AGrammarBeyondStarModelsPrintsItsTree) {
    const std::string dir = testdata::scratchDir("info_tree");
    matfixture::ModelContents contents = matfixture::tinyGrammar();
    // Element 2 holds the rules of symbol 3. Its rule now leads to symbol 5, whose own rule leads
    // to symbol 6, so a part lies two deformation rules above its filter and the model is no
    // longer a mixture of star models.
    contents.rules[2][0].rhs = {5};
    const std::string model = matfixture::writeModelFileIn(dir, "chained.mat", contents);
    const programs::RunResult run = spotmodel({"info", model}, dir);
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_NE(run.out.find("a grammar (tree below)"), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("\n  part 1: symbol 3, not a filter, anchor (0, 0), scale step 1\n"), std::string::npos)
        << run.out;
    // The tree is taken up to the end of the output, so anything printed after it fails the
    // comparison. If the heading is missing, find gives npos and substr throws, which also fails
    // the test.
    const std::string tree = run.out.substr(run.out.find("Grammar, from the start symbol:\n"));
    // A symbol is expanded at its first appearance and marked "shown above" later: symbol 5 is
    // printed in full below symbol 3, then as one line at (2, 2).
    EXPECT_EQ(tree,
              "Grammar, from the start symbol:\n"
              "  symbol 1 (N)\n"
              "    rule 1: type S, offset 0, detection window 3 x 2 cells\n"
              "      at (0, 0), scale step 0: symbol 2 (T), filter 1, 3 x 2 cells\n"
              "      at (0, 0), scale step 1: symbol 3 (N)\n"
              "        rule 1: type D, offset 0, deformation 0.05 0.01 0.05 -0.01\n"
              "          symbol 5 (N)\n"
              "            rule 1: type D, offset 0, deformation 0.05 0.01 0.05 -0.01\n"
              "              symbol 6 (T), filter 3, 2 x 2 cells\n"
              "      at (2, 2), scale step 1: symbol 5 (N), shown above\n"
              "    rule 2: type S, offset -0.25, detection window 3 x 2 cells\n"
              "      at (0, 0), scale step 0: symbol 2 (T), filter 1, 3 x 2 cells, shown above\n");
}

// The picture file holds exactly the library's picture of the model, the
// same bytes on every run.
TEST(SpotmodelDraw, WritesThePictureOfEveryRealModel) {
    REQUIRE_SHARED_DATA();
    const std::string dir = testdata::scratchDir("draw");
    for (const char* name : kRealModels) {
        SCOPED_TRACE(name);
        const std::string path = dir + "/" + name + ".png";
        const programs::RunResult run = spotmodel({"draw", realModel(name), "-o", path}, dir);
        ASSERT_EQ(run.status, 0) << run.err;
        // A successful draw prints nothing on either stream.
        EXPECT_EQ(run.out + run.err, "");
        // IMREAD_UNCHANGED keeps the file's own channels and depth. The default flag would convert
        // every picture to 8-bit colour, and the type check below would prove nothing.
        const cv::Mat written = cv::imread(path, cv::IMREAD_UNCHANGED);
        const drovan::ModelPicture picture = drovan::drawModel(drovan::describe(drovan::Detector(realModel(name))));
        // cv::norm throws on matrices of different size or type, so both are settled first.
        ASSERT_EQ(written.size(), picture.image.size());
        ASSERT_EQ(written.type(), CV_8UC3);
        // NORM_INF is the largest difference in any channel of any pixel, so 0 means identical
        // pictures. PNG loses nothing, which makes the exact comparison possible.
        EXPECT_EQ(cv::norm(written, picture.image, cv::NORM_INF), 0.0);
    }
    const std::string again = dir + "/again.png";
    // Draws bus a second time under another name, and the bytes must equal those of the file from
    // the loop.
    ASSERT_EQ(spotmodel({"draw", realModel("bus"), "-o", again}, dir).status, 0);
    EXPECT_EQ(programs::readFile(again), programs::readFile(dir + "/bus.png"));
}

TEST(SpotmodelDraw, OneComponent) {
    const std::string dir = testdata::scratchDir("draw_component");
    const std::string model = matfixture::writeModelFileIn(dir, "tiny.mat", matfixture::tinyGrammar());
    const programs::RunResult run = spotmodel({"draw", model, "--component", "2", "-o", dir + "/two.png"}, dir);
    ASSERT_EQ(run.status, 0) << run.err;
    const cv::Mat written = cv::imread(dir + "/two.png");
    // The library is asked for the same component number as the command line.
    const drovan::ModelPicture picture = drovan::drawModel(drovan::describe(drovan::Detector(model)), 2);
    ASSERT_EQ(written.size(), picture.image.size());
    EXPECT_EQ(cv::norm(written, picture.image, cv::NORM_INF), 0.0);

    // The tiny model has 2 components, so 3 is the first number out of range. This run also uses
    // the short form of the option.
    const programs::RunResult beyond = spotmodel({"draw", model, "-c", "3", "-o", dir + "/three.png"}, dir);
    EXPECT_EQ(beyond.status, 2);
    EXPECT_NE(beyond.err.find("there is no component 3; the model has 2"), std::string::npos) << beyond.err;
    EXPECT_FALSE(programs::readFile(dir + "/three.png").size());
}

// A command line that must be refused, without the program's name, and a fragment that its error
// text must contain.
struct BadLine {
    std::vector<std::string> args;
    std::string message;
};

TEST(SpotmodelCommandLine, RefusesBadCommandLines) {
    const std::string dir = testdata::scratchDir("bad_lines");
    // The model is a valid one, so a refusal in the cases that name it has to come from the rest
    // of the line.
    const std::string model = matfixture::writeModelFileIn(dir, "tiny.mat", matfixture::tinyGrammar());
    const std::vector<BadLine> lines = {
        {{}, "no command given: info or draw"},
        {{"show", model}, "unknown command 'show'"},
        {{"info"}, "no model file given"},
        {{"info", model, model}, "one model file at a time"},
        {{"info", model, "-o", dir + "/x.png"}, "info takes no --output or --component"},
        {{"info", model, "--bogus"}, "unknown option '--bogus'"},
        {{"info", model, "-x"}, "unknown option '-x'"},
        {{"draw", model}, "draw needs the picture file: -o PICTURE.png"},
        {{"draw", model, "-o"}, "option '-o' needs a value"},
        {{"draw", model, "--json", "-o", dir + "/x.png"}, "draw takes no --json"},
        {{"draw", model, "-o", dir + "/x.png", "--component", "0"}, "--component takes a component number from 1 up"},
        {{"draw", model, "-o", dir + "/x.png", "-c", "two"}, "--component takes a component number from 1 up"},
        {{"draw", model, "-o", dir + "/x.unknownformat"}, "cannot write pictures of the format .unknownformat"},
        {{"draw", model, "-o", dir + "/picture"}, "has no extension to name its format"},
    };
    for (const BadLine& line : lines) {
        // Many cases differ in their last words alone, so the trace spells out the whole line.
        std::string shown;
        for (const std::string& a : line.args) {
            shown += " " + a;
        }
        SCOPED_TRACE("spotmodel" + shown);
        const programs::RunResult run = spotmodel(line.args, dir);
        EXPECT_EQ(run.status, 2);
        EXPECT_EQ(run.out, "");
        EXPECT_NE(run.err.find(line.message), std::string::npos) << run.err;
    }
    // Several cases name x.png as their picture, and after all of them it must still hold nothing.
    EXPECT_FALSE(programs::readFile(dir + "/x.png").size());
}

TEST(SpotmodelCommandLine, HelpAndVersion) {
    const std::string dir = testdata::scratchDir("help");
    // --help comes first and wins: neither the missing model nor the unknown option after it turns
    // the run into an error.
    const programs::RunResult help = spotmodel({"--help", "draw", "--bogus"}, dir);
    EXPECT_EQ(help.status, 0);
    EXPECT_TRUE(programs::startsWith(help.out, "Usage: spotmodel info MODEL.mat [--json]\n")) << help.out;
    const programs::RunResult version = spotmodel({"--version"}, dir);
    EXPECT_EQ(version.status, 0);
    // The expected number comes from the library the test is linked with, so it needs no change at
    // a new version.
    EXPECT_EQ(version.out, std::string("spotmodel (Drovan) ") + drovan::version() + "\n");
}

TEST(SpotmodelCommandLine, UnreadableModelsAndPictures) {
    const std::string dir = testdata::scratchDir("unreadable");
    programs::writeFile(dir + "/text.mat", "not a MAT file at all\n");
    ASSERT_TRUE(matfixture::writeEmptyMatFile(dir + "/empty.mat"));
    // Four ways to fail: no file, a file that is not MAT, a MAT file without content, and a
    // directory.
    for (const std::string& model : {dir + "/missing.mat", dir + "/text.mat", dir + "/empty.mat", dir}) {
        // Both commands must report a model that does not load with the same opening words and
        // status.
        for (const std::vector<std::string>& args :
             {std::vector<std::string>{"info", model, "--json"}, {"draw", model, "-o", dir + "/out.png"}}) {
            SCOPED_TRACE(args[0] + " " + model);
            const programs::RunResult run = spotmodel(args, dir);
            EXPECT_EQ(run.status, 2);
            EXPECT_FALSE(run.crashed);
            EXPECT_EQ(run.out, "");
            EXPECT_TRUE(programs::startsWith(run.err, "spotmodel: cannot load the model " + model + ": ")) << run.err;
        }
    }
    // All the draw runs above share this target, so one look after the loops covers them.
    EXPECT_FALSE(programs::readFile(dir + "/out.png").size());

    // A picture that cannot be written is a failure of the run, not of
    // its command line.
    const std::string model = matfixture::writeModelFileIn(dir, "tiny.mat", matfixture::tinyGrammar());
    // A directory named like a picture has an acceptable extension, so the failure comes with the
    // writing and not with the check of the format.
    ASSERT_EQ(mkdir((dir + "/folder.png").c_str(), 0755), 0);
    for (const std::string& target : {dir + "/no such folder/out.png", dir + "/folder.png"}) {
        SCOPED_TRACE(target);
        const programs::RunResult run = spotmodel({"draw", model, "-o", target}, dir);
        EXPECT_EQ(run.status, 1);
        EXPECT_TRUE(programs::startsWith(run.err, "spotmodel: cannot write " + target + ": ")) << run.err;
    }
    // So is a description that does not reach standard output.
    const programs::RunResult full =
        programs::run("/bin/sh", {"-c", "exec \"$0\" info \"$1\" > /dev/full", kSpotmodel, model}, dir);
    // On Linux /dev/full can be opened, but writes to it fail as on a full disk. Because of exec
    // the program replaces the shell, so this status is spotmodel's own. The paths go in as $0 and
    // $1, so the shell does not split them at spaces.
    EXPECT_EQ(full.status, 1);
    EXPECT_EQ(full.err, "spotmodel: cannot write to standard output\n");
}

}  // namespace
