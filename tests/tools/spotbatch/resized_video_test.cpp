// Videos whose frame size changes mid-stream: spotbatch detects in every
// frame at its own size and says that size in the frame's record.
#include "tools/spotbatch/spotbatch_support.h"
#include "support/joined_videos.h"
#include "support/mat_fixture.h"
#include "support/shared_data.h"

#include <gtest/gtest.h>
#include <opencv2/core.hpp>
#include <opencv2/videoio.hpp>

#include <filesystem>
#include <string>
#include <vector>

namespace {

using namespace batchtest;

// Runs spotbatch on each joined video, whose first kFramesEach frames have one size and the rest
// another, and compares its records with a Detector called here on the same frames. The expected
// frames come from decoding the two parts separately and putting them end to end, so record n
// belongs to frame n on both sides. The annotated video is then decoded and held to the first
// part's size and to one frame per record.
TEST(SpotbatchVideos, FramesWhoseSizeChangesAreDetectedAtTheirOwnSize) {
    REQUIRE_FFMPEG();
    const std::string dir = testdata::scratchDir("spotbatch_resized");
    const std::string model = matfixture::writeModelFileIn(dir, "tiny.mat", matfixture::tinyGrammar());
    const drovan::Detector detector(model);
    drovan::Options options;
    // Must stay equal to the -t -2 given to spotbatch below, since the two sets of detections are
    // compared exactly.
    options.threshold = -2.0f;
    for (const joinedvideo::Joined& j : joinedvideo::joinedVideos(dir)) {
        SCOPED_TRACE(j.name);
        const Outcome o = spotbatch({{"-m", model, "-t", "-2", "--draw", dir + "/drawn-" + j.name, j.path}, dir});
        EXPECT_EQ(o.status, 0) << o.err;
        const std::vector<Json> records = parseRecords(o.out);
        ASSERT_EQ(records.size(), 2u * joinedvideo::kFramesEach);
        std::vector<cv::Mat> frames = joinedvideo::openCvFrames(j.firstPart);
        const std::vector<cv::Mat> second = joinedvideo::openCvFrames(j.secondPart);
        frames.insert(frames.end(), second.begin(), second.end());
        ASSERT_EQ(frames.size(), records.size());
        size_t found = 0;
        for (size_t n = 0; n < records.size(); ++n) {
            const Json& r = records[n];
            // Counting from 0, record kFramesEach is the first to have the second size.
            const cv::Size size = n < joinedvideo::kFramesEach ? j.first : j.second;
            ASSERT_FALSE(r.contains("error")) << r.dump();
            EXPECT_EQ(r.at("frame"), n);
            EXPECT_EQ(r.at("width"), size.width) << "frame " << n;
            EXPECT_EQ(r.at("height"), size.height) << "frame " << n;
            // The frame's own pixels, not a copy of an earlier frame's.
            expectSameDetections(detectionsOf(r), detector.detect(frames[n], options), "frame " + std::to_string(n));
            found += r.at("detections").size();
        }
        EXPECT_GT(found, 0u) << "the fixture gives no detections to compare";
        // The annotated video keeps its first size and shows every frame.
        std::vector<std::string> drawn;
        // The --draw folder carries the joined video's name, so copies of the other videos do not
        // count towards the one file expected here.
        for (const auto& entry : std::filesystem::directory_iterator(dir + "/drawn-" + j.name)) {
            drawn.push_back(entry.path());
        }
        ASSERT_EQ(drawn.size(), 1u);
        const std::vector<cv::Mat> annotated = joinedvideo::openCvFrames(drawn[0]);
        ASSERT_EQ(annotated.size(), records.size());
        for (const cv::Mat& frame : annotated) {
            EXPECT_EQ(frame.size(), j.first);
        }
    }
}

}  // namespace
