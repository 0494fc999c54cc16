// The precision-recall picture.
#include "evaluation.h"

#include "class_colour.h"

#include <opencv2/imgproc.hpp>

#include <cmath>
#include <cstdio>

namespace spoteval {

namespace {

// Each of these has three equal channel values, so they look the same whatever the channel order
// of the picture.
const cv::Scalar kInk(0, 0, 0);
const cv::Scalar kGrid(224, 224, 224);
const cv::Scalar kPaper(255, 255, 255);
constexpr int kFont = cv::FONT_HERSHEY_SIMPLEX;

// Where the unit square of recall (across) and precision (up) lies.
struct Frame {
    // In pixels of the picture. Recall 0 and precision 0 meet at its lower left corner.
    cv::Rect area;
    // Image rows grow downwards, so precision is taken off the bottom edge. With an area at (80,
    // 40) of 530 x 370, at(0.5, 1) is (80 + 265, 410 - 370) = (345, 40).
    cv::Point at(double recall, double precision) const {
        return {area.x + static_cast<int>(std::lround(recall * area.width)),
                area.y + area.height - static_cast<int>(std::lround(precision * area.height))};
    }
};

// origin is the left end of the text's baseline, not its top corner, so a caller placing text
// below a point has to add the text's height.
void writeText(cv::Mat& picture, const std::string& text, cv::Point origin, double scale) {
    cv::putText(picture, text, origin, kFont, scale, kInk, 1, cv::LINE_AA);
}

// The height leaves out the descent of letters such as "p", which OpenCV reports in baseline;
// callers leave room for it themselves.
cv::Size textSize(const std::string& text, double scale) {
    int baseline = 0;
    return cv::getTextSize(text, kFont, scale, 1, &baseline);
}

std::string tickLabel(int tenth) {
    char text[8];
    std::snprintf(text, sizeof text, "%.1f", tenth / 10.0);
    return text;
}

void drawAxes(cv::Mat& picture, const Frame& f) {
    // Counting whole tenths makes the last value exactly 1, which adding 0.1 ten times would not.
    for (int tenth = 0; tenth <= 10; ++tenth) {
        const double v = tenth / 10.0;
        cv::line(picture, f.at(v, 0), f.at(v, 1), kGrid, 1, cv::LINE_8);
        cv::line(picture, f.at(0, v), f.at(1, v), kGrid, 1, cv::LINE_8);
        const cv::Point below = f.at(v, 0);
        cv::line(picture, below, below + cv::Point(0, 5), kInk, 1, cv::LINE_8);
        const cv::Point left = f.at(0, v);
        cv::line(picture, left, left - cv::Point(5, 0), kInk, 1, cv::LINE_8);
        const std::string label = tickLabel(tenth);
        const cv::Size s = textSize(label, 0.4);
        // Centred under the tick. The tick is 5 pixels long and the text's top is 8 below the
        // axis, which leaves a gap of 3.
        writeText(picture, label, below + cv::Point(-s.width / 2, 8 + s.height), 0.4);
        writeText(picture, label, left + cv::Point(-9 - s.width, s.height / 2), 0.4);
    }
    // Comes after the grid so that the border lies over the grid lines it meets.
    cv::rectangle(picture, f.area, kInk, 1, cv::LINE_8);
    const cv::Size recall = textSize("recall", 0.55);
    writeText(picture, "recall", {f.area.x + (f.area.width - recall.width) / 2, f.area.br().y + 42}, 0.55);
    // The vertical axis's label, written across and turned a quarter.
    const cv::Size precision = textSize("precision", 0.55);
    // The baseline is at height + 2 in an image of height + 8 rows, which leaves 6 rows for the
    // descent of the "p".
    cv::Mat label(precision.height + 8, precision.width + 4, CV_8UC3, kPaper);
    writeText(label, "precision", {2, precision.height + 2}, 0.55);
    cv::Mat turned;
    // putText writes only level text, so the word gets an image of its own, which is turned to
    // read upwards.
    cv::rotate(label, turned, cv::ROTATE_90_COUNTERCLOCKWISE);
    const int top = f.area.y + (f.area.height - turned.rows) / 2;
    // The sub-rectangle shares the picture's pixels, so copying into it draws on the picture. A
    // label taller than the plot could start above the picture; max keeps its first row at 0 or
    // below.
    turned.copyTo(picture(cv::Rect(8, std::max(0, top), turned.cols, turned.rows)));
}

// The precision envelope as steps: at each recall the best precision at it
// or beyond, which is what the averages integrate.
void drawCurve(cv::Mat& picture, const Frame& f, const Curve& curve, const cv::Scalar& colour) {
    // The envelope has one value per counted detection, so index i fits curve.recall as well.
    const std::vector<double> best = envelope(curve.precision);
    if (best.empty()) {
        return;
    }
    // The best precision at recall 0 or beyond is the envelope's first value, so the line starts
    // on the vertical axis at that height, not at the first recall.
    cv::Point from = f.at(0, best.front());
    for (std::size_t i = 0; i < best.size(); ++i) {
        const cv::Point to = f.at(curve.recall[i], best[i]);
        cv::line(picture, from, to, colour, 2, cv::LINE_8);
        from = to;
        if (i + 1 < best.size()) {
            // The drop to the next value happens at the recall just reached. Recalls 0.5 and 1
            // with envelope 1 and 0.67 give (0, 1) to (0.5, 1), down to (0.5, 0.67), then to (1,
            // 0.67). After the last value there is no drop, so the line ends at the highest recall
            // reached.
            const cv::Point down = f.at(curve.recall[i], best[i + 1]);
            cv::line(picture, from, down, colour, 2, cv::LINE_8);
            from = down;
        }
    }
}

std::string legendText(const ClassReport& c) {
    char ap[32];
    // An undefined average shows as "-", to keep it apart from a real 0.000.
    if (c.ap) {
        std::snprintf(ap, sizeof ap, "AP %.3f", *c.ap);
    } else {
        std::snprintf(ap, sizeof ap, "AP -");
    }
    return c.name + "  " + ap;
}

// The legend in the lower left corner, where curves of good detectors
// seldom run.
void drawLegend(cv::Mat& picture, const Frame& f, const Report& report) {
    const int rowHeight = 20;
    int width = 0;
    // The widest entry has to be known before the box can be drawn, so the texts are measured in a
    // pass of their own.
    for (const ClassReport& c : report.classes) {
        width = std::max(width, textSize(legendText(c), 0.45).width);
    }
    const int rows = static_cast<int>(report.classes.size());
    // The 48 pixels beside the text are 40 for margin, colour sample and gap, and 8 on the right.
    // Three classes make a box 68 high whose top is 78 above the plot's bottom edge.
    const cv::Rect box(f.area.x + 10, f.area.br().y - 10 - rows * rowHeight - 8, width + 48, rows * rowHeight + 8);
    // The fill hides the grid and curves behind the text, so the legend must be drawn after them.
    cv::rectangle(picture, box, kPaper, cv::FILLED);
    cv::rectangle(picture, box, kInk, 1, cv::LINE_8);
    for (int i = 0; i < rows; ++i) {
        const ClassReport& c = report.classes[i];
        const int y = box.y + 4 + i * rowHeight + rowHeight / 2;
        // The colour comes from the class name just as for the curve, which is what ties the entry
        // to its line.
        cv::line(picture, {box.x + 8, y}, {box.x + 32, y}, drovan_tools::classColour(c.name), 3, cv::LINE_8);
        writeText(picture, legendText(c), {box.x + 40, y + 5}, 0.45);
    }
}

std::string titleOf(const Report& report) {
    char text[96];
    // The COCO curve is kept at IoU 0.5 whatever report.iou says, so that number must not appear
    // in this title.
    if (report.method == Method::Coco) {
        std::snprintf(text, sizeof text, "precision envelope over recall, coco (curves at IoU 0.5)");
    } else {
        std::snprintf(text, sizeof text, "precision envelope over recall, %s at IoU %g", methodName(report.method).c_str(),
                      report.iou);
    }
    return text;
}

}  // namespace

// Paints in layers: axes, curves in the order of the classes, legend, title. Later curves cover
// earlier ones where they meet. Both sides of size must exceed 110 pixels, or the margins leave no
// plot area.
cv::Mat drawPrecisionRecall(const Report& report, cv::Size size) {
    cv::Mat picture(size, CV_8UC3, kPaper);
    // The margins are 80 left, 40 above, 30 right and 70 below, for the tick labels and axis
    // names. A picture of 640 x 480 leaves 530 x 370.
    const Frame f{cv::Rect(80, 40, size.width - 110, size.height - 110)};
    drawAxes(picture, f);
    for (const ClassReport& c : report.classes) {
        drawCurve(picture, f, c.score.curve, drovan_tools::classColour(c.name));
    }
    drawLegend(picture, f, report);
    const std::string title = titleOf(report);
    writeText(picture, title, {f.area.x + (f.area.width - textSize(title, 0.6).width) / 2, 26}, 0.6);
    return picture;
}

}  // namespace spoteval
