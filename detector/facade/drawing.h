// Drawing one labelled detection box, shared by the facade's drawDetections
// on IplImages and the C++ interface's on cv::Mat, so that both put the same
// pixels on an image.
#ifndef DROVAN_FACADE_DRAWING_H
#define DROVAN_FACADE_DRAWING_H

#include <opencv2/core.hpp>

namespace drovan {
namespace drawing {

// Every drawing call restarts the colour sequence from this seed, so one set
// of detections always gets the same colours.
constexpr unsigned kColourSeed = 123456;

// requires: next() returns the generator's next value, as rand() does.
// ensures: the colour of the next box from three successive values, each
//          taken modulo 256: blue, green, red in this order.
template <typename Generator>
cv::Scalar nextBoxColour(Generator&& next) {
    const int blue = next() % 256;
    const int green = next() % 256;
    const int red = next() % 256;
    return cv::Scalar(blue, green, red, 0);
}

// requires: image is an 8-bit image of one to four channels.
// ensures: the rectangle from p1 to p2 in colour, 2 pixels wide, and, unless
//          score is minus infinity, a filled label in colour with the score
//          (and the component when it is at least 1) in white: above the
//          box's top-left corner, right-aligned on its right edge when that
//          would leave the image on the left, below the box when it would
//          leave it at the top. bottomLeftOrigin mirrors the text for images
//          whose rows run upwards.
void drawLabelledBox(cv::Mat& image, cv::Point p1, cv::Point p2, const cv::Scalar& colour, float score,
                     int component, bool bottomLeftOrigin = false);

}  // namespace drawing
}  // namespace drovan

#endif
