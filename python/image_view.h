// Numpy images as the detector reads them: a cv::Mat header over the array's
// own pixels wherever their layout allows, a copy otherwise.
#ifndef DROVAN_PYTHON_IMAGE_VIEW_H
#define DROVAN_PYTHON_IMAGE_VIEW_H

#include <opencv2/core/mat.hpp>
#include <pybind11/numpy.h>

#include <cstddef>
#include <functional>

namespace drovan_python {

// A three-channel cv::Mat and the numpy array whose pixels it points into.
// The array reference keeps those pixels alive for as long as the view lives.
struct ImageView {
    pybind11::array pixels;
    cv::Mat mat;
};

// requires: the interpreter's lock is held.
// ensures: mat is an H x W three-channel image of the array's depth (8-bit
//          unsigned, 32-bit float or 64-bit float) over image's own pixels
//          when every row holds its pixels side by side with interleaved
//          channels, aligned, and rows follow one another at a positive
//          distance; otherwise over a C-ordered copy of image.
// throws: pybind11::value_error, saying what is wrong, when image is not a
//         numpy array of shape (H, W, 3) with H, W > 0 and dtype uint8,
//         float32 or float64.
//         Before a copy is made, checkCopy(rows, cols, bytes) is called
//         with the copy's size; what it throws ends the call.
ImageView viewImage(const pybind11::handle& image,
                    const std::function<void(int rows, int cols, std::size_t bytes)>& checkCopy);

}  // namespace drovan_python

#endif
