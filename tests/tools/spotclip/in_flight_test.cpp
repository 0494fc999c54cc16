// spotclip with the next frames detected while one is reported: every line,
// the detections file, the warnings and the exit status are those of one
// frame at a time (DROVAN_SPOTCLIP_ONE_AT_A_TIME=1), but for the elapsed
// seconds. (The shared clip's reference test runs with frames in flight.)
#include "frames_in_flight.h"
#include "support/joined_videos.h"
#include "support/memory_need.h"
#include "support/shared_data.h"
#include "tools/common/program_runner.h"

#include <gtest/gtest.h>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <opencv2/videoio.hpp>

#include <algorithm>
#include <cstddef>
#include <filesystem>
#include <memory>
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

// The frames in flight together stay within spotclip's memory by the
// detector's own estimate, as many as fit it up to what the CPUs take; a
// frame that alone needs more is detected by itself, on every thread.
TEST(SpotclipInFlight, FramesAtOnceAsManyAsTheProgramsMemoryHolds) {
    REQUIRE_SHARED_DATA();
    const int cpus = drovan::usableCpus();
    const int mostImages = drovan::flightShapeFor(cpus, drovan::kFlightMemory, 0).images;
    for (const char* name : {"inriaperson_final", "person_final"}) {
        const std::string model = testdata::sharedPath(std::string("models/") + name + ".mat");
        const FramesInFlight flight(std::make_unique<drovan::Detector>(model), kAutoThreshold);
        const drovan::Detector detector(model);
        for (const cv::Size size : {cv::Size(640, 480), cv::Size(1920, 1080), cv::Size(6000, 4000)}) {
            SCOPED_TRACE(std::string(name) + " " + std::to_string(size.width) + " x " + std::to_string(size.height));
            const std::size_t need = testdata::smallestLimitFor(detector, size);
            const drovan::FlightShape shape = flight.shapeFor(size.height, size.width);
            ASSERT_GE(shape.images, 1);
            if (shape.images > 1) {
                EXPECT_LE(shape.images * need, kSpotclipFlightMemory);
            }
            if (shape.images < mostImages) {
                EXPECT_GT((shape.images + 1) * need, kSpotclipFlightMemory);
            }
            EXPECT_EQ(shape.threadsPerImage, (cpus + shape.images - 1) / shape.images);
        }
    }
}
