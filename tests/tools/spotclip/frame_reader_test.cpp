// The video tool's frame reader, which decodes one frame ahead on a thread of
// its own: every frame comes out once, in order, with its own pixels, also
// when the caller is slower or faster than the decoder, and a video that ends
// early says where.
#include "frame_reader.h"

#include "support/joined_videos.h"
#include "support/shared_data.h"
#include "tools/common/program_runner.h"

#include <gtest/gtest.h>
#include <opencv2/core.hpp>
#include <opencv2/videoio.hpp>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace {

const cv::Size kSize(64, 48);

// Frames that differ everywhere, so that a frame handed out twice, skipped
// or overwritten by a later decode cannot pass for the right one.
std::vector<cv::Mat> distinctFrames(int count) {
    std::vector<cv::Mat> frames;
    for (int k = 0; k < count; ++k) {
        cv::Mat frame(kSize, CV_8UC3);
        cv::RNG rng(1000 + k);
        rng.fill(frame, cv::RNG::UNIFORM, 0, 256);
        frames.push_back(frame);
    }
    return frames;
}

// A lossless video of frames: each decodes to the very pixels written.
void writeLossless(const std::string& path, const std::vector<cv::Mat>& frames) {
    cv::VideoWriter writer(path, cv::VideoWriter::fourcc('F', 'F', 'V', '1'), 10.0, kSize);
    ASSERT_TRUE(writer.isOpened());
    for (const cv::Mat& f : frames) {
        writer.write(f);
    }
}

cv::Mat asMat(const ImagePtr& image) { return cv::cvarrToMat(image.get()); }

CapturePtr openCapture(const std::string& path) {
    CapturePtr capture(dvCreateFileCapture(path.c_str()));
    EXPECT_TRUE(capture) << path;
    return capture;
}

// What the caller does between two frames, as the program would while it
// searches one.
struct Pace {
    const char* name;
    std::chrono::milliseconds pause;
};

TEST(FrameReader, EveryFrameOnceInOrderWithPixelsOfItsOwn) {
    const std::string dir = testdata::scratchDir("frame_reader_whole");
    const std::vector<cv::Mat> frames = distinctFrames(12);
    const std::string video = dir + "/clip.avi";
    writeLossless(video, frames);

    // A caller that takes frames at once races the decoder; a slow one lets
    // it finish the next frame and wait.
    const Pace paces[] = {{"at once", std::chrono::milliseconds(0)},
                          {"slow caller", std::chrono::milliseconds(15)}};
    for (const Pace& pace : paces) {
        SCOPED_TRACE(pace.name);
        CapturePtr capture = openCapture(video);
        ASSERT_TRUE(capture);
        FrameReader reader(std::move(capture), video);
        std::vector<ImagePtr> kept;
        while (ImagePtr image = reader.next()) {
            ASSERT_LE(kept.size(), frames.size()) << "more frames than the video holds";
            kept.push_back(std::move(image));
            std::this_thread::sleep_for(pace.pause);
        }
        ASSERT_EQ(kept.size(), frames.size());
        // Compared only now: every frame kept by the caller stayed as it was
        // handed out while the later ones were decoded.
        for (size_t k = 0; k < frames.size(); ++k) {
            ASSERT_EQ(asMat(kept[k]).size(), kSize) << "frame " << k;
            EXPECT_EQ(cv::norm(asMat(kept[k]), frames[k], cv::NORM_INF), 0.0) << "frame " << k;
        }
        // The end stays the end.
        EXPECT_FALSE(reader.next());
        EXPECT_FALSE(reader.next());
        EXPECT_EQ(reader.announcedFrames(), 12);
        EXPECT_EQ(reader.firstMissingFrame(), -1);
    }
}

TEST(FrameReader, VideoCutShortEndsAtTheFirstFrameThatCannotBeDecoded) {
    const std::string dir = testdata::scratchDir("frame_reader_cut");
    const std::vector<cv::Mat> frames = distinctFrames(12);
    const std::string whole = dir + "/whole.avi";
    writeLossless(whole, frames);
    const std::string bytes = programs::readFile(whole);
    const std::string cut = dir + "/cut.avi";
    programs::writeFile(cut, bytes.substr(0, bytes.size() / 2));

    // What OpenCV itself decodes of the cut file. The last of these frames
    // may be the partly written one, decoded as well as it can be.
    std::vector<cv::Mat> decodable;
    {
        cv::VideoCapture direct(cut, cv::CAP_FFMPEG);
        ASSERT_TRUE(direct.isOpened());
        for (cv::Mat frame; direct.read(frame);) {
            decodable.push_back(frame.clone());
        }
    }
    ASSERT_GT(decodable.size(), 1u) << "the fixture must keep some whole frames";
    ASSERT_LT(decodable.size(), frames.size()) << "the fixture must lose some frames";
    EXPECT_EQ(cv::norm(decodable[0], frames[0], cv::NORM_INF), 0.0);

    CapturePtr capture = openCapture(cut);
    ASSERT_TRUE(capture);
    FrameReader reader(std::move(capture), cut);
    size_t k = 0;
    while (ImagePtr image = reader.next()) {
        ASSERT_LT(k, decodable.size());
        EXPECT_EQ(cv::norm(asMat(image), decodable[k], cv::NORM_INF), 0.0) << "frame " << k;
        ++k;
    }
    EXPECT_EQ(k, decodable.size());
    EXPECT_EQ(reader.announcedFrames(), 12);
    EXPECT_EQ(reader.firstMissingFrame(), static_cast<long long>(decodable.size()));
}

TEST(FrameReader, StoppedBeforeTheEndLetsGoAtOnce) {
    const std::string dir = testdata::scratchDir("frame_reader_stopped");
    const std::vector<cv::Mat> frames = distinctFrames(8);
    const std::string video = dir + "/clip.avi";
    writeLossless(video, frames);
    for (int taken : {0, 1, 7}) {
        SCOPED_TRACE(std::to_string(taken) + " frames taken");
        CapturePtr capture = openCapture(video);
        ASSERT_TRUE(capture);
        // The reader's thread and the frame it decoded ahead end with it;
        // the sanitizer build reports anything left behind.
        FrameReader reader(std::move(capture), video);
        for (int k = 0; k < taken; ++k) {
            ImagePtr image = reader.next();
            ASSERT_TRUE(image);
            EXPECT_EQ(cv::norm(asMat(image), frames[k], cv::NORM_INF), 0.0) << "frame " << k;
        }
    }
}

// The capture keeps the size the stream started with and, once it changes,
// repeats earlier frames; the reader hands out only frames that are the
// video's own and ends before the first that is not.
TEST(FrameReader, VideoWhoseSizeChangesEndsBeforeTheFirstStaleFrame) {
    REQUIRE_FFMPEG();
    const std::string dir = testdata::scratchDir("frame_reader_joined");
    for (const joinedvideo::Joined& j : joinedvideo::joinedVideos(dir)) {
        SCOPED_TRACE(j.name);
        const std::vector<cv::Mat> part = joinedvideo::openCvFrames(j.firstPart);
        CapturePtr capture = openCapture(j.path);
        ASSERT_TRUE(capture);
        FrameReader reader(std::move(capture), j.path);
        size_t k = 0;
        while (ImagePtr image = reader.next()) {
            ASSERT_LT(k, part.size()) << "a frame of the second part was handed out";
            ASSERT_EQ(asMat(image).size(), j.first);
            EXPECT_EQ(cv::norm(asMat(image), part[k], cv::NORM_INF), 0.0) << "frame " << k;
            ++k;
        }
        EXPECT_GT(k, 0u);
        EXPECT_EQ(reader.firstMismatchedFrame(), static_cast<long long>(k));
        EXPECT_EQ(reader.firstMissingFrame(), -1);
        EXPECT_EQ(reader.capturedFrameSize(), j.first);
        // At the join the capture's size is stale; before it the capture's
        // threads may already convert frames with the next part's size.
        EXPECT_EQ(reader.mismatchedFrameSize(), k == part.size() ? j.second : j.first);
    }
}

}  // namespace
