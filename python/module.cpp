// The compiled part of the Python package drovan (drovan._drovan): the C++
// detector on numpy images. The package's __init__.py gives every function
// and method here a wrapper with a real signature.
#include "boxes.h"
#include "detection_arguments.h"
#include "drawing.h"
#include "evaluate.h"
#include "image_view.h"
#include "in_flight.h"
#include "initialised.h"
#include "interruptible.h"
#include "model_info.h"

#include <drovan/detector.hpp>
#include <drovan/memory_check.hpp>
#include <drovan/option_values.hpp>

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>
#include <pybind11/stl/filesystem.h>

#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace py = pybind11;

namespace drovan_python {

namespace {

// The Python class of drovan::Error. The module holds it, and so does this
// reference, which is never given back: the class outlives every call.
py::handle gErrorType;

// Takes over the new reference that a decoding call returns. Null means that the call failed and
// left a Python exception set, which error_already_set picks up and carries through the C++
// frames.
py::str decoded(PyObject* text) {
    if (text == nullptr) {
        throw py::error_already_set();
    }
    return py::reinterpret_steal<py::str>(text);
}

// Text of the library for people to read (messages, class names): UTF-8
// where the bytes are, an escape such as \xff for any other byte, so that
// nothing of it is lost and it prints anywhere.
py::str readableText(const std::string& text) {
    // With this error handler a stray byte does not fail the decoding: a lone 0xE9 becomes the
    // four characters \xe9. An error message can therefore be shown whatever bytes it holds.
    return decoded(PyUnicode_DecodeUTF8(text.data(), static_cast<py::ssize_t>(text.size()), "backslashreplace"));
}

// A path as os.fsdecode gives it, so that it names the same file again.
py::str pathText(const std::string& path) {
    return decoded(PyUnicode_DecodeFSDefaultAndSize(path.data(), static_cast<py::ssize_t>(path.size())));
}

// Translates C++ exceptions for pybind11, which hands over the one in flight. Rethrowing it is how
// its type is found: a drovan::Error becomes the Python error, while any other exception leaves
// this function and pybind11 tries its next translator. A null pointer sets nothing.
void raiseError(std::exception_ptr thrown) {
    try {
        if (thrown) {
            std::rethrow_exception(thrown);
        }
    } catch (const drovan::Error& error) {
        PyErr_SetObject(gErrorType.ptr(), readableText(error.what()).ptr());
    }
}

// Other Python threads run while the file is read. The path is a C++ value by now, so nothing here
// touches a Python object, and if the constructor throws, unwinding takes the lock back before the
// exception is translated.
std::unique_ptr<drovan::Detector> loadDetector(const std::filesystem::path& path) {
    py::gil_scoped_release unlocked;
    return std::make_unique<drovan::Detector>(path.string());
}

// The arguments are checked from cheap to dear: the detector, the options, then the image, whose
// viewing gets the memory check so that it can refuse before a copy is made. view stays alive
// until the detection has returned, since view.mat may be the numpy array's own memory.
py::array_t<float> detect(const drovan::Detector& self, const py::object& image, std::optional<double> threshold,
                          double overlap, int threads) {
    const drovan::Detector& detector = initialised(self);
    const drovan::Options options = detectionOptions(threshold, overlap, threads);
    const ImageView view = viewImage(image, copyCheck({&detector}, options));
    std::vector<drovan::Detection> found;
    // The lambda must use own and not options, as only own carries the stop token that Ctrl-C
    // sets. It may run on another thread, yet capturing by reference holds, because
    // runInterruptibly returns only after the detection has.
    runInterruptibly(options, [&](const drovan::Options& own) { found = detector.detect(view.mat, own); });
    return detectionRows(found);
}

// Runs several detectors on one image in a single library call. The iterable is read once into a
// list, so a generator serves too, and the same options go to every model: a given threshold
// applies to them all.
py::list detectAll(const py::iterable& detectors, const py::object& image, std::optional<double> threshold,
                   double overlap, int threads) {
    // The list holds a reference to every detector, so none of them can be
    // destroyed while the detection runs without the lock.
    const py::list held(detectors);
    std::vector<const drovan::Detector*> models;
    for (const py::handle item : held) {
        if (!py::isinstance<drovan::Detector>(item)) {
            // Each item accepted so far added one pointer, so models.size() is the 0-based index
            // of the item at fault: after two detectors, a str in third place is reported as item
            // 2.
            throw py::type_error("detectors must hold drovan.Detector objects, item " +
                                 std::to_string(models.size()) + " is " + Py_TYPE(item.ptr())->tp_name);
        }
        // The pointer leads into the Python object that held keeps alive, not to a copy, so it is
        // valid only as long as held is.
        models.push_back(&initialised(item.cast<const drovan::Detector&>()));
    }
    const drovan::Options options = detectionOptions(threshold, overlap, threads);
    const ImageView view = viewImage(image, copyCheck(models, options));
    std::vector<std::vector<drovan::Detection>> found;
    runInterruptibly(options, [&](const drovan::Options& own) { found = drovan::detectAll(models, view.mat, own); });
    // Back under the lock, the rows of each detector become an array, in the order in which the
    // library returned them.
    py::list results;
    for (const std::vector<drovan::Detection>& one : found) {
        results.append(detectionRows(one));
    }
    return results;
}

// Builds the repr, such as <drovan.Detector class_name='person' path='person_final.mat'>. py::repr
// adds the quotes and escapes line breaks and the surrogates that stand for undecodable path
// bytes; without that, the conversion to std::string, which encodes as UTF-8, would fail on such a
// path.
std::string describe(const drovan::Detector& self) {
    const drovan::Detector& detector = initialised(self);
    return "<drovan.Detector class_name=" + std::string(py::repr(readableText(detector.className()))) +
           " path=" + std::string(py::repr(pathText(detector.path()))) + ">";
}

// Shared by the docstrings of detect and detect_all, which take the same image and options, so a
// change here shows in both.
const char* const kImageDoc =
    "image: numpy array of shape (H, W, 3) in BGR order (as cv2.imread gives), dtype uint8, or float32 or "
    "float64 with values from 0 to 255; read in place when its rows hold packed pixels, copied otherwise.\n"
    "threshold: scores strictly above it are kept; None: the model's own.\n"
    "overlap: a box is dropped when more than this fraction of its area lies inside a better one.\n"
    "threads: threads the detection may use; 0: every CPU the process may use.\n"
    "The interpreter's lock is released while the detection runs; Ctrl-C stops it and raises "
    "KeyboardInterrupt within a few tens of milliseconds.\n"
    "Raises ValueError for an image the detector cannot read, a threshold that is not finite or an overlap "
    "outside 0 to 1; drovan.Error when the detection fails or would exceed its memory limit (checked before an "
    "image that must be copied is copied); TypeError on a Detector that was never initialised.";

}  // namespace

}  // namespace drovan_python

PYBIND11_MODULE(_drovan, m) {
    using namespace drovan_python;
    namespace dv = drovan;

    m.doc() =
        "Finds objects of one trained class in images with a part-based grammar model.\n\n"
        "    det = drovan.Detector('person_final.mat')\n"
        "    boxes = det.detect(cv2.imread('street.jpg'))   # float32 (N, 6): x1 y1 x2 y2 score component";
    m.attr("__version__") = dv::version();
    // Has to be set before a drovan::Error can reach raiseError, which reads it. release gives up
    // the reference without dropping it, so the class is not destroyed with the temporary.
    gErrorType = py::exception<dv::Error>(m, "Error").release();
    // A local translator serves only the functions of this module and is tried before the global
    // ones, so another extension's handling of exceptions stays as it is.
    py::register_local_exception_translator(&raiseError);

    // Python code can create a Detector without running its __init__, so each property and method
    // bound here passes the object through initialised before using it.
    py::class_<dv::Detector>(m, "Detector", "A model read from a MAT file, ready for detection from any thread.")
        .def(py::init(&loadDetector), py::arg("path"),
             "Reads the model at path (str or os.PathLike). Raises drovan.Error, with the reader's message, "
             "when the file cannot be opened, read or trusted.")
        .def_property_readonly(
            "class_name", [](const dv::Detector& d) { return readableText(initialised(d).className()); },
            "The class the model was trained on ('-' when the file names none).")
        .def_property_readonly(
            "threshold", [](const dv::Detector& d) { return initialised(d).threshold(); },
            "The model's own score threshold.")
        .def_property_readonly(
            "path", [](const dv::Detector& d) { return pathText(initialised(d).path()); }, "The path the model was read from.")
        .def("detect", &detect, py::arg("image"), py::arg("threshold") = py::none(), py::arg("overlap") = dv::kDefaultOverlap,
             py::arg("threads") = 0,
             (std::string("Finds the model's objects in image: a float32 array of shape (N, 6), one row per "
                          "object, x1 y1 x2 y2 score component, best score first; corners are 1-based and both "
                          "inside the box, component is the 1-based model component.\n") +
              kImageDoc)
                 .c_str())
        .def("__repr__", &describe);

    // The docstring is a temporary std::string, which is enough because pybind11 copies the text
    // while def runs.
    m.def("detect_all", &detectAll, py::arg("detectors"), py::arg("image"), py::arg("threshold") = py::none(),
          py::arg("overlap") = dv::kDefaultOverlap, py::arg("threads") = 0,
          (std::string("Runs every detector on one image, sharing the feature pyramid between models of the same "
                       "cell size and levels per octave: a list with one array per detector, each what its "
                       "detect() returns.\n") +
           kImageDoc)
              .c_str());

    bindBoxes(m);
    bindDrawing(m);
    bindModelInfo(m);
    bindEvaluate(m);
    bindInFlight(m);
}
