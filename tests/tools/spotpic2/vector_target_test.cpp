// spotpic2 under DROVAN_VECTOR_TARGET: on every target this processor runs,
// the reference detections file and the same report; a target it lacks ends
// the run with the facade's error line and status 1, writing nothing.
#include "support/shared_data.h"
#include "support/vector_targets.h"
#include "tools/common/program_runner.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <iostream>
#include <string>
#include <vector>

namespace {

using programs::RunResult;

const std::string kProgram = SPOTPIC2_PATH;

// Only the environment variable differs between runs; the model, image and options stay the same,
// so any difference in the results comes from the target.
RunResult runWithTarget(const std::string& dir, const std::string& out, const std::string& target) {
    // A file found after the run must come from that run. Without the removal, the file left by an
    // earlier target would make the check that a refused run writes nothing fail.
    std::filesystem::remove(out);
    return programs::run(kProgram,
                         {"-m", testdata::sharedPath("models/inriaperson_final.mat"), "-i",
                          testdata::sharedPath("images/000061.jpg"), "-d", "0", "-o", out},
                         dir, {"DROVAN_VECTOR_TARGET=" + target});
}

TEST(Spotpic2VectorTargets, EveryTargetWritesTheReferenceAndALackedOneFails) {
    REQUIRE_SHARED_DATA();
    const std::string dir = testdata::scratchDir("spotpic2_vector_targets");
    const std::string out = dir + "/detections.txt";
    const std::string expected =
        programs::readFile(testdata::sharedPath("expected/inriaperson_final__000061.txt"));
    // The run with an empty value gives the report that each named target is compared with, so the
    // test stops here if it fails.
    const RunResult widest = runWithTarget(dir, out, "");
    ASSERT_EQ(widest.status, 0) << widest.err;
    EXPECT_EQ(programs::readFile(out), expected);
    for (drovan::VectorTarget target : drovan::supportedTargets()) {
        const std::string name = drovan::vectorTargetName(target);
        SCOPED_TRACE(name);
        const RunResult r = runWithTarget(dir, out, name);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(programs::maskElapsed(r.out), programs::maskElapsed(widest.out));
        EXPECT_EQ(programs::readFile(out), expected);
        std::cout << "[ NOTE     ] ran the " << name << " target\n";
    }
    // This name is refused on any processor, so the error path is tested even when
    // lackedTargetName gives nothing.
    std::vector<std::string> refused = {"sse9"};
    if (const auto lacked = testtargets::lackedTargetName()) {
        refused.push_back(*lacked);
    }
    for (const std::string& value : refused) {
        SCOPED_TRACE("refused: " + value);
        const RunResult r = runWithTarget(dir, out, value);
        EXPECT_EQ(r.status, 1);
        // The space after the value makes the prefix match the whole value: "sse9 " would not
        // match a message about "sse90".
        EXPECT_TRUE(programs::startsWith(r.err, "ERROR: DROVAN_VECTOR_TARGET=" + value + " ")) << r.err;
        EXPECT_FALSE(std::filesystem::exists(out));
    }
}

}  // namespace
