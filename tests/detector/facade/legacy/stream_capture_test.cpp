// Live sources through the frame-by-frame input: a stream served on
// 127.0.0.1 gives the frames of the same clip read as a file, announces no
// length and ends once its server has stopped; what cannot be opened gives
// no capture.
#include "drovan.h"
#include "drovan/capture_length.h"
#include "drovan/stream_capture.h"
#include "support/shared_data.h"
#include "support/stream_server.h"

#include <gtest/gtest.h>
#include <opencv2/core.hpp>

#include <string>
#include <vector>

namespace {

// Reads until the first null frame and leaves the capture open, so releasing it stays with the
// caller. cvarrToMat only wraps the IplImage's pixels; the clone gives each kept frame storage of
// its own, valid after later queries and after the release.
std::vector<cv::Mat> framesOf(DvCapture* capture) {
    std::vector<cv::Mat> frames;
    while (IplImage* frame = dvQueryFrame(capture)) {
        frames.push_back(cv::cvarrToMat(frame).clone());
    }
    EXPECT_EQ(dvQueryFrame(capture), nullptr) << "the end stays the end";
    return frames;
}

}  // namespace

TEST(StreamCapture, AServedClipGivesTheFramesOfTheFileAndEndsWithItsServer) {
    REQUIRE_FFMPEG();
    const std::string dir = testdata::scratchDir("stream_capture_served");
    const std::string clip = streamtest::writeStreamClip(dir, "clip.mp4", cv::Size(96, 64), 12);
    DvCapture* file = dvCreateFileCapture(clip.c_str());
    ASSERT_NE(file, nullptr);
    const std::vector<cv::Mat> expected = framesOf(file);
    dvReleaseCapture(&file);
    // The clip was written with 12 frames; a fixed count here keeps two empty sequences from
    // passing as equal further down.
    ASSERT_EQ(expected.size(), 12u);

    const int port = streamtest::freePort(streamtest::Protocol::Tcp);
    const streamtest::Served served = streamtest::servedAt(streamtest::Protocol::Tcp, port);
    streamtest::ClipServer server(clip, served, false);
    // A TCP connection needs a listener, so the wait comes before the capture is opened.
    ASSERT_TRUE(streamtest::waitForSocket(streamtest::Protocol::Tcp, port));
    DvCapture* stream = dvCreateStreamCapture(served.url.c_str(), 5000, 5000);
    ASSERT_NE(stream, nullptr);
    // With -1 for the length, the null frame that ends framesOf is the only sign of the end.
    EXPECT_EQ(dvCaptureFrameCount(stream), -1);
    const std::vector<cv::Mat> frames = framesOf(stream);
    dvReleaseCapture(&stream);
    ASSERT_EQ(frames.size(), expected.size());
    for (size_t i = 0; i < frames.size(); ++i) {
        // cv::norm throws on matrices of different sizes, so a mismatch has to stop the test
        // first.
        ASSERT_EQ(frames[i].size(), expected[i].size());
        // NORM_INF is the largest absolute difference over all pixels and channels, so 0 means
        // identical frames.
        EXPECT_EQ(cv::norm(frames[i], expected[i], cv::NORM_INF), 0.0) << "frame " << i;
    }
}

TEST(StreamCapture, WhatCannotBeOpenedGivesNoCapture) {
    const std::string closedPort = "tcp://127.0.0.1:" + std::to_string(streamtest::freePort(streamtest::Protocol::Tcp));
    EXPECT_EQ(dvCreateStreamCapture(closedPort.c_str(), 1000, 1000), nullptr);
    EXPECT_EQ(dvCreateStreamCapture(nullptr, 1000, 1000), nullptr);
    EXPECT_EQ(dvCreateStreamCapture(closedPort.c_str(), 0, 1000), nullptr);
    EXPECT_EQ(dvCreateStreamCapture(closedPort.c_str(), 1000, -1), nullptr);
    EXPECT_EQ(dvCreateCameraCapture("/dev/video99"), nullptr);
    EXPECT_EQ(dvCreateCameraCapture(nullptr), nullptr);
}
