/*
 * Draws detections into a numpy image that the caller owns. The image and the detections are both
 * checked in full before a pixel changes, so a refused call leaves the image as it was. OpenCV
 * then draws through a cv::Mat header, either directly over the array's memory or over a packed
 * copy that is written back. In both cases the caller gets its own array object back.
 */
#include "drawing.h"

#include <drovan/detector.hpp>

#include <opencv2/core.hpp>
#include <pybind11/numpy.h>

#include <climits>
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

namespace py = pybind11;

namespace drovan_python {

namespace {

using DetectionRows = py::array_t<float, py::array::c_style | py::array::forcecast>;

// Corners further out than this would overflow the label's placement.
constexpr float kLargestCorner = 1 << 30;

// Gives the shape as Python prints it, such as (480, 640, 3), for the error messages.
std::string shapeOf(const py::array& array) { return py::str(array.attr("shape")); }

// The channels of an image that drawDetections draws on: (H, W) or (H, W, C)
// with C from 1 to 4, uint8, writable, not empty.
int drawableChannels(const py::handle& image) {
    if (!py::isinstance<py::array>(image)) {
        throw py::value_error(std::string("image must be a numpy array of dtype uint8 and shape (H, W) or (H, W, C) "
                                          "with C from 1 to 4, got ") +
                              Py_TYPE(image.ptr())->tp_name);
    }
    const py::array pixels = py::reinterpret_borrow<py::array>(image);
    // The ndim tests come first because shape(2) exists only for three dimensions.
    const bool channelsFit = pixels.ndim() == 2 || (pixels.ndim() == 3 && pixels.shape(2) >= 1 && pixels.shape(2) <= 4);
    if (!channelsFit) {
        throw py::value_error("image must have shape (H, W) or (H, W, C) with C from 1 to 4, got shape " +
                              shapeOf(pixels));
    }
    // Tests the dtype without converting. A converted array would be a new one, and the drawing
    // would never reach the caller's image.
    if (!py::isinstance<py::array_t<std::uint8_t>>(pixels)) {
        throw py::value_error("detections are drawn on images of dtype uint8, got " +
                              std::string(py::str(pixels.dtype())));
    }
    if (pixels.shape(0) == 0 || pixels.shape(1) == 0) {
        throw py::value_error("image is empty: shape " + shapeOf(pixels));
    }
    // cv::Mat counts rows and columns in int, so this keeps the casts in draw from truncating.
    if (pixels.shape(0) > INT_MAX || pixels.shape(1) > INT_MAX) {
        throw py::value_error("image of shape " + shapeOf(pixels) + " has more rows or columns than OpenCV draws on");
    }
    if (!pixels.writeable()) {
        throw py::value_error("image is read-only: detections are drawn into the array itself");
    }
    return pixels.ndim() == 2 ? 1 : static_cast<int>(pixels.shape(2));
}

// Whether a cv::Mat header can describe the pixels where they lie: packed
// pixels and channels in each row, rows at a positive step.
bool isRowPacked(const py::array& pixels, int channels) {
    // Elements are one byte here, so strides in bytes equal strides in channels. A (480, 640, 3)
    // array has strides (1920, 3, 1) and passes, as 1920 >= 3 * 640. Its crop image[:, 10:20]
    // keeps the step of 1920 and passes too, while image[::-1] has a step of -1920 and image[:,
    // ::-1] a pixel stride of -3, so both need the copy.
    const bool channelsPacked = pixels.ndim() == 2 || pixels.strides(2) == 1;
    return channelsPacked && pixels.strides(1) == channels && pixels.strides(0) >= channels * pixels.shape(1);
}

std::vector<drovan::Detection> detectionsOf(const py::handle& detections) {
    const std::string wanted = "detections must be an array of shape (N, 6) as detect() gives, x1 y1 x2 y2 score "
                               "component (or (N, 5), drawn without the component)";
    // Accepts whatever numpy can convert to float32, lists included. A failed conversion gives an
    // empty handle instead of an exception, so the message below can say what was wanted.
    const DetectionRows rows = DetectionRows::ensure(detections);
    if (!rows) {
        throw py::value_error(wanted + ", got " + Py_TYPE(detections.ptr())->tp_name);
    }
    // An empty list becomes shape (0,) and is refused here, whereas an array of shape (0, 6)
    // passes and gives no detections.
    if (rows.ndim() != 2 || (rows.shape(1) != 5 && rows.shape(1) != 6)) {
        throw py::value_error(wanted + ", got shape " + shapeOf(rows));
    }
    std::vector<drovan::Detection> found;
    for (py::ssize_t row = 0; row < rows.shape(0); ++row) {
        // The row's values lie side by side because DetectionRows asks for C order, so r[0] to
        // r[5] can be read directly.
        const float* r = rows.data(row, 0);
        for (int corner = 0; corner < 4; ++corner) {
            // Written as a negated comparison so that NaN, which compares false with everything,
            // is refused as well.
            if (!(std::fabs(r[corner]) <= kLargestCorner)) {
                throw py::value_error("detections row " + std::to_string(row) +
                                      ": corners must be finite numbers within 2^30 of the origin");
            }
        }
        const float component = rows.shape(1) == 6 ? r[5] : 0.0f;
        // Infinity equals its own trunc, so only the bound catches it. The bound also keeps the
        // cast to int below in range.
        if (!(std::fabs(component) <= kLargestCorner) || component != std::trunc(component)) {
            throw py::value_error("detections row " + std::to_string(row) + ": the component must be a whole number");
        }
        found.push_back(drovan::Detection{r[0], r[1], r[2], r[3], r[4], static_cast<int>(component)});
    }
    return found;
}

py::object draw(const py::object& image, const py::object& detections) {
    const int channels = drawableChannels(image);
    // Has to come before drawing starts: a bad row found later would leave the image half drawn.
    const std::vector<drovan::Detection> found = detectionsOf(detections);
    py::array pixels = py::reinterpret_borrow<py::array>(image);
    // Pixels a cv::Mat cannot describe in place are drawn on a packed copy,
    // which is then written back into the array.
    const bool inPlace = isRowPacked(pixels, channels);
    // The copy in C order has no gaps, so its strides fit a cv::Mat whatever the layout of the
    // original.
    py::array canvas = inPlace ? pixels : pixels.attr("copy")("C").cast<py::array>();
    // The header neither owns nor copies the pixels; canvas keeps them alive until drawing is
    // done.
    cv::Mat mat(static_cast<int>(canvas.shape(0)), static_cast<int>(canvas.shape(1)), CV_8UC(channels),
                canvas.mutable_data(), static_cast<std::size_t>(canvas.strides(0)));
    drovan::drawDetections(mat, found);
    if (!inPlace) {
        // copyto assigns element by element through the strides of pixels, so reversed or
        // transposed views receive the result in the right places.
        py::module_::import("numpy").attr("copyto")(pixels, canvas);
    }
    return image;
}

}  // namespace

void bindDrawing(py::module_& m) {
    m.def("draw", &draw, py::arg("image"), py::arg("detections"),
          "Draws the detections into image, as the console programs and the C++ interface's drawDetections draw "
          "them: a box in a colour of its own and a label with the score and the component. Returns image.\n"
          "image: numpy array of dtype uint8 and shape (H, W, 3) in BGR order, or (H, W) or (H, W, C) with C from "
          "1 to 4; drawn into in place (an array whose rows do not hold packed pixels is drawn on a copy, which is "
          "written back).\n"
          "detections: an array of shape (N, 6) as detect() gives, x1 y1 x2 y2 score component, or (N, 5) to draw "
          "labels without the component.\n"
          "Raises ValueError for an image that cannot be drawn on (another dtype or shape, read-only, empty) and "
          "for detections of another form.");
}

}  // namespace drovan_python
