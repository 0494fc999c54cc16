// Drawing detections onto cv::Mat images for the C++ interface.
#include "facade/drawing.h"

#include "drovan/detector.hpp"

#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

namespace drovan {

namespace drawing {

namespace {

const int kLabelFont = cv::FONT_HERSHEY_DUPLEX;
// The console programs' font has a horizontal scale of 0.4 and a vertical one
// of 0.6; OpenCV draws Hershey text with their mean.
const double kLabelScale = 0.5;
const int kLabelThickness = 1;
const cv::Scalar kLabelTextColour(255, 255, 255, 255);

void formatLabel(char (&label)[64], float score, int component) {
    if (component >= 1) {
        std::snprintf(label, sizeof(label), "%.3f [%d]", score, component);
    } else {
        std::snprintf(label, sizeof(label), "%.3f", score);
    }
}

}  // namespace

void drawLabelledBox(cv::Mat& image, cv::Point p1, cv::Point p2, const cv::Scalar& colour, float score,
                     int component, bool bottomLeftOrigin) {
    cv::rectangle(image, p1, p2, colour, 2, cv::LINE_8, 0);
    if (score == -INFINITY) {
        return;
    }
    char label[64];
    formatLabel(label, score, component);
    int baseline = 0;
    const cv::Size text = cv::getTextSize(label, kLabelFont, kLabelScale, kLabelThickness, &baseline);

    int left = std::min(p1.x, p2.x) - 1;
    int right = left + text.width + 2;
    int top = std::min(p1.y, p2.y);
    int bottom = top - text.height - 3;
    if (left < 0) {
        left = std::max(p1.x, p2.x) + 1;
        right = left - text.width - 2;
    }
    if (bottom < 0) {
        top = std::max(p1.y, p2.y);
        bottom = top + text.height + 3;
    }
    cv::rectangle(image, cv::Point(left, top), cv::Point(right, bottom), colour, cv::FILLED, cv::LINE_8, 0);
    cv::putText(image, label, cv::Point(std::min(left, right) + 1, std::max(top, bottom) - 2), kLabelFont,
                kLabelScale, kLabelTextColour, kLabelThickness, cv::LINE_AA, bottomLeftOrigin);
}

}  // namespace drawing

namespace {

// The values rand() gives after srand(seed), from a generator state of its
// own. glibc's rand() is random() on a 128-byte state; initstate_r on a state
// of that size and random_r produce the same sequence while leaving the
// process-wide generator alone, so drawing is safe from threads and does not
// disturb a caller's own rand() sequence.
class RandSequence {
public:
    explicit RandSequence(unsigned seed) { initstate_r(seed, state_, sizeof(state_), &data_); }
    // The generator keeps pointers into state_.
    RandSequence(const RandSequence&) = delete;
    RandSequence& operator=(const RandSequence&) = delete;

    int operator()() {
        int32_t value = 0;
        random_r(&data_, &value);
        return value;
    }

private:
    char state_[128] = {};
    random_data data_ = {};
};

bool isDrawableMat(const cv::Mat& image) {
    return !image.empty() && image.dims == 2 && image.depth() == CV_8U && image.channels() <= 4;
}

// Corners are truncated toward zero, as the facade reads them.
cv::Point cornerPoint(float x, float y) { return cv::Point(static_cast<int>(x), static_cast<int>(y)); }

}  // namespace

void drawDetections(cv::Mat& image, const std::vector<Detection>& detections) {
    if (!isDrawableMat(image)) {
        throw Error("detections are drawn on 8-bit images of one to four channels");
    }
    RandSequence next(drawing::kColourSeed);
    for (const Detection& d : detections) {
        const cv::Scalar colour = drawing::nextBoxColour(next);
        drawing::drawLabelledBox(image, cornerPoint(d.x1, d.y1), cornerPoint(d.x2, d.y2), colour, d.score,
                                 d.component);
    }
}

}  // namespace drovan
