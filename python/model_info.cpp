/*
 * Gives Python a loaded model's facts as a dict and its picture as a numpy array. Both calls do
 * the library's work on plain C++ values with the interpreter's lock released, and build the
 * Python objects only once the lock is held again. bindModelInfo adds them to the Detector class
 * it finds in the module, so that class has to be bound before it runs.
 */
#include "model_info.h"

#include <drovan/detector.hpp>
#include <drovan/model_info.hpp>

#include <pybind11/numpy.h>
#include <pybind11/stl.h>

#include <cstring>
#include <optional>
#include <string>

namespace py = pybind11;

namespace drovan_python {

namespace {

py::object info(const drovan::Detector& detector) {
    std::string json;
    {
        // The block ends before json is handed to Python, because importing a module and making a
        // str need the lock back.
        py::gil_scoped_release unlocked;
        json = drovan::modelInfoJson(drovan::describe(detector));
    }
    return py::module_::import("json").attr("loads")(py::str(json));
}

py::array_t<std::uint8_t> drawModel(const drovan::Detector& detector, std::optional<int> component) {
    drovan::ModelPicture picture;
    {
        py::gil_scoped_release unlocked;
        picture = drovan::drawModel(detector, component);
    }
    const cv::Mat& image = picture.image;
    py::array_t<std::uint8_t> pixels({image.rows, image.cols, 3});
    const std::size_t rowBytes = static_cast<std::size_t>(image.cols) * 3;
    // Copied row by row because a cv::Mat may have padding after each row, while the new numpy
    // array is packed. rowBytes counts three bytes a pixel, so the picture has to hold 8-bit
    // pixels of three channels.
    for (int y = 0; y < image.rows; ++y) {
        std::memcpy(pixels.mutable_data(y), image.ptr(y), rowBytes);
    }
    return pixels;
}

}  // namespace

void bindModelInfo(py::module_& module) {
    // attr raises AttributeError when the class is not bound yet. The borrow takes a reference of
    // its own and does not check that the attribute is that class.
    auto detector = py::reinterpret_borrow<py::class_<drovan::Detector>>(module.attr("Detector"));
    detector.def("info", &info,
                 "What the model holds, as a dict with the keys of spotmodel info --json: class, year, note, "
                 "cell_size, interval, threshold, the counts filters, symbols and rules, plain_mixture, "
                 "components (each with its root and parts: filter, size, anchor, scale_step, deformation, "
                 "deformation_offset) and grammar (None for a plain mixture of star models, otherwise the "
                 "start symbol as a tree of symbols and rules).");
    module.def("draw_model", &drawModel, py::arg("detector"), py::arg("component") = py::none(),
               "A picture of the model as a numpy uint8 array of shape (H, W, 3) in BGR order, the same pixels "
               "as spotmodel draw writes: per component, the root's positive and negative weights as "
               "gradient-orientation glyphs, the parts at their anchors on the root drawn at twice the "
               "resolution, and each part's deformation cost.\n"
               "component: the component number (from 1) to draw alone; None: every component, one below "
               "the other.\n"
               "Raises drovan.Error for a component the model does not have.");
}

}  // namespace drovan_python
