/*
 * Paints detections onto a copy of a picture, in layers: first the boxes of every model, then the
 * labels from weakest to strongest, then the legend if asked for. Later layers cover earlier ones,
 * so the order of the steps decides what stays readable. Text is measured with the same font
 * settings it is drawn with, and those measurements place both labels and legend rows.
 */
#include "drawing.h"

#include "class_colour.h"

#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cstdio>

namespace drawing {

namespace {

const int kFont = cv::FONT_HERSHEY_SIMPLEX;
const double kFontScale = 0.5;
const int kTextThickness = 1;
const int kBoxThickness = 2;
const int kPadding = 2;  // pixels around a label's text
const int kMargin = 4;   // between the legend and the image's edges

// Black text on light colours, white on dark ones.
cv::Scalar textColourOn(const cv::Scalar& background) {
    // Channels are in BGR order, hence the smallest weight first. Pure green gives about 150 and
    // gets black text; pure red gives about 76 and gets white.
    const double luminance = 0.114 * background[0] + 0.587 * background[1] + 0.299 * background[2];
    return luminance > 140.0 ? cv::Scalar(0, 0, 0) : cv::Scalar(255, 255, 255);
}

struct TextSize {
    cv::Size box;  // the text with its padding
    int baseline;
};

// The height includes the baseline, the part below the line that letters such as g reach into, so
// the filled background covers them too.
TextSize sizeOfText(const std::string& text) {
    int baseline = 0;
    const cv::Size measured = cv::getTextSize(text, kFont, kFontScale, kTextThickness, &baseline);
    return {cv::Size(measured.width + 2 * kPadding, measured.height + baseline + 2 * kPadding), baseline};
}

// text on a filled background at place.
void drawLabel(cv::Mat& image, const std::string& text, const TextSize& size, const cv::Rect& place,
               const cv::Scalar& colour) {
    cv::rectangle(image, place, colour, cv::FILLED);
    // putText takes the left end of the text's baseline, not its top corner, so the origin is
    // counted up from the bottom of the label.
    const cv::Point origin(place.x + kPadding, place.y + place.height - kPadding - size.baseline);
    cv::putText(image, text, origin, kFont, kFontScale, textColourOn(colour), kTextThickness, cv::LINE_AA);
}

struct Label {
    cv::Rect box;
    float score;
    std::string text;
    cv::Scalar colour;
};

// Measures every name first, because the frame has to be painted before the rows and needs the
// widest name and the sum of the heights. It is anchored to the right edge and grows leftwards.
void drawLegend(cv::Mat& image, const ClassColours& colours) {
    std::vector<TextSize> sizes;
    int width = 0;
    int height = 0;
    for (const std::string& name : colours.classes()) {
        sizes.push_back(sizeOfText(name));
        width = std::max(width, sizes.back().box.width);
        height += sizes.back().box.height;
    }
    // The swatch is as wide as the first row is high, which makes it about square; the test keeps
    // front() from being called on an empty list.
    const int swatch = sizes.empty() ? 0 : sizes.front().box.height;
    const cv::Rect frame(image.cols - kMargin - (swatch + width + 2 * kPadding), kMargin, swatch + width + 2 * kPadding,
                         height + 2 * kPadding);
    cv::rectangle(image, frame, cv::Scalar(255, 255, 255), cv::FILLED);
    cv::rectangle(image, frame, cv::Scalar(0, 0, 0), 1);
    int y = frame.y + kPadding;
    for (size_t i = 0; i < sizes.size(); ++i) {
        const std::string& name = colours.classes()[i];
        const cv::Scalar colour = colours.of(name);
        cv::rectangle(image, cv::Rect(frame.x + kPadding, y, swatch, sizes[i].box.height), colour, cv::FILLED);
        const cv::Point origin(frame.x + kPadding + swatch + kPadding,
                               y + sizes[i].box.height - kPadding - sizes[i].baseline);
        cv::putText(image, name, origin, kFont, kFontScale, cv::Scalar(0, 0, 0), kTextThickness, cv::LINE_AA);
        y += sizes[i].box.height;
    }
}

}  // namespace

ClassColours::ClassColours(const std::vector<std::string>& classNames) {
    for (const std::string& name : classNames) {
        // A class served by several models gets one legend row, at the place of its first mention.
        if (std::find(classes_.begin(), classes_.end(), name) == classes_.end()) {
            classes_.push_back(name);
        }
    }
}

cv::Scalar ClassColours::of(const std::string& className) const { return drovan_tools::classColour(className); }

std::string labelText(const std::string& className, float score) {
    char number[64];
    std::snprintf(number, sizeof(number), "%.2f", static_cast<double>(score));
    return className + " " + number;
}

cv::Rect labelPlace(const cv::Rect& box, cv::Size label, cv::Size image) {
    // With a box at (90, 5), a 40 x 15 label and a 100 x 80 image, above is -10, so y stays 5,
    // inside the box, and x moves from 90 to 60.
    const int above = box.y - label.height;
    int x = box.x;
    int y = above >= 0 ? above : box.y;
    // The max comes last on purpose: for a label wider than the image the inner value is negative,
    // and 0 wins, so the start of the text stays visible.
    x = std::max(0, std::min(x, image.width - label.width));
    y = std::max(0, std::min(y, image.height - label.height));
    return cv::Rect(cv::Point(x, y), label);
}

cv::Mat drawnDetections(const cv::Mat& image, const std::vector<ClassDetections>& found, const ClassColours& colours,
                        bool legend) {
    // A cv::Mat assignment would share the pixels; the clone leaves the caller's image unmarked.
    cv::Mat copy = image.clone();
    // Labels are collected across all models before any is drawn, so no later box can cross one.
    std::vector<Label> labels;
    for (const ClassDetections& model : found) {
        const cv::Scalar colour = colours.of(model.className);
        // found is only borrowed, so the vector it points to has to outlive this call.
        for (const drovan::Detection& d : *model.found) {
            labels.push_back({drovan::toRect(d), d.score, labelText(model.className, d.score), colour});
            cv::rectangle(copy, labels.back().box, colour, kBoxThickness);
        }
    }
    // Ascending order draws the highest score last, on top; being stable, the sort leaves equal
    // scores in the order of the models and their detections.
    std::stable_sort(labels.begin(), labels.end(), [](const Label& a, const Label& b) { return a.score < b.score; });
    for (const Label& label : labels) {
        const TextSize size = sizeOfText(label.text);
        drawLabel(copy, label.text, size, labelPlace(label.box, size.box, copy.size()), label.colour);
    }
    if (legend) {
        drawLegend(copy, colours);
    }
    return copy;
}

}  // namespace drawing
