/*
 * Builds per-frame image names and draws labelled detection boxes into a frame. The two ends found
 * by scoreScale fit the scale that drawDetectionBox passes to boxHue, though scoreScale gives the
 * low end first and the other two take the high end first. No state is kept between calls.
 */
#include "frame_output.h"

#include <opencv2/imgproc/imgproc_c.h>

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace {

const float kLowestStart = 50.0f;
const float kHighestStart = -50.0f;

}  // namespace

std::string frameName(const std::string& videoPath, int k) {
    char suffix[32];
    std::snprintf(suffix, sizeof(suffix), "_frix%03d.png", k);
    return videoPath + suffix;
}

int boxHue(float maxScore, float minScore, float score) {
    // With ends 2 and -1, slope is -100 and offset 200, so score 0.5 gives 150 degrees and hue 75.
    const float slope = -300.0f / (maxScore - minScore);
    const float offset = -(maxScore * slope);
    const double degrees = static_cast<double>(slope) * score + offset;
    // nearbyint rounds halves to even in the default rounding mode.
    return static_cast<int>(std::nearbyint(degrees)) / 2;
}

void scoreScale(const CvMat* detections, float thresholdUsed, float* minScore, float* maxScore) {
    float lowest = kLowestStart;
    float highest = kHighestStart;
    for (int i = 0; i < detections->rows; ++i) {
        const float score = static_cast<float>(cvGetReal2D(detections, i, 4));
        lowest = std::min(lowest, score);
        highest = std::max(highest, score);
    }
    // A lone detection makes both ends equal, which would divide by zero in boxHue.
    if (lowest == highest) {
        lowest = thresholdUsed;
    }
    *minScore = lowest;
    *maxScore = highest;
}

void drawDetectionBox(IplImage* image, int x1, int y1, int x2, int y2, std::string label, int number,
                      float maxScore, float minScore, float score) {
    const std::string text = label + " " + std::to_string(number);
    const CvScalar colour = cvScalar(boxHue(maxScore, minScore, score), 255, 255, 0);

    // The colour is an HSV triple, so both rectangles must be drawn before the conversion back;
    // the white text is BGR and follows it.
    cvCvtColor(image, image, CV_BGR2HSV);
    cvRectangle(image, cvPoint(x1, y1), cvPoint(x2, y2), colour, 2, 8, 0);

    CvFont font;
    cvInitFont(&font, CV_FONT_HERSHEY_DUPLEX, 0.4, 0.6, 0, 1, CV_AA);
    CvSize size;
    int baseline = 0;
    cvGetTextSize(text.c_str(), &font, &size, &baseline);

    int left = std::min(x1, x2) - 1;
    int right = std::min(x1, x2) + size.width + 1;
    int top = std::min(y1, y2);
    int bottom = std::min(y1, y2) - size.height - 3;
    // Corners may now be swapped: for x from 0 to 80 and text 30 wide, left is 81 and right 49,
    // hence the min below.
    if (left < 0) {
        left = std::max(x1, x2) + 1;
        right = std::max(x1, x2) - size.width - 1;
    }
    // Image y grows downwards, so the label sits above the box unless that leaves the image.
    if (bottom < 0) {
        top = std::max(y1, y2);
        bottom = std::max(y1, y2) + size.height + 3;
    }
    cvRectangle(image, cvPoint(left, top), cvPoint(right, bottom), colour, -1, 8, 0);
    cvCvtColor(image, image, CV_HSV2BGR);
    cvPutText(image, text.c_str(), cvPoint(std::min(left, right) + 1, std::max(top, bottom) - 2), &font,
              cvScalar(255, 255, 255, 255));
}
