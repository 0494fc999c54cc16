// The video reader on live sources served on 127.0.0.1: a stream gives the
// very frames of the clip it sends, the reconnections after its end are
// counted and bounded, and a stop ends a wait at once.
#include "video_frames.h"

#include "support/shared_data.h"
#include "support/stream_server.h"

#include <gtest/gtest.h>
#include <opencv2/core.hpp>

#include <chrono>
#include <string>
#include <vector>

namespace {

// Reads until grab fails, with one retrieve for each successful grab. The reader is therefore at
// its end on return, which the later checks on the stream rely on.
std::vector<cv::Mat> framesOf(VideoFrames& video) {
    std::vector<cv::Mat> frames;
    while (video.grab()) {
        frames.push_back(video.retrieve());
    }
    return frames;
}

}  // namespace

TEST(LiveSource, AStreamGivesTheFramesOfItsClipAndItsReconnectionsAreCounted) {
    REQUIRE_FFMPEG();
    const std::string dir = testdata::scratchDir("live_source_stream");
    const std::string clip = streamtest::writeStreamClip(dir, "clip.mp4", cv::Size(96, 64), 12);
    VideoFrames file(clip);
    const std::vector<cv::Mat> expected = framesOf(file);
    // Comparing two equally short lists would prove little, so the clip itself must first give its
    // 12 frames.
    ASSERT_EQ(expected.size(), 12u);

    const int port = streamtest::freePort(streamtest::Protocol::Tcp);
    const streamtest::Served served = streamtest::servedAt(streamtest::Protocol::Tcp, port);
    streamtest::ClipServer server(clip, served, false);
    // The reader may connect only once the server listens; opening earlier could meet a refused
    // connection instead of the stream.
    ASSERT_TRUE(streamtest::waitForSocket(streamtest::Protocol::Tcp, port));
    StreamLimits limits;
    limits.wait = std::chrono::seconds(5);
    limits.reconnections = 2;
    limits.pause = std::chrono::milliseconds(50);
    VideoFrames stream(served.url, limits);
    ASSERT_TRUE(stream.opened()) << stream.openError();
    const std::vector<cv::Mat> frames = framesOf(stream);
    // The loop indexes both lists with one counter, so unequal lengths must end the test before
    // it.
    ASSERT_EQ(frames.size(), expected.size());
    for (size_t i = 0; i < frames.size(); ++i) {
        ASSERT_EQ(frames[i].size(), expected[i].size());
        EXPECT_EQ(cv::norm(frames[i], expected[i], cv::NORM_INF), 0.0) << "frame " << i;
    }
    EXPECT_FALSE(stream.grab()) << "the end stays the end";
    EXPECT_EQ(stream.streamEnd(), StreamEnd::Closed);
    EXPECT_EQ(stream.streamEndText(), "the sender ended the stream");
    // Both permitted attempts are used up by the time grab gives up, and openError then holds the
    // fault of a failed attempt.
    EXPECT_EQ(stream.reconnectionsTried(), 2);
    EXPECT_EQ(stream.openError(), "Connection refused");
}

TEST(LiveSource, AStopEndsTheWaitForASilentStream) {
    // UDP has no connection that could be refused, so with no sender on this port the reader can
    // only wait.
    const std::string silent = "udp://127.0.0.1:" + std::to_string(streamtest::freePort(streamtest::Protocol::Udp));
    const auto start = std::chrono::steady_clock::now();
    StreamLimits limits;
    limits.wait = std::chrono::seconds(60);
    limits.stop = [start] { return std::chrono::steady_clock::now() - start > std::chrono::milliseconds(300); };
    VideoFrames stream(silent, limits);
    EXPECT_FALSE(stream.opened());
    EXPECT_EQ(stream.openError(), "stopped");
    // The stop turns true after 300 ms and the wait alone would last 60 s, so the bound of 20 s
    // tells them apart and still leaves room for a slow machine.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20)) << "the stop did not end the wait";
}
