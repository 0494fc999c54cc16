// Boxes of detections in OpenCV's terms: rectangles and clipping to an image.
#include "drovan/detector.hpp"

#include <opencv2/core.hpp>

#include <algorithm>
#include <cmath>
#include <string>

namespace drovan {

namespace {

// Corners further out than this would give a width or height beyond int.
constexpr double kLargestCorner = 1 << 30;

// An edge in 0-based pixel units rounded to a whole pixel; computed in
// double, where subtracting 1 from a float corner is exact.
int roundedEdge(double edge, const char* corner) {
    if (!(std::fabs(edge) <= kLargestCorner)) {
        throw Error(std::string("a detection's ") + corner + " must be a finite number within 2^30 of the origin");
    }
    return cvRound(edge);
}

// std::clamp keeps NaN as it is, which clip() promises.
float clamped(float value, double low, double high) {
    return static_cast<float>(std::clamp(static_cast<double>(value), low, high));
}

}  // namespace

cv::Rect toRect(const Detection& d) {
    const int left = roundedEdge(static_cast<double>(d.x1) - 1.0, "x1");
    const int top = roundedEdge(static_cast<double>(d.y1) - 1.0, "y1");
    const int right = roundedEdge(d.x2, "x2");
    const int bottom = roundedEdge(d.y2, "y2");
    return cv::Rect(left, top, std::max(0, right - left), std::max(0, bottom - top));
}

Detection clip(const Detection& d, cv::Size imageSize) {
    if (imageSize.width < 0 || imageSize.height < 0) {
        throw Error("an image size to clip to must not be negative, got " + std::to_string(imageSize.width) + " x " +
                    std::to_string(imageSize.height));
    }
    const double width = imageSize.width;
    const double height = imageSize.height;
    Detection clipped = d;
    clipped.x1 = clamped(d.x1, 1.0, width + 1.0);
    clipped.y1 = clamped(d.y1, 1.0, height + 1.0);
    clipped.x2 = clamped(d.x2, 0.0, width);
    clipped.y2 = clamped(d.y2, 0.0, height);
    return clipped;
}

}  // namespace drovan
