// spotpic2 on model files damaged at a known place of their bytes.
#include "support/mat_bytes.h"
#include "support/shared_data.h"
#include "tools/common/program_runner.h"

#include <gtest/gtest.h>

#include <opencv2/imgcodecs.hpp>

#include <cstdint>
#include <string>
#include <vector>

using matbytes::compressedForm;
using matbytes::dimensionsOf;
using matbytes::MarkedModel;
using matbytes::markedModel;
using matbytes::setWord;
using matbytes::writeBytes;

namespace {

// Model files damaged as the reader's tests damage them, as a user meets
// them: spotpic2 under an address-space limit far below what matio would
// allocate for these files refuses each with the reader's line and status 1.
TEST(DamagedModel, NeverMakesTheProgramAllocateWhatTheFileClaims) {
    REQUIRE_ADDRESS_SPACE_LIMITS();
    const std::string dir = testdata::scratchDir("spotpic2_damaged_model");
    const MarkedModel model = markedModel(dir + "/marked.mat");
    const size_t rules = dimensionsOf(model.bytes, 1, 1, 6);
    const std::string image = dir + "/image.png";
    ASSERT_TRUE(cv::imwrite(image, cv::Mat(48, 64, CV_8UC3, cv::Scalar(40, 90, 160))));
    struct Case {
        const char* name;
        size_t offset;
        uint32_t value;
        std::string expected;
    };
    // 8 GB of doubles, and 8 GB of cell pointers.
    const std::vector<Case> cases = {
        {"values", model.thresh - 20, 1000000000u,
         "thresh is damaged: its dimensions 1x1000000000 call for 1000000000 values"},
        {"cells", rules + 4, 1000000000u, "rules is damaged: its dimensions 1x1000000000 call for 1000000000 cells"},
    };
    for (const Case& c : cases) {
        std::string bytes = model.bytes;
        setWord(bytes, c.offset, c.value);
        const std::string path = dir + "/" + c.name + ".mat";
        writeBytes(path, compressedForm(bytes));
        const programs::RunResult r = programs::run(
            "/usr/bin/prlimit", {"--as=1000000000", "--", SPOTPIC2_PATH, "-m", path, "-i", image, "-d", "0"}, dir);
        EXPECT_EQ(r.status, 1) << c.name << ": " << r.out << r.err;
        EXPECT_FALSE(r.crashed) << c.name;
        EXPECT_NE(r.out.find("ERROR >> Model file <" + path + ">: " + c.expected), std::string::npos)
            << c.name << ": " << r.out << r.err;
    }
}

}  // namespace
