// The README's table of models is the one scripts/model_table.sh prints
// from spotmodel info --json.
#include "support/mat_fixture.h"
#include "support/shared_data.h"
#include "tools/common/program_runner.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Runs the table script under bash and compares its standard output with a known text. Without
// model arguments the output must equal the marked section of README.md. With a model written for
// the test it must equal a table spelled out in the code. The environment variable SPOTMODEL tells
// the script which program to ask, and by default that is SPOTMODEL_PATH.
const std::string kScript = std::string(DROVAN_SOURCE_DIR) + "/scripts/model_table.sh";

programs::RunResult modelTable(const std::vector<std::string>& models, const std::string& dir,
                               const std::string& spotmodel = SPOTMODEL_PATH) {
    // The script is bash's first argument, so the model paths after it reach the script as its own
    // parameters.
    std::vector<std::string> args = {kScript};
    args.insert(args.end(), models.begin(), models.end());
    return programs::run("/bin/bash", args, dir, {"SPOTMODEL=" + spotmodel});
}

// The README's text between the two marker lines around the table.
std::string readmeTable() {
    const std::string readme = programs::readFile(std::string(DROVAN_SOURCE_DIR) + "/README.md");
    const std::string begin = "<!-- table printed by scripts/model_table.sh -->\n";
    const std::string end = "<!-- end of the table printed by scripts/model_table.sh -->\n";
    const std::string::size_type from = readme.find(begin);
    const std::string::size_type to = readme.find(end);
    // A find that fails gives npos, and markers in reverse order would make the unsigned length
    // below wrap around. ADD_FAILURE is used because an ASSERT cannot leave a function that
    // returns a value.
    if (from == std::string::npos || to == std::string::npos || to < from) {
        ADD_FAILURE() << "README.md has no table between the markers of scripts/model_table.sh";
        return "";
    }
    return readme.substr(from + begin.size(), to - from - begin.size());
}

TEST(ModelTable, ReadmeHoldsWhatTheScriptPrints) {
    REQUIRE_SHARED_DATA();
    const programs::RunResult run = modelTable({}, testdata::scratchDir("readme"));
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(readmeTable(), run.out) << "run bash scripts/model_table.sh and put its table into README.md";
}

TEST(ModelTable, RowsOfGivenModels) {
    const std::string dir = testdata::scratchDir("rows");
    matfixture::ModelContents contents = matfixture::tinyGrammar();
    // A bare | would end the table cell early, so the expected row holds it as \|.
    contents.className = "odd|class";
    contents.thresh = -1.2345678;
    const std::string model = matfixture::writeModelFileIn(dir, "odd.mat", contents);
    const programs::RunResult run = modelTable({model}, dir);
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out,
              "| File | Class | Year | Components | Cell size | Threshold |\n"
              "|---|---|---|---|---|---|\n"
              "| odd.mat | odd\\|class | 2007 | 2 | 8 | -1.23457 |\n");

    // One good model before the missing one must not hide the failure.
    const programs::RunResult broken = modelTable({model, dir + "/missing.mat"}, dir);
    EXPECT_NE(broken.status, 0);
    const programs::RunResult without = modelTable({model}, dir, dir + "/no-spotmodel");
    EXPECT_EQ(without.status, 2);
    EXPECT_NE(without.err.find("no spotmodel at"), std::string::npos) << without.err;
}

}  // namespace
