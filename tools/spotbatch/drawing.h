// spotbatch's annotated pictures: each box with a label of its class and
// score, in a colour of its class, and a legend of the classes.
#ifndef DROVAN_SPOTBATCH_DRAWING_H
#define DROVAN_SPOTBATCH_DRAWING_H

#include <drovan/detector.hpp>
#include <opencv2/core.hpp>

#include <string>
#include <vector>

namespace drawing {

// The classes of a run and their colours: each class's is the one it has
// in every picture the programs draw (a fixed function of its name), so it
// keeps it in every picture of a run and from one run to the next.
class ClassColours {
public:
    explicit ClassColours(const std::vector<std::string>& classNames);

    // ensures: the class's colour, BGR.
    cv::Scalar of(const std::string& className) const;

    // The distinct class names, in the order given.
    const std::vector<std::string>& classes() const { return classes_; }

private:
    std::vector<std::string> classes_;
};

// What one model found in one picture.
struct ClassDetections {
    std::string className;
    const std::vector<drovan::Detection>* found;
};

// "person 0.53": the class and the score to two decimals.
std::string labelText(const std::string& className, float score);

// Where a label of size label goes for a box of pixels box in an image of
// size image: on the box's top-left corner, above it, or just inside its
// top when there is no room above; then moved the least so that it lies
// wholly inside the image (at the image's left or top edge when it is wider
// or taller than the image).
cv::Rect labelPlace(const cv::Rect& box, cv::Size label, cv::Size image);

// requires: image is 8-bit with three channels; every class of found is
//           one of colours.
// ensures: a copy of image with every box and its label in its class's
//          colour, the labels over the boxes, the strongest on top; with
//          legend, a legend of every class of colours in the top right
//          corner.
cv::Mat drawnDetections(const cv::Mat& image, const std::vector<ClassDetections>& found, const ClassColours& colours,
                        bool legend);

}  // namespace drawing

#endif
