#include "frame_output.h"
#include "live_source.h"

#include <gtest/gtest.h>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>
#include <opencv2/imgproc/imgproc_c.h>

#include <climits>
#include <string>
#include <vector>

namespace {

TEST(FrameName, VideoPathAndAtLeastThreeDigits) {
    const struct {
        const char* video;
        int k;
        const char* name;
    } cases[] = {
        {"clip.avi", 0, "clip.avi_frix000.png"},
        {"clip.avi", 7, "clip.avi_frix007.png"},
        {"clip.avi", 999, "clip.avi_frix999.png"},
        {"clip.avi", 1000, "clip.avi_frix1000.png"},
        {"/v/my clip.mp4", 12345, "/v/my clip.mp4_frix12345.png"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(frameName(c.video, c.k), c.name);
    }
}

// A live source's frames are saved in the current folder under a name that
// holds no folder, no scheme separator and no password of the source.
TEST(FrameName, ALiveSourceIsNamedAsAFileOfTheCurrentFolder) {
    const std::string longPath(300, 'a');
    const struct {
        std::string source;
        std::string path;
    } cases[] = {
        {"udp://127.0.0.1:5000", "./udp_127.0.0.1_5000"},
        {"udp://@:5000", "./udp_5000"},
        {"tcp://127.0.0.1:5000?listen=0", "./tcp_127.0.0.1_5000_listen_0"},
        {"rtsp://viewer:secret@cam.local/live?hd=1", "./rtsp_cam.local_live_hd_1"},
        {"http://us@r:p@ss@cam:8080/x.mjpg", "./http_cam_8080_x.mjpg"},
        // An "@" after the host is part of the path, not a password.
        {"http://cam/path@v2/feed", "./http_cam_path_v2_feed"},
        {"https://cam/a%20b//c/", "./https_cam_a_20b_c"},
        {"rtsp://cam/caf\xc3\xa9", "./rtsp_cam_caf"},
        {"/dev/video0", "./dev_video0"},
        {"/dev/v4l/by-id/usb-Cam_Name-video-index0", "./dev_v4l_by-id_usb-Cam_Name-video-index0"},
        {"http://cam/" + longPath, "./http_cam_" + std::string(spotclip::kLiveNameBytes - 9, 'a')},
        // A cut that ends in a replaced byte drops it.
        {"http://cam/" + std::string(spotclip::kLiveNameBytes - 10, 'a') + "/b", "./http_cam_" +
                                                                                    std::string(spotclip::kLiveNameBytes - 10, 'a')},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(spotclip::liveFramesPath(c.source), c.path) << c.source;
    }
    // The longest name a saved image of a live source can get.
    const std::string longest = frameName(spotclip::liveFramesPath("http://cam/" + longPath), INT_MAX);
    const std::string cut = longest.substr(2, longest.size() - 6) + "_cut" + std::to_string(INT_MAX) + ".png";
    EXPECT_LE(cut.size(), 255u);
    EXPECT_EQ(frameName(spotclip::liveFramesPath("udp://127.0.0.1:5000"), 7), "./udp_127.0.0.1_5000_frix007.png");
}

TEST(BoxHue, RedForTheBestMagentaForTheWorstRoundedThenHalved) {
    const struct {
        float maxScore, minScore, score;
        int hue;
    } cases[] = {
        {1.0f, -1.0f, 1.0f, 0},      // best: red
        {1.0f, -1.0f, -1.0f, 150},   // worst: 300 degrees, magenta
        {1.0f, -1.0f, 0.0f, 75},     // half way: 150 degrees
        // On the scale 0 .. -300 the hue in degrees is minus the score: it is
        // rounded to the nearest degree before halving, not truncated.
        {0.0f, -300.0f, -1.6f, 1},   // 1.6 -> 2 -> 1
        {0.0f, -300.0f, -0.4f, 0},   // 0.4 -> 0
        {0.0f, -300.0f, -3.0f, 1},   // halving truncates: 3 -> 1
        {0.0f, -300.0f, -299.6f, 150},
        {0.0f, -300.0f, -298.4f, 149},
        {-1.2f, -1.46495f, -1.2f, 0},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(boxHue(c.maxScore, c.minScore, c.score), c.hue)
            << c.maxScore << " " << c.minScore << " " << c.score;
    }
}

CvMat* scores(const std::vector<float>& values) {
    CvMat* m = cvCreateMat(static_cast<int>(values.size()), 6, CV_32FC1);
    cvZero(m);
    for (size_t i = 0; i < values.size(); ++i) {
        CV_MAT_ELEM(*m, float, static_cast<int>(i), 4) = values[i];
    }
    return m;
}

TEST(ScoreScale, StartsAtPlusMinusFiftyAndFallsBackToTheThreshold) {
    const float thr = -1.46495f;
    const struct {
        std::vector<float> scores;
        float minScore, maxScore;
    } cases[] = {
        {{1.0f, -0.5f, 0.25f}, -0.5f, 1.0f},
        {{60.0f, 70.0f}, 50.0f, 70.0f},        // all above 50: low end stays 50
        {{-60.0f, -70.0f}, -70.0f, -50.0f},    // all below -50: high end stays -50
        {{60.0f}, 50.0f, 60.0f},
        {{0.3f}, thr, 0.3f},                   // one score: the threshold is the low end
        {{0.3f, 0.3f}, thr, 0.3f},
        {{50.0f}, thr, 50.0f},
    };
    for (const auto& c : cases) {
        CvMat* m = scores(c.scores);
        float lo = 0;
        float hi = 0;
        scoreScale(m, thr, &lo, &hi);
        EXPECT_EQ(lo, c.minScore) << c.scores.size() << " scores from " << c.scores[0];
        EXPECT_EQ(hi, c.maxScore) << c.scores.size() << " scores from " << c.scores[0];
        cvReleaseMat(&m);
    }
}

// The label geometry the drawing must follow, measured in the label font.
CvSize labelSize(const std::string& text) {
    CvFont font;
    cvInitFont(&font, CV_FONT_HERSHEY_DUPLEX, 0.4, 0.6, 0, 1, CV_AA);
    CvSize size;
    int baseline = 0;
    cvGetTextSize(text.c_str(), &font, &size, &baseline);
    return size;
}

const cv::Vec3b kBackground(40, 90, 160);

cv::Mat canvas() { return cv::Mat(200, 240, CV_8UC3, cv::Scalar(kBackground[0], kBackground[1], kBackground[2])); }

// OpenCV's vectorised and scalar HSV conversions can differ by one level, so
// the colour is converted in an image as wide as the canvas.
cv::Vec3b bgrOfHue(int hue) {
    cv::Mat hsv(2, 240, CV_8UC3, cv::Scalar(hue, 255, 255));
    cv::Mat bgr;
    cv::cvtColor(hsv, bgr, cv::COLOR_HSV2BGR);
    return bgr.at<cv::Vec3b>(0, 0);
}

// Pixels of area for which matches is true.
template <typename Match>
int countPixels(const cv::Mat& image, cv::Rect area, Match matches) {
    area &= cv::Rect(0, 0, image.cols, image.rows);
    int n = 0;
    for (int y = area.y; y < area.y + area.height; ++y) {
        for (int x = area.x; x < area.x + area.width; ++x) {
            n += matches(image.at<cv::Vec3b>(y, x));
        }
    }
    return n;
}

int countPixels(const cv::Mat& image, cv::Rect area, cv::Vec3b colour) {
    return countPixels(image, area, [colour](const cv::Vec3b& p) { return p == colour; });
}

// Text pixels: white, or nearly so where anti-aliasing blends the glyph
// edges into the background.
int countText(const cv::Mat& image, cv::Rect area) {
    return countPixels(image, area, [](const cv::Vec3b& p) { return p[0] > 200 && p[1] > 200 && p[2] > 200; });
}

TEST(DrawDetectionBox, OutlineAndLabelInTheScoreColourOverARoundTrippedImage) {
    cv::Mat image = canvas();
    IplImage header = cvIplImage(image);
    drawDetectionBox(&header, 60, 80, 150, 170, "person", 1, 1.0f, -1.0f, 1.0f);

    const cv::Vec3b red = bgrOfHue(0);
    EXPECT_EQ(red, cv::Vec3b(0, 0, 255));
    EXPECT_EQ(image.at<cv::Vec3b>(125, 60), red);   // left edge
    EXPECT_EQ(image.at<cv::Vec3b>(170, 100), red);  // bottom edge

    // Away from the box every pixel went through BGR -> HSV -> BGR once.
    cv::Mat original = canvas();
    cv::Mat hsv;
    cv::Mat back;
    cv::cvtColor(original, hsv, cv::COLOR_BGR2HSV);
    cv::cvtColor(hsv, back, cv::COLOR_HSV2BGR);
    EXPECT_EQ(image.at<cv::Vec3b>(10, 220), back.at<cv::Vec3b>(10, 220));
    EXPECT_EQ(image.at<cv::Vec3b>(120, 100), back.at<cv::Vec3b>(120, 100));

    // The label sits above the box's left end: left = x1 - 1,
    // right = x1 + w + 1, from y1 - h - 3 up to y1.
    const CvSize text = labelSize("person 1");
    const cv::Rect label(59, 80 - text.height - 3, text.width + 3, text.height + 4);
    // The descender of the "p" reaches a little below the label's bottom.
    const cv::Rect withDescenders(label.x, label.y, label.width, label.height + 4);
    EXPECT_GT(countText(image, label), 0);
    EXPECT_GT(countPixels(image, label, red), 0);
    EXPECT_EQ(countText(image, cv::Rect(0, 0, 240, 200)), countText(image, withDescenders));
}

TEST(DrawDetectionBox, WorstScoreIsMagenta) {
    cv::Mat image = canvas();
    IplImage header = cvIplImage(image);
    drawDetectionBox(&header, 60, 80, 150, 170, "person", 2, 1.0f, -1.0f, -1.0f);
    EXPECT_EQ(image.at<cv::Vec3b>(125, 150), bgrOfHue(150));
    const cv::Vec3b magenta = bgrOfHue(150);
    EXPECT_GE(magenta[0], 250);
    EXPECT_EQ(magenta[1], 0);
    EXPECT_EQ(magenta[2], 255);
}

TEST(DrawDetectionBox, LabelMovesToTheRightEndAndBelowNearTheEdges) {
    const std::string text = "car 3";
    const CvSize size = labelSize(text);
    const struct {
        const char* what;
        int x1, y1, x2, y2;
        cv::Rect label;
    } cases[] = {
        // x1 - 1 < 0: the label hangs left from the right end, x2 + 1.
        {"left edge", 0, 100, 120, 180, cv::Rect(120 - size.width - 1, 100 - size.height - 3, size.width + 3, size.height + 4)},
        // y1 - h - 3 < 0: the label goes below the box, from y2 down.
        {"top edge", 50, 5, 150, 90, cv::Rect(49, 90, size.width + 3, size.height + 4)},
        // Corners given in the other order give the same placement.
        {"corners reversed", 150, 90, 50, 5, cv::Rect(49, 90, size.width + 3, size.height + 4)},
    };
    for (const auto& c : cases) {
        cv::Mat image = canvas();
        IplImage header = cvIplImage(image);
        drawDetectionBox(&header, c.x1, c.y1, c.x2, c.y2, "car", 3, 2.0f, 1.0f, 2.0f);
        const int text = countText(image, cv::Rect(0, 0, 240, 200));
        EXPECT_GT(text, 0) << c.what;
        EXPECT_EQ(countText(image, c.label), text) << c.what;
        EXPECT_GT(countPixels(image, c.label, bgrOfHue(0)), 0) << c.what;
    }
}

TEST(DrawDetectionBox, EveryBoxRoundTripsTheWholeImageOnceMore) {
    // A colour that drifts a little further with every round trip.
    const cv::Scalar drifting(42, 33, 65);
    cv::Mat twice(80, 80, CV_8UC3, drifting);
    IplImage header = cvIplImage(twice);
    drawDetectionBox(&header, 10, 10, 20, 20, "a", 1, 1.0f, 0.0f, 1.0f);
    drawDetectionBox(&header, 10, 10, 20, 20, "a", 1, 1.0f, 0.0f, 1.0f);

    cv::Mat expected(80, 80, CV_8UC3, drifting);
    std::vector<cv::Vec3b> afterTrips;
    for (int i = 0; i < 2; ++i) {
        cv::Mat hsv;
        cv::cvtColor(expected, hsv, cv::COLOR_BGR2HSV);
        cv::cvtColor(hsv, expected, cv::COLOR_HSV2BGR);
        afterTrips.push_back(expected.at<cv::Vec3b>(75, 75));
    }
    ASSERT_NE(afterTrips[0], afterTrips[1]);
    EXPECT_EQ(twice.at<cv::Vec3b>(75, 75), afterTrips[1]);
}

}  // namespace
