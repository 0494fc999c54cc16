#include "drovan.h"
#include "support/shared_data.h"

#include <gtest/gtest.h>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/videoio.hpp>

#include <fstream>
#include <string>
#include <vector>

namespace {

// A colour image whose every pixel differs from its neighbours, so that a
// shifted row, a swapped channel or a lost stride shows up.
cv::Mat patternImage(int rows, int cols) {
    cv::Mat m(rows, cols, CV_8UC3);
    for (int y = 0; y < rows; ++y) {
        for (int x = 0; x < cols; ++x) {
            m.at<cv::Vec3b>(y, x) = cv::Vec3b(static_cast<uchar>(x * 7 + y),
                                              static_cast<uchar>(y * 5 + 3),
                                              static_cast<uchar>((x + y) * 11));
        }
    }
    return m;
}

// Largest absolute difference between an IplImage and a cv::Mat of the same
// size and type.
double maxDifference(const IplImage* image, const cv::Mat& expected) {
    const cv::Mat actual = cv::cvarrToMat(image);
    return cv::norm(actual, expected, cv::NORM_INF);
}

void writeText(const std::string& path, const std::string& text) {
    std::ofstream(path) << text;
}

TEST(ImageLoading, PngRoundTripKeepsEveryPixel) {
    const std::string dir = testdata::scratchDir("imageio_png");
    // An odd width gives rows whose length is no multiple of four bytes, so
    // the IplImage row padding differs from the cv::Mat layout.
    const cv::Mat original = patternImage(13, 17);
    const std::string path = dir + "/pattern.png";
    IplImage header = cvIplImage(original);
    ASSERT_TRUE(dvSaveImage(path.c_str(), &header));

    IplImage* loaded = dvLoadImage(path.c_str(), 1);
    ASSERT_NE(loaded, nullptr);
    EXPECT_EQ(loaded->width, 17);
    EXPECT_EQ(loaded->height, 13);
    EXPECT_EQ(loaded->nChannels, 3);
    EXPECT_EQ(loaded->depth, IPL_DEPTH_8U);
    EXPECT_EQ(maxDifference(loaded, original), 0.0);
    cvReleaseImage(&loaded);
}

TEST(ImageLoading, JpegRoundTripStaysCloseAndGreyFlagGivesOneChannel) {
    const std::string dir = testdata::scratchDir("imageio_jpeg");
    cv::Mat smooth(32, 48, CV_8UC3, cv::Scalar(40, 120, 200));
    const std::string path = dir + "/flat.jpg";
    IplImage header = cvIplImage(smooth);
    ASSERT_TRUE(dvSaveImage(path.c_str(), &header));

    IplImage* colour = dvLoadImage(path.c_str(), 1);
    ASSERT_NE(colour, nullptr);
    EXPECT_EQ(colour->nChannels, 3);
    // JPEG is lossy, but a flat colour survives within a few levels.
    EXPECT_LE(maxDifference(colour, smooth), 3.0);
    // The decoded pixels agree with OpenCV's own decoding exactly.
    EXPECT_EQ(maxDifference(colour, cv::imread(path, cv::IMREAD_COLOR)), 0.0);
    cvReleaseImage(&colour);

    IplImage* grey = dvLoadImage(path.c_str(), 0);
    ASSERT_NE(grey, nullptr);
    EXPECT_EQ(grey->nChannels, 1);
    EXPECT_EQ(grey->width, 48);
    cvReleaseImage(&grey);
}

TEST(ImageLoading, PathsWithSpacesAndNonAsciiCharactersWork) {
    const std::string dir = testdata::scratchDir("imageio_names");
    const cv::Mat original = patternImage(5, 6);
    const std::string path = dir + "/stra\xc3\x9f" "e mit Leerzeichen.png";
    IplImage header = cvIplImage(original);
    ASSERT_TRUE(dvSaveImage(path.c_str(), &header));
    IplImage* loaded = dvLoadImage(path.c_str(), 1);
    ASSERT_NE(loaded, nullptr);
    EXPECT_EQ(maxDifference(loaded, original), 0.0);
    cvReleaseImage(&loaded);
}

TEST(ImageLoading, UnreadableFilesGiveNull) {
    const std::string dir = testdata::scratchDir("imageio_bad");
    writeText(dir + "/notes.png", "this is not an image\n");
    writeText(dir + "/empty.jpg", "");
    struct Case {
        const char* what;
        std::string path;
    };
    const std::vector<Case> cases = {
        {"missing file", dir + "/missing.png"},
        {"text file with an image extension", dir + "/notes.png"},
        {"empty file", dir + "/empty.jpg"},
        {"directory", dir},
    };
    for (const Case& c : cases) {
        // Callers report the failure in their own words: no decoder
        // diagnostics may reach standard error.
        testing::internal::CaptureStderr();
        EXPECT_EQ(dvLoadImage(c.path.c_str(), 1), nullptr) << c.what;
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "") << c.what;
    }
    EXPECT_EQ(dvLoadImage(nullptr, 1), nullptr);
}

TEST(ImageSaving, ReportsFailureInsteadOfThrowing) {
    const std::string dir = testdata::scratchDir("imageio_save");
    const cv::Mat original = patternImage(4, 4);
    IplImage header = cvIplImage(original);
    testing::internal::CaptureStderr();
    EXPECT_FALSE(dvSaveImage((dir + "/no_such_folder/a.png").c_str(), &header));
    EXPECT_FALSE(dvSaveImage((dir + "/unknown.format").c_str(), &header));
    EXPECT_FALSE(dvSaveImage((dir + "/no_extension").c_str(), &header));
    EXPECT_FALSE(dvSaveImage((dir + "/null.png").c_str(), nullptr));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

// Writes frames of distinct flat colours into an MJPG AVI file.
std::vector<cv::Scalar> writeTestVideo(const std::string& path, int frames, cv::Size size) {
    cv::VideoWriter writer(path, cv::VideoWriter::fourcc('M', 'J', 'P', 'G'), 10.0, size);
    EXPECT_TRUE(writer.isOpened());
    std::vector<cv::Scalar> colours;
    for (int i = 0; i < frames; ++i) {
        const cv::Scalar colour(20 + 40 * i, 200 - 30 * i, 100);
        writer.write(cv::Mat(size, CV_8UC3, colour));
        colours.push_back(colour);
    }
    return colours;
}

TEST(VideoCapture, ReadsEveryFrameToTheEndAndStopsThere) {
    const std::string dir = testdata::scratchDir("imageio_video");
    const std::string path = dir + "/clip.avi";
    const cv::Size size(64, 48);
    const std::vector<cv::Scalar> colours = writeTestVideo(path, 5, size);

    DvCapture* capture = dvCreateFileCapture(path.c_str());
    ASSERT_NE(capture, nullptr);
    for (size_t i = 0; i < colours.size(); ++i) {
        IplImage* frame = dvQueryFrame(capture);
        ASSERT_NE(frame, nullptr) << "frame " << i;
        EXPECT_EQ(frame->width, size.width);
        EXPECT_EQ(frame->height, size.height);
        EXPECT_EQ(frame->nChannels, 3);
        EXPECT_EQ(frame->depth, IPL_DEPTH_8U);
        // Each frame is the one written in its place, give or take the
        // compression of a flat colour.
        const cv::Mat expected(size, CV_8UC3, colours[i]);
        EXPECT_LE(maxDifference(frame, expected), 4.0) << "frame " << i;
    }
    EXPECT_EQ(dvQueryFrame(capture), nullptr);
    EXPECT_EQ(dvQueryFrame(capture), nullptr);
    dvReleaseCapture(&capture);
    EXPECT_EQ(capture, nullptr);
    dvReleaseCapture(&capture);
}

TEST(VideoCapture, FrameOwnsItsPixelsUntilTheNextQuery) {
    const std::string dir = testdata::scratchDir("imageio_video_frame");
    const std::string path = dir + "/clip.avi";
    const std::vector<cv::Scalar> colours = writeTestVideo(path, 2, cv::Size(32, 32));
    DvCapture* capture = dvCreateFileCapture(path.c_str());
    ASSERT_NE(capture, nullptr);
    IplImage* first = dvQueryFrame(capture);
    ASSERT_NE(first, nullptr);
    // Churn the heap with buffers of the frame's size: a frame whose header
    // pointed at a freed decoder buffer would now show their bytes (and
    // AddressSanitizer would flag the read).
    std::vector<cv::Mat> churn;
    for (int i = 0; i < 16; ++i) {
        churn.emplace_back(32, 32, CV_8UC3, cv::Scalar(255, 0, 255));
    }
    EXPECT_LE(maxDifference(first, cv::Mat(32, 32, CV_8UC3, colours[0])), 4.0);
    dvReleaseCapture(&capture);
}

TEST(VideoCapture, UnopenableFilesGiveNull) {
    const std::string dir = testdata::scratchDir("imageio_video_bad");
    writeText(dir + "/notes.avi", "this is not a video\n");
    writeText(dir + "/empty.mp4", "");
    for (const std::string& path :
         {dir + "/missing.avi", dir + "/notes.avi", dir + "/empty.mp4"}) {
        EXPECT_EQ(dvCreateFileCapture(path.c_str()), nullptr) << path;
    }
    EXPECT_EQ(dvCreateFileCapture(nullptr), nullptr);
    EXPECT_EQ(dvQueryFrame(nullptr), nullptr);
}

TEST(VideoCapture, SharedClipHasThirtyFramesOf640x480) {
    REQUIRE_SHARED_DATA();
    const std::string path = testdata::sharedPath("video/crossing.mp4");
    DvCapture* capture = dvCreateFileCapture(path.c_str());
    ASSERT_NE(capture, nullptr);
    int frames = 0;
    while (IplImage* frame = dvQueryFrame(capture)) {
        EXPECT_EQ(frame->width, 640);
        EXPECT_EQ(frame->height, 480);
        ++frames;
    }
    EXPECT_EQ(frames, 30);
    dvReleaseCapture(&capture);
}

}  // namespace
