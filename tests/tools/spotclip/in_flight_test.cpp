// spotclip with the next frames detected while one is reported: every line,
// the detections file, the warnings and the exit status are those of one
// frame at a time (DROVAN_SPOTCLIP_ONE_AT_A_TIME=1), but for the elapsed
// seconds. (The shared clip's reference test runs with frames in flight.)
#include "support/joined_videos.h"
#include "support/shared_data.h"
#include "tools/common/program_runner.h"

#include <gtest/gtest.h>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <opencv2/videoio.hpp>

#include <filesystem>
#include <string>
#include <vector>

namespace {

const std::string kProgram = SPOTCLIP_PATH;

struct ClipRun {
    programs::RunResult result;
    std::string detections;
};

ClipRun spotclip(const std::vector<std::string>& args, const std::string& out, const std::string& dir,
             bool oneAtATime) {
    std::filesystem::remove(out);
    ClipRun run{programs::run(kProgram, args, dir,
                          oneAtATime ? std::vector<std::string>{"DROVAN_SPOTCLIP_ONE_AT_A_TIME=1"}
                                     : std::vector<std::string>{}),
            ""};
    run.detections = std::filesystem::is_regular_file(out) ? programs::readFile(out) : "";
    return run;
}

// A lossless video of photos of very different content, so that the frames'
// detections take different times; cut short when asked.
std::string photoVideo(const std::string& dir, bool cutShort) {
    const std::string path = dir + "/photos.avi";
    cv::VideoWriter writer(path, cv::VideoWriter::fourcc('F', 'F', 'V', '1'), 10.0, cv::Size(320, 240));
    for (const char* name : {"000061", "000034", "000084", "000061", "000084", "000034"}) {
        cv::Mat photo = cv::imread(testdata::sharedPath(std::string("images/") + name + ".jpg"));
        cv::resize(photo, photo, cv::Size(320, 240), 0, 0, cv::INTER_AREA);
        writer.write(photo);
    }
    writer.release();
    if (!cutShort) {
        return path;
    }
    const std::string bytes = programs::readFile(path);
    const std::string cut = dir + "/cut short.avi";
    programs::writeFile(cut, bytes.substr(0, bytes.size() * 2 / 3));
    return cut;
}

TEST(SpotclipInFlight, EveryLineAndFileIsWhatOneFrameAtATimeGives) {
    REQUIRE_SHARED_DATA();
    const std::string dir = testdata::scratchDir("spotclip_in_flight");
    const std::string out = dir + "/detections.txt";
    const std::string model = testdata::sharedPath("models/inriaperson_final.mat");
    struct Case {
        const char* name;
        std::vector<std::string> args;
        bool warns;  // the run warns, on standard output or error
    };
    const std::vector<Case> cases = {
        {"photos, the model's own threshold", {"-m", model, "-v", photoVideo(dir, false), "-d", "0", "-o", out}, false},
        {"a video cut short", {"-m", model, "-v", photoVideo(dir, true), "-d", "0", "-t", "-1.2", "-o", out}, true},
        {"a detections file that cannot be written",
         {"-m", model, "-v", photoVideo(dir, false), "-d", "0", "-t", "-1.2", "-o", dir + "/no such folder/out.txt"},
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const ClipRun one = spotclip(c.args, out, dir, true);
        ASSERT_FALSE(one.result.crashed);
        EXPECT_EQ((one.result.out + one.result.err).find("WARNING") != std::string::npos, c.warns) << one.result.err;
        const ClipRun many = spotclip(c.args, out, dir, false);
        EXPECT_EQ(many.result.status, one.result.status);
        EXPECT_FALSE(many.result.crashed);
        EXPECT_EQ(programs::maskElapsed(many.result.out), programs::maskElapsed(one.result.out));
        EXPECT_EQ(many.result.err, one.result.err);
        EXPECT_EQ(many.detections, one.detections);
    }
}

}  // namespace
