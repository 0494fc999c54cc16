// Boxes of detections as OpenCV rectangles, and clipped to an image: the
// rectangle paints exactly the pixels whose centres lie inside the box, and
// clipping keeps those that lie inside the image.
#include "drovan/detector.hpp"

#include <gtest/gtest.h>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include <cmath>
#include <cstring>
#include <limits>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace {

using drovan::Detection;

// A case of the tables below, which prints as what it describes.
struct Described {
    // Points at a string literal and owns nothing, so cases can be copied freely.
    const char* what;
};

// GoogleTest prints a parameter through this operator when a test fails. It takes the base, so one
// overload serves both kinds of case.
std::ostream& operator<<(std::ostream& out, const Described& c) { return out << c.what; }

// box counts pixels from 1 and includes both corners; rect counts from 0 and its end is exclusive.
struct RectCase : Described {
    Detection box;
    cv::Rect rect;
};

// The score and component are fixed and not zero, so that a clip which dropped or reset them would
// show.
Detection box(float x1, float y1, float x2, float y2) { return Detection{x1, y1, x2, y2, 0.25f, 2}; }

const std::vector<RectCase> kRectCases = {
    {{"whole pixels"}, box(1, 1, 10, 20), cv::Rect(0, 0, 10, 20)},
    {{"fractional corners"}, box(5.3f, 7.6f, 20.2f, 30.7f), cv::Rect(4, 7, 16, 24)},
    {{"edges on pixel centres round halves to even"}, box(1.5f, 2.5f, 10.5f, 11.5f), cv::Rect(0, 2, 10, 10)},
    {{"beyond the top-left corner"}, box(-20.4f, -5.6f, 30, 40), cv::Rect(-21, -7, 51, 47)},
    {{"beyond the bottom-right corner"}, box(50.2f, 60, 130.8f, 95.1f), cv::Rect(49, 59, 82, 36)},
    {{"wholly outside"}, box(-40, 100, -10, 120), cv::Rect(-41, 99, 31, 21)},
    {{"one pixel"}, box(3, 3, 3, 3), cv::Rect(2, 2, 1, 1)},
    {{"sub-pixel box around a centre"}, box(4.7f, 4.7f, 4.9f, 4.9f), cv::Rect(4, 4, 1, 1)},
    {{"sub-pixel box between two centres"}, box(4.6f, 9.6f, 4.4f, 9.4f), cv::Rect(4, 9, 0, 0)},
    {{"no pixel: x2 = x1 - 1"}, box(5, 5, 4, 4), cv::Rect(4, 4, 0, 0)},
    {{"inverted corners"}, box(10, 12, 2, 3), cv::Rect(9, 11, 0, 0)},
};

// Whether the centre of 0-based pixel (column, row) lies inside the box,
// whose edges are x1 - 1 and x2 in 0-based pixel units; empty when it lies
// on an edge, which halves-to-even gives to one side or the other.
std::optional<bool> centreInside(const Detection& d, int column, int row) {
    // For x1 = 5.3 and x2 = 20.2 the edges are 4.3 and 20.2, so columns 4 (centre 4.5) to 19
    // (centre 19.5) lie inside: 16 columns, as in the table.
    const double x = column + 0.5;
    const double y = row + 0.5;
    if (x == d.x1 - 1.0 || x == d.x2 || y == d.y1 - 1.0 || y == d.y2) {
        return std::nullopt;
    }
    // Both comparisons have to hold, so an inverted box has no pixel inside.
    return d.x1 - 1.0 < x && x < d.x2 && d.y1 - 1.0 < y && y < d.y2;
}

// The pixels of an 80 x 80 image that cv::rectangle fills for rect.
cv::Mat painted(const cv::Rect& rect) {
    // OpenCV cuts off what lies outside the mask and paints nothing for an empty rect, so any rect
    // of the table can be passed.
    cv::Mat mask(80, 80, CV_8UC1, cv::Scalar(0));
    cv::rectangle(mask, rect, cv::Scalar(255), cv::FILLED);
    return mask;
}

class RectOfBox : public testing::TestWithParam<RectCase> {};

TEST_P(RectOfBox, IsZeroBasedWithAnExclusiveEndAndLeavesTheDetectionAsItIs) {
    const RectCase& c = GetParam();
    const Detection before = c.box;
    EXPECT_EQ(drovan::toRect(c.box), c.rect);
    // Comparing bytes catches even a change from 0 to -0, which == would miss.
    EXPECT_EQ(std::memcmp(&before, &c.box, sizeof before), 0);
}

TEST_P(RectOfBox, PaintedWithCvRectangleCoversThePixelsWhoseCentresLieInTheBox) {
    const RectCase& c = GetParam();
    const cv::Mat mask = painted(drovan::toRect(c.box));
    int wrong = 0;
    for (int row = 0; row < mask.rows; ++row) {
        for (int column = 0; column < mask.cols; ++column) {
            const std::optional<bool> inside = centreInside(c.box, column, row);
            // A pixel on an edge has no answer and is not counted. Summing the mismatches gives
            // one failure per case instead of one per pixel.
            wrong += inside && (mask.at<unsigned char>(row, column) != 0) != *inside;
        }
    }
    EXPECT_EQ(wrong, 0);
}

TEST_P(RectOfBox, ClippedToAnImageKeepsThePixelsOfTheRectInsideIt) {
    const RectCase& c = GetParam();
    // The sizes are the mask's own, one that cuts through many boxes, a single pixel and an image
    // without pixels.
    for (const cv::Size size : {cv::Size(80, 80), cv::Size(12, 7), cv::Size(1, 1), cv::Size(0, 0)}) {
        const Detection clipped = drovan::clip(c.box, size);
        // Clipping first and rounding afterwards has to agree with rounding first and intersecting
        // afterwards. OpenCV returns an empty intersection as a rect at the origin, while an empty
        // clipped box may lie elsewhere, so the rects are compared only when there is something to
        // paint.
        const cv::Rect inside = drovan::toRect(c.box) & cv::Rect(cv::Point(), size);
        const cv::Rect rect = drovan::toRect(clipped);
        EXPECT_EQ(cv::countNonZero(painted(rect) != painted(inside)), 0) << size;
        EXPECT_TRUE(rect.empty() || rect == inside) << size << " " << rect << " " << inside;
        EXPECT_EQ(clipped.score, c.box.score);
        EXPECT_EQ(clipped.component, c.box.component);
    }
}

INSTANTIATE_TEST_SUITE_P(Boxes, RectOfBox, testing::ValuesIn(kRectCases));

struct ClipCase : Described {
    Detection box;
    cv::Size size;
    Detection clipped;
};

class ClipBox : public testing::TestWithParam<ClipCase> {};

TEST_P(ClipBox, MovesEachEdgeIntoTheImage) {
    const ClipCase& c = GetParam();
    const Detection clipped = drovan::clip(c.box, c.size);
    // Exact equality is meant: an edge already inside the image has to come back unchanged,
    // without rounding.
    EXPECT_EQ(clipped.x1, c.clipped.x1);
    EXPECT_EQ(clipped.y1, c.clipped.y1);
    EXPECT_EQ(clipped.x2, c.clipped.x2);
    EXPECT_EQ(clipped.y2, c.clipped.y2);
}

// In these cases x1 is held to 1 up to width + 1 and x2 to 0 up to width. A box from 50 to 60 on a
// width of 40 becomes 41 to 40, which is empty because x2 = x1 - 1.
const ClipCase kClipCases[] = {
    {{"inside: kept exactly"}, box(2.3f, 4.7f, 39.9f, 20.1f), {40, 30}, box(2.3f, 4.7f, 39.9f, 20.1f)},
    {{"the whole image"}, box(1, 1, 40, 30), {40, 30}, box(1, 1, 40, 30)},
    {{"over every border"}, box(-7.5f, -0.2f, 41.2f, 300), {40, 30}, box(1, 1, 40, 30)},
    {{"right of the image"}, box(50, 5, 60, 9), {40, 30}, box(41, 5, 40, 9)},
    {{"above the image"}, box(3, -20, 9, -2), {40, 30}, box(3, 1, 9, 0)},
    {{"an empty image"}, box(3, 4, 9, 12), {0, 0}, box(1, 1, 0, 0)},
};

INSTANTIATE_TEST_SUITE_P(Boxes, ClipBox, testing::ValuesIn(kClipCases));

// 2e9 is below the largest int, 2147483647, but beyond 2^30, and is refused as well. The accepted
// box runs from -1000000001 to 1000000000, a width of 2000000001 that still fits. Its left edge
// needs more than float precision, as floats near 1e9 are 64 apart.
TEST(RectOfBoxLimits, RefusesCornersThatAreNotNumbersOrDoNotFitInInt) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float infinity = std::numeric_limits<float>::infinity();
    for (const Detection& d : {box(nan, 1, 5, 5), box(1, 1, infinity, 5), box(1, -infinity, 5, 5),
                               box(1, 1, 5, 2e9f), box(-2e9f, 1, 5, 5)}) {
        EXPECT_THROW(drovan::toRect(d), drovan::Error) << d.x1 << " " << d.y1 << " " << d.x2 << " " << d.y2;
    }
    // Far out but within 2^30 of the origin is a rectangle still.
    EXPECT_EQ(drovan::toRect(box(-1e9f, 1, 1e9f, 1)), cv::Rect(-1000000001, 0, 2000000001, 1));
}

// Clipping turns infinite edges into the image's own, so toRect accepts the result, but a NaN
// passes through for the caller to find. A negative width or height is an error, unlike a size of
// 0.
TEST(ClipBoxLimits, MakesAnyFiniteOrInfiniteBoxARectangleAndKeepsNotANumber) {
    const float infinity = std::numeric_limits<float>::infinity();
    EXPECT_EQ(drovan::toRect(drovan::clip(box(-infinity, -3e9f, infinity, 3e9f), {64, 48})), cv::Rect(0, 0, 64, 48));
    const Detection kept = drovan::clip(box(std::nanf(""), 2, 5, 5), {64, 48});
    EXPECT_TRUE(std::isnan(kept.x1));
    EXPECT_EQ(kept.y1, 2);
    EXPECT_THROW(drovan::clip(box(1, 1, 5, 5), {-1, 10}), drovan::Error);
    EXPECT_THROW(drovan::clip(box(1, 1, 5, 5), {10, -1}), drovan::Error);
}

}  // namespace
