#include "image_view.h"

#include <opencv2/core.hpp>

#include <climits>
#include <cstdint>
#include <string>

namespace py = pybind11;

namespace drovan_python {

namespace {

const char* const kWanted =
    "a numpy array of shape (H, W, 3) in BGR order, dtype uint8 (or float32 or float64 with values "
    "from 0 to 255)";

std::string shapeOf(const py::array& image) {
    return py::str(image.attr("shape"));
}

py::array requireArray(const py::handle& image) {
    if (!py::isinstance<py::array>(image)) {
        throw py::value_error(std::string("image must be ") + kWanted + ", got " + Py_TYPE(image.ptr())->tp_name);
    }
    return py::reinterpret_borrow<py::array>(image);
}

void requireShape(const py::array& image) {
    if (image.ndim() != 3 || image.shape(2) != 3) {
        throw py::value_error("image must have shape (H, W, 3) with its channels in BGR order, got shape " +
                              shapeOf(image));
    }
    if (image.shape(0) == 0 || image.shape(1) == 0) {
        throw py::value_error("image is empty: shape " + shapeOf(image));
    }
    // cv::Mat counts rows and columns in int.
    if (image.shape(0) > INT_MAX || image.shape(1) > INT_MAX) {
        throw py::value_error("image of shape " + shapeOf(image) + " has more rows or columns than the detector reads");
    }
}

// The OpenCV depth of the array's elements; dtypes of another byte order do
// not count as the same.
int depthOf(const py::array& image) {
    if (py::isinstance<py::array_t<std::uint8_t>>(image)) {
        return CV_8U;
    }
    if (py::isinstance<py::array_t<float>>(image)) {
        return CV_32F;
    }
    if (py::isinstance<py::array_t<double>>(image)) {
        return CV_64F;
    }
    throw py::value_error(std::string("image must be of dtype uint8 (or float32 or float64 with values from 0 to "
                                      "255), got ") +
                          std::string(py::str(image.dtype())));
}

// Whether a cv::Mat header can describe the array's pixels where they lie:
// cv::Mat has a row step of its own, but pixels and channels must be packed
// and every element aligned.
bool isRowStrided(const py::array& image) {
    const py::ssize_t item = image.itemsize();
    const py::ssize_t rowStep = image.strides(0);
    return image.strides(2) == item && image.strides(1) == 3 * item && rowStep >= 3 * item * image.shape(1) &&
           rowStep % item == 0 && reinterpret_cast<std::uintptr_t>(image.data()) % item == 0;
}

}  // namespace

ImageView viewImage(const py::handle& image,
                    const std::function<void(int rows, int cols, std::size_t bytes)>& checkCopy) {
    py::array pixels = requireArray(image);
    requireShape(pixels);
    const int depth = depthOf(pixels);
    if (!isRowStrided(pixels)) {
        // Rows and columns fit an int, so the copy's size fits a size_t.
        const int rows = static_cast<int>(pixels.shape(0));
        const int cols = static_cast<int>(pixels.shape(1));
        checkCopy(rows, cols, static_cast<std::size_t>(rows) * static_cast<std::size_t>(cols) * 3 *
                                  static_cast<std::size_t>(pixels.itemsize()));
        // A fresh C-ordered copy is packed and aligned.
        pixels = pixels.attr("copy")("C").cast<py::array>();
    }
    // The detector only reads the pixels, so a read-only array is fine.
    cv::Mat mat(static_cast<int>(pixels.shape(0)), static_cast<int>(pixels.shape(1)), CV_MAKETYPE(depth, 3),
                const_cast<void*>(pixels.data()), static_cast<std::size_t>(pixels.strides(0)));
    return ImageView{std::move(pixels), mat};
}

}  // namespace drovan_python
