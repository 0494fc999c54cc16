// The video reader of the programs: for ordinary videos the very frames of
// OpenCV's FFmpeg capture, and for videos whose size changes mid-stream
// every frame at its own size, none of them a copy of an earlier one.
#include "video_frames.h"

#include "support/joined_videos.h"
#include "support/shared_data.h"

#include <gtest/gtest.h>
#include <opencv2/core.hpp>
#include <opencv2/videoio.hpp>

#include <string>
#include <vector>

namespace {

std::vector<cv::Mat> readerFrames(const std::string& path) {
    VideoFrames video(path);
    EXPECT_TRUE(video.opened()) << path;
    std::vector<cv::Mat> frames;
    while (video.grab()) {
        frames.push_back(video.retrieve());
        EXPECT_EQ(video.size(), frames.back().size());
    }
    EXPECT_FALSE(video.grab()) << "the end stays the end";
    return frames;
}

void expectSameFrames(const std::vector<cv::Mat>& actual, const std::vector<cv::Mat>& expected, size_t from = 0) {
    ASSERT_GE(actual.size(), from + expected.size());
    for (size_t k = 0; k < expected.size(); ++k) {
        const cv::Mat& frame = actual[from + k];
        ASSERT_EQ(frame.size(), expected[k].size()) << "frame " << from + k;
        ASSERT_EQ(frame.type(), CV_8UC3);
        EXPECT_EQ(cv::norm(frame, expected[k], cv::NORM_INF), 0.0) << "frame " << from + k;
    }
}

// Odd sizes convert over the decoder's coded picture, and a rotated stream
// is turned as OpenCV turns it; both would otherwise differ. A narrow
// picture's conversion stays inside the frame's memory (the sanitizers see
// it).
TEST(VideoFrames, OrdinaryVideosGiveTheFramesOfOpenCVsCaptureBitForBit) {
    REQUIRE_FFMPEG();
    const std::string dir = testdata::scratchDir("video_frames_ordinary");
    std::vector<std::string> videos = {
        joinedvideo::writeClip(dir, "odd.mkv", cv::Size(322, 242), "libx264"),
        joinedvideo::writeClip(dir, "part2.ts", cv::Size(176, 144), "mpeg4"),
        joinedvideo::writeClip(dir, "jpeg.avi", cv::Size(160, 120), "mjpeg"),
        // Rows of no multiple of the converter's vectors.
        joinedvideo::writeClip(dir, "narrow.avi", cv::Size(120, 80), "mjpeg"),
    };
    const std::string rotated = dir + "/rotated.mp4";
    joinedvideo::ffmpeg({"-i", videos[0], "-c", "copy", "-metadata:s:v:0", "rotate=90", rotated}, dir);
    videos.push_back(rotated);
    if (!testdata::sharedDataDir().empty()) {
        videos.push_back(testdata::sharedPath("video/crossing.mp4"));
    }
    for (const std::string& path : videos) {
        SCOPED_TRACE(path);
        const std::vector<cv::Mat> expected = joinedvideo::openCvFrames(path);
        ASSERT_GE(expected.size(), static_cast<size_t>(joinedvideo::kFramesEach));
        const std::vector<cv::Mat> frames = readerFrames(path);
        EXPECT_EQ(frames.size(), expected.size());
        expectSameFrames(frames, expected);
    }
    EXPECT_EQ(joinedvideo::openCvFrames(rotated)[0].size(), cv::Size(242, 322)) << "the fixture is not rotated";
}

TEST(VideoFrames, EveryFrameOfAVideoWhoseSizeChangesComesAtItsOwnSize) {
    REQUIRE_FFMPEG();
    const std::string dir = testdata::scratchDir("video_frames_joined");
    for (const joinedvideo::Joined& j : joinedvideo::joinedVideos(dir)) {
        SCOPED_TRACE(j.name);
        const std::vector<cv::Mat> frames = readerFrames(j.path);
        ASSERT_EQ(frames.size(), 2u * joinedvideo::kFramesEach);
        expectSameFrames(frames, joinedvideo::openCvFrames(j.firstPart));
        expectSameFrames(frames, joinedvideo::openCvFrames(j.secondPart), joinedvideo::kFramesEach);
    }
}

TEST(VideoFrames, LengthAndRateAreTheContainersAndOtherFilesAreNoVideo) {
    REQUIRE_FFMPEG();
    const std::string dir = testdata::scratchDir("video_frames_length");
    const std::string clip = joinedvideo::writeClip(dir, "clip.mkv", cv::Size(64, 48), "libx264");
    const VideoFrames video(clip);
    cv::VideoCapture capture(clip, cv::CAP_FFMPEG);
    EXPECT_EQ(video.announcedFrames(), capture.get(cv::CAP_PROP_FRAME_COUNT));
    EXPECT_EQ(video.framesPerSecond(), 10.0);
    programs::writeFile(dir + "/notes.txt", "not a video\n");
    for (const std::string& path : {dir + "/notes.txt", dir + "/missing.mp4", dir}) {
        VideoFrames none(path);
        EXPECT_FALSE(none.opened()) << path;
        EXPECT_FALSE(none.grab()) << path;
    }
}

}  // namespace
