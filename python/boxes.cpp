/*
 * Exposes two box operations to Python through pybind11: turning detection boxes into integer
 * pixel rectangles, and cutting boxes to an image. Both pass their input through one conversion to
 * contiguous float32 rows with at least four columns, then hand the detector library one row at a
 * time as a Detection. Results go into newly allocated arrays. Malformed arguments surface as
 * Python ValueErrors, with the offending type, shape or value in the message.
 */
#include "boxes.h"

#include <drovan/detector.hpp>

#include <pybind11/numpy.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <string>
#include <vector>

namespace py = pybind11;

namespace drovan_python {

namespace {

using BoxRows = py::array_t<float, py::array::c_style | py::array::forcecast>;

std::string typeName(const py::handle& value) { return Py_TYPE(value.ptr())->tp_name; }

// Boxes as float32 rows, x1 y1 x2 y2 first: the detector's own arrays as they
// are, any other array of numbers converted.
BoxRows boxRows(const py::handle& boxes) {
    // An array that is already C-ordered float32 is used without a copy, so rows may share memory
    // with the caller's array and must only be read.
    BoxRows rows = BoxRows::ensure(boxes);
    // ensure() clears the Python error and returns an empty handle when conversion fails, so the
    // ValueError below is the only one raised.
    if (!rows) {
        throw py::value_error("boxes must be an array of numbers of shape (N, 6) as detect() gives (or (N, k) with "
                              "k >= 4, x1 y1 x2 y2 first), got " + typeName(boxes));
    }
    // ndim is tested first because shape(1) throws on a one-dimensional array. A single flat box
    // of four numbers is therefore refused, while an array of shape (0, 6) passes.
    if (rows.ndim() != 2 || rows.shape(1) < 4) {
        throw py::value_error("boxes must have shape (N, 6) as detect() gives (or (N, k) with k >= 4, x1 y1 x2 y2 "
                              "first), got shape " + std::string(py::str(rows.attr("shape"))));
    }
    return rows;
}

drovan::Detection boxOf(const BoxRows& rows, py::ssize_t row) {
    // The four corners are adjacent in memory only because BoxRows forces C order. Score and
    // component are filled with zeros, so callers must not copy them back.
    const float* r = rows.data(row, 0);
    return drovan::Detection{r[0], r[1], r[2], r[3], 0.0f, 0};
}

py::array_t<std::int32_t> toRects(const py::object& boxes) {
    const BoxRows rows = boxRows(boxes);
    py::array_t<std::int32_t> rects({rows.shape(0), py::ssize_t{4}});
    auto out = rects.mutable_unchecked<2>();
    for (py::ssize_t row = 0; row < rows.shape(0); ++row) {
        cv::Rect rect;
        try {
            rect = drovan::toRect(boxOf(rows, row));
        } catch (const drovan::Error& error) {
            // Rethrown with the 0-based row, so the caller can find the bad box among many.
            throw py::value_error("boxes row " + std::to_string(row) + ": " + error.what());
        }
        // For corners 3 5 12 9 the edges are 2, 4, 12 and 9, giving x 2, y 4, width 10, height 5.
        out(row, 0) = rect.x;
        out(row, 1) = rect.y;
        out(row, 2) = rect.width;
        out(row, 3) = rect.height;
    }
    return rects;
}

// An image's size from its numpy shape: (height, width) or (height, width,
// channels), as image.shape gives it.
cv::Size sizeOfShape(const py::object& shape) {
    const std::string wanted = "shape must be an image's shape, (height, width) or (height, width, channels) as "
                               "image.shape gives it, of whole numbers from 0 to 2^31 - 1";
    // Strings and bytes are sequences too: without this test b"ab" would pass as height 97 and
    // width 98.
    if (!py::isinstance<py::sequence>(shape) || py::isinstance<py::str>(shape) || py::isinstance<py::bytes>(shape)) {
        throw py::value_error(wanted + ", got " + typeName(shape));
    }
    const py::sequence sides = py::reinterpret_borrow<py::sequence>(shape);
    if (sides.size() != 2 && sides.size() != 3) {
        throw py::value_error(wanted + ", got " + std::string(py::repr(shape)));
    }
    long long side[2];
    for (int i = 0; i < 2; ++i) {
        // PyNumber_Index takes Python and NumPy integers but refuses floats such as 480.0. It
        // returns a new reference, released below once the value is read.
        PyObject* index = PyNumber_Index(py::object(sides[static_cast<std::size_t>(i)]).ptr());
        if (index == nullptr) {
            PyErr_Clear();
            throw py::value_error(wanted + ", got " + std::string(py::repr(shape)));
        }
        side[i] = PyLong_AsLongLong(index);
        Py_DECREF(index);
        // -1 is both a real value and the error signal. A number too large for long long, such as
        // 2**70, has its error cleared here and then fails the range check as -1.
        if (side[i] == -1 && PyErr_Occurred()) {
            PyErr_Clear();
            side[i] = -1;
        }
        if (side[i] < 0 || side[i] > INT_MAX) {
            throw py::value_error(wanted + ", got " + std::string(py::repr(shape)));
        }
    }
    // The order swaps: shape (480, 640, 3) gives width 640 and height 480. The third entry is
    // never examined.
    return cv::Size(static_cast<int>(side[1]), static_cast<int>(side[0]));
}

py::array_t<float> clip(const py::object& boxes, const py::object& shape) {
    const BoxRows rows = boxRows(boxes);
    const cv::Size size = sizeOfShape(shape);
    // A copy of every column; the corners are then replaced.
    py::array_t<float> clipped(std::vector<py::ssize_t>{rows.shape(0), rows.shape(1)});
    // One flat copy works because both arrays are C-ordered with the same shape; it carries the
    // score and any further columns over.
    std::copy(rows.data(), rows.data() + rows.size(), clipped.mutable_data());
    for (py::ssize_t row = 0; row < rows.shape(0); ++row) {
        const drovan::Detection d = drovan::clip(boxOf(rows, row), size);
        float* out = clipped.mutable_data(row, 0);
        out[0] = d.x1;
        out[1] = d.y1;
        out[2] = d.x2;
        out[3] = d.y2;
    }
    return clipped;
}

const char* const kBoxesDoc =
    "boxes: float32 array of shape (N, 6) as detect() gives, x1 y1 x2 y2 score component (1-based corners, both "
    "inside the box); any array of numbers of shape (N, k), k >= 4, x1 y1 x2 y2 first, is read as float32.\n";

}  // namespace

void bindBoxes(py::module_& m) {
    m.def("to_rects", &toRects, py::arg("boxes"),
          (std::string("The pixels of each box as OpenCV addresses them: an int32 array of shape (N, 4), x y width "
                       "height, 0-based with the end exclusive, so that image[y:y + height, x:x + width] is the "
                       "box and cv2.rectangle(image, (x, y, width, height), colour, cv2.FILLED) paints exactly its "
                       "pixels. Each edge (x1 - 1, y1 - 1, x2, y2) is rounded to the nearest whole pixel, halves to "
                       "even, as cvRound does; an inverted box gives width or height 0. Rectangles are not clipped: "
                       "clip() the boxes first to keep them inside the image.\n") +
           kBoxesDoc +
           "Raises ValueError for boxes of another shape, and for a corner that is not finite or lies more than "
           "2^30 pixels from the origin.")
              .c_str());
    m.def("clip", &clip, py::arg("boxes"), py::arg("shape"),
          (std::string("The boxes cut to an image of the given shape: a new float32 array of the boxes' shape, "
                       "each corner moved into the image (x1, y1 to at least 1, x2 to at most the width, y2 to at "
                       "most the height), the other columns copied. A box wholly outside the image becomes an "
                       "empty one (x2 = x1 - 1 or y2 = y1 - 1), so that to_rects() of it has width or height 0.\n") +
           kBoxesDoc +
           "shape: the image's shape as image.shape gives it, (height, width) or (height, width, channels).\n"
           "Raises ValueError for boxes or a shape of another form.")
              .c_str());
}

}  // namespace drovan_python
