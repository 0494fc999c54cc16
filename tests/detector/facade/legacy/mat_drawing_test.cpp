// drovan::drawDetections on cv::Mat: the same pixels as the facade's drawing
// and as OpenCV's plain-function drawing with the console programs' font,
// without touching the process-wide random generator.
#include "drovan.h"
#include "drovan/detector.hpp"

#include <gtest/gtest.h>
#include <opencv2/core.hpp>
#include <opencv2/imgproc/imgproc_c.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

namespace {

using drovan::Detection;

// The drawing as the plain-function interface does it: cvRectangle, the
// Hershey duplex font at horizontal scale 0.4 and vertical scale 0.6,
// cvGetTextSize and cvPutText, colours from rand() after srand(123456).
// It is the expectation both drawing functions are held to.
void referenceDrawing(IplImage* image, const std::vector<Detection>& detections) {
    CvFont font;
    cvInitFont(&font, CV_FONT_HERSHEY_DUPLEX, 0.4, 0.6, 0, 1, CV_AA);
    // Restarting the sequence on each call gives the n-th detection the same colour in every
    // image, whatever was drawn before.
    srand(123456);
    for (const Detection& d : detections) {
        const CvPoint p1 = cvPoint(static_cast<int>(d.x1), static_cast<int>(d.y1));
        const CvPoint p2 = cvPoint(static_cast<int>(d.x2), static_cast<int>(d.y2));
        // Three statements fix the order blue, green, red; as arguments of one call the order
        // would be unspecified. They run before the minus infinity check, so a box without a label
        // still uses up its three numbers and later boxes keep their colours.
        const int b = rand() % 256;
        const int g = rand() % 256;
        const int r = rand() % 256;
        const CvScalar colour = cvScalar(b, g, r, 0);
        cvRectangle(image, p1, p2, colour, 2, 8, 0);
        if (d.score == -INFINITY) {
            continue;
        }
        char label[64];
        if (d.component >= 1) {
            std::snprintf(label, sizeof(label), "%.3f [%d]", d.score, d.component);
        } else {
            std::snprintf(label, sizeof(label), "%.3f", d.score);
        }
        CvSize text;
        int baseline = 0;
        cvGetTextSize(label, &font, &text, &baseline);
        // The label normally sits above the box, one pixel out to the left. For corners (40, 60)
        // and (90, 120), left is 39, top is 60 and bottom is 60 - height - 3, so bottom is the
        // smaller y here.
        int left = std::min(p1.x, p2.x) - 1;
        int right = left + text.width + 2;
        int top = std::min(p1.y, p2.y);
        int bottom = top - text.height - 3;
        // With the box at x = 0, left would be -1. The label then starts from the other side, at
        // 91 for a right edge of 90, and runs leftwards, which makes right smaller than left.
        if (left < 0) {
            left = std::max(p1.x, p2.x) + 1;
            right = left - text.width - 2;
        }
        // A box starting at y = 3 gives bottom = -height, so the label moves under the box's lower
        // edge and bottom becomes the larger y.
        if (bottom < 0) {
            top = std::max(p1.y, p2.y);
            bottom = top + text.height + 3;
        }
        // Thickness -1 fills the rectangle, so it must come before the text or it would cover it.
        cvRectangle(image, cvPoint(left, top), cvPoint(right, bottom), colour, -1, 8, 0);
        // Either pair may be reversed by now, hence min and max. The text origin is its lower left
        // corner, so the larger y counts: the box at (40, 60) gets its text at (40, 58).
        cvPutText(image, label, cvPoint(std::min(left, right) + 1, std::max(top, bottom) - 2), &font,
                  cvScalar(255, 255, 255, 255));
    }
}

// The caller releases the matrix. An empty list gives zero rows, and the component is stored as a
// float like the other columns.
CvMat* detectionMatrix(const std::vector<Detection>& detections) {
    CvMat* m = cvCreateMat(static_cast<int>(detections.size()), 6, CV_32FC1);
    for (size_t i = 0; i < detections.size(); ++i) {
        const Detection& d = detections[i];
        const float values[6] = {d.x1, d.y1, d.x2, d.y2, d.score, static_cast<float>(d.component)};
        for (int c = 0; c < 6; ++c) {
            CV_MAT_ELEM(*m, float, static_cast<int>(i), c) = values[c];
        }
    }
    return m;
}

cv::Mat facadeDrawing(const cv::Mat& clean, const std::vector<Detection>& detections) {
    cv::Mat drawn = clean.clone();
    // The header shares the pixels of the clone, so the facade draws into the returned image and
    // the clean one stays untouched.
    IplImage header = cvIplImage(drawn);
    CvMat* matrix = detectionMatrix(detections);
    Drovan().drawDetections(&header, matrix);
    cvReleaseMat(&matrix);
    return drawn;
}

cv::Mat expectedDrawing(const cv::Mat& clean, const std::vector<Detection>& detections) {
    cv::Mat drawn = clean.clone();
    IplImage header = cvIplImage(drawn);
    referenceDrawing(&header, detections);
    return drawn;
}

cv::Mat matDrawing(const cv::Mat& clean, const std::vector<Detection>& detections) {
    cv::Mat drawn = clean.clone();
    drovan::drawDetections(drawn, detections);
    return drawn;
}

// A textured background, so that a label or box in the wrong place or
// colour cannot hide in a uniform area.
cv::Mat backgroundImage(int type) {
    cv::Mat image(160, 220, type);
    // The upper bound is exclusive, so bytes cover 0 to 255. The values come from OpenCV's own
    // generator, not from rand().
    cv::randu(image, cv::Scalar::all(0), cv::Scalar::all(256));
    return image;
}

// This is the sum of absolute channel differences, not a count of pixels; it is zero only for
// identical images.
double differingPixels(const cv::Mat& a, const cv::Mat& b) { return cv::norm(a, b, cv::NORM_L1); }

// Many boxes, so that the colours run deep into the generator's sequence.
std::vector<Detection> manyBoxes() {
    std::vector<Detection> boxes;
    for (int i = 0; i < 60; ++i) {
        // The steps scatter the boxes and let some cross the border: i = 14 gives y = 142 and a
        // lower edge of 162 in a 160-row image. Components cycle through -1, 0, 1 and 2, so labels
        // with and without brackets alternate.
        const float x = static_cast<float>((i * 37) % 200);
        const float y = static_cast<float>((i * 53) % 150);
        boxes.push_back({x, y, x + 15.0f + static_cast<float>(i % 7), y + 20.0f, -2.0f + 0.1f * static_cast<float>(i),
                         i % 4 - 1});
    }
    return boxes;
}

struct DetectionSet {
    const char* name;
    std::vector<Detection> detections;
};

// Coordinates are chosen for the 220 by 160 background. The minus infinity set has a second,
// labelled box to show that the first one still consumed its colour.
std::vector<DetectionSet> detectionSets() {
    return {
        {"none", {}},
        {"label above, with component", {{40, 60, 90, 120, 0.5f, 3}}},
        {"component 0 and negative drop the bracket", {{40, 60, 90, 120, 0.5f, 0}, {100, 50, 150, 100, -1.25f, -2}}},
        {"top edge puts the label below", {{40, 3, 90, 50, 0.125f, 1}}},
        {"left edge right-aligns the label", {{0, 60, 90, 120, -0.75f, 2}}},
        {"top-left corner", {{0, 0, 60, 40, 1.0f, 1}}},
        {"minus infinity draws only the box", {{40, 60, 90, 120, -INFINITY, 1}, {10, 10, 50, 50, 0.25f, 1}}},
        {"corners in reverse order", {{150, 120, 60, 40, 0.5f, 2}}},
        {"fractional and negative corners truncate toward zero", {{-0.75f, 10.9f, 50.5f, 60.2f, 0.3f, 1}}},
        {"box reaching beyond the image", {{-30, -20, 260, 200, 2.5f, 1}, {190, 140, 300, 240, 0.0f, 1}}},
        {"many boxes", manyBoxes()},
    };
}

TEST(MatDrawing, DrawsTheFacadesPixelsOnEverySet) {
    const cv::Mat clean = backgroundImage(CV_8UC3);
    for (const DetectionSet& set : detectionSets()) {
        const cv::Mat expected = expectedDrawing(clean, set.detections);
        EXPECT_EQ(differingPixels(matDrawing(clean, set.detections), expected), 0.0) << set.name;
        EXPECT_EQ(differingPixels(facadeDrawing(clean, set.detections), expected), 0.0) << set.name;
        // Without this check, a set that draws nothing would let the comparisons pass while
        // proving little.
        if (!set.detections.empty()) {
            EXPECT_GT(differingPixels(expected, clean), 0.0) << set.name << ": the set draws nothing";
        }
    }
}

TEST(MatDrawing, DrawsOneAndFourChannelImagesAsThePlainFunctionsDo) {
    for (const int type : {CV_8UC1, CV_8UC4}) {
        const cv::Mat clean = backgroundImage(type);
        for (const DetectionSet& set : detectionSets()) {
            EXPECT_EQ(differingPixels(matDrawing(clean, set.detections), expectedDrawing(clean, set.detections)), 0.0)
                << set.name << ", " << cv::typeToString(type);
        }
    }
}

TEST(MatDrawing, LeavesTheProcessRandomSequenceAlone) {
    srand(2024);
    const int first = rand();
    const int second = rand();
    srand(2024);
    // Filling the background does not advance rand(), so only the drawing could disturb the
    // sequence.
    cv::Mat image = backgroundImage(CV_8UC3);
    drovan::drawDetections(image, manyBoxes());
    EXPECT_EQ(rand(), first);
    EXPECT_EQ(rand(), second);
}

TEST(MatDrawing, ThreadsDrawingAtOnceGetTheSameColours) {
    const cv::Mat clean = backgroundImage(CV_8UC3);
    const std::vector<Detection> boxes = manyBoxes();
    // The reference uses the process-wide rand(), so it is computed before any thread starts.
    const cv::Mat expected = expectedDrawing(clean, boxes);
    // The vector has its full size from the start because each thread keeps a reference to its own
    // element.
    std::vector<cv::Mat> drawn(8);
    std::vector<std::thread> threads;
    for (cv::Mat& image : drawn) {
        threads.emplace_back([&clean, &boxes, &image]() {
            for (int round = 0; round < 20; ++round) {
                image = matDrawing(clean, boxes);
            }
        });
    }
    for (std::thread& t : threads) {
        t.join();
    }
    for (const cv::Mat& image : drawn) {
        EXPECT_EQ(differingPixels(image, expected), 0.0);
    }
}

TEST(MatDrawing, RefusesImagesItCannotDrawOn) {
    const std::vector<Detection> one = {{10, 10, 50, 50, 0.5f, 1}};
    const std::vector<std::pair<const char*, cv::Mat>> refused = {
        {"empty", cv::Mat()},
        {"16-bit", cv::Mat(40, 40, CV_16UC3, cv::Scalar::all(0))},
        {"float", cv::Mat(40, 40, CV_32FC3, cv::Scalar::all(0))},
    };
    for (const auto& [name, image] : refused) {
        cv::Mat target = image.clone();
        EXPECT_THROW(drovan::drawDetections(target, one), drovan::Error) << name;
    }
}

}  // namespace
