/*
 * Converts boxes between conventions and measures how far two of them overlap. pixelIou counts
 * inclusive pixels directly, while continuousIou sends both boxes through continuousOf and
 * subtracts plain edges.
 */
#include "boxes.h"

#include <algorithm>

namespace spoteval {

Box boxFromCoco(double x, double y, double width, double height) {
    // With x = 0 and width = 10 the corners are 1 and 10. A width of 0 gives x2 = x1 - 1, a box
    // without pixels.
    return {x + 1, y + 1, x + width, y + height};
}

ContinuousBox continuousOf(const Box& box) {
    return {box.x1 - 1, box.y1 - 1, box.x2, box.y2};
}

double pixelIou(const Box& detection, const Box& truth, bool truthIsCrowd) {
    const Box& d = detection;
    const Box& t = truth;
    const double width = std::min(d.x2, t.x2) - std::max(d.x1, t.x1) + 1;
    const double height = std::min(d.y2, t.y2) - std::max(d.y1, t.y1) + 1;
    if (width <= 0 || height <= 0) {
        return 0;
    }
    const double inside = width * height;
    const double areaD = (d.x2 - d.x1 + 1) * (d.y2 - d.y1 + 1);
    const double areaT = (t.x2 - t.x1 + 1) * (t.y2 - t.y1 + 1);
    // The overlap is above 0 here and neither box is smaller than it, so the divisor is above 0 as
    // well.
    return inside / (truthIsCrowd ? areaD : areaD + areaT - inside);
}

namespace {

double areaOf(const ContinuousBox& box) {
    return std::max(0.0, box.right - box.left) * std::max(0.0, box.bottom - box.top);
}

}  // namespace

double continuousIou(const Box& detection, const Box& truth, bool truthIsCrowd) {
    const ContinuousBox d = continuousOf(detection);
    const ContinuousBox t = continuousOf(truth);
    const double width = std::min(d.right, t.right) - std::max(d.left, t.left);
    const double height = std::min(d.bottom, t.bottom) - std::max(d.top, t.top);
    if (width <= 0 || height <= 0) {
        return 0;
    }
    const double inside = width * height;
    const double whole = truthIsCrowd ? areaOf(d) : areaOf(d) + areaOf(t) - inside;
    return whole > 0 ? inside / whole : 0;
}

}  // namespace spoteval
