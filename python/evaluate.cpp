// drovan.evaluate: spoteval's evaluation of records against annotations.
#include "evaluate.h"

#include "evaluation.h"

#include <drovan/detector.hpp>

#include <pybind11/stl.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace py = pybind11;

namespace drovan_python {

namespace {

// A str or os.PathLike as the bytes that name the file.
std::string fileName(const py::handle& path) {
    // os.fsencode uses the file system's encoding and its error handler, so names that are not
    // valid text still reach the same file. It raises TypeError for anything that is not a path.
    return py::module_::import("os").attr("fsencode")(path).cast<std::string>();
}

bool isPath(const py::handle& value) {
    return py::isinstance<py::str>(value) || py::isinstance<py::bytes>(value) || py::hasattr(value, "__fspath__");
}

// The records of a path, or of a list of paths and record dicts, in order.
spoteval::RecordSet readRecords(const py::object& records) {
    spoteval::RecordSet set;
    // Paths are tested before sequences because str and bytes are sequences too, and would
    // otherwise be read one character at a time.
    if (isPath(records)) {
        spoteval::readRecordFile(fileName(records), &set);
        return set;
    }
    // Generators are refused here as well, since they are not sequences. A single record dict must
    // be wrapped in a list.
    if (!py::isinstance<py::sequence>(records) || py::isinstance<py::dict>(records)) {
        throw py::type_error("records: a path of JSON Lines records, or a list of paths and record dicts, not " +
                             std::string(py::str(py::type::handle_of(records).attr("__name__"))));
    }
    const py::object dumps = py::module_::import("json").attr("dumps");
    const py::sequence items = records.cast<py::sequence>();
    for (size_t i = 0; i < items.size(); ++i) {
        const py::object item = items[i];
        if (py::isinstance<py::dict>(item)) {
            // Dicts are serialised so that they enter the set as JSON text, like lines of a file.
            // The third item is labelled records[2], which gives it a name where a file would have
            // its path. A dict that json cannot serialise raises Python's own exception.
            spoteval::addRecordText(dumps(item).cast<std::string>(), "records[" + std::to_string(i) + "]", &set);
        } else if (isPath(item)) {
            spoteval::readRecordFile(fileName(item), &set);
        } else {
            throw py::type_error("records[" + std::to_string(i) + "]: a path or a record dict, not " +
                                 std::string(py::str(py::type::handle_of(item).attr("__name__"))));
        }
    }
    return set;
}

// Checks the method and the overlap while no file has been opened yet.
spoteval::EvaluationOptions optionsOf(double iou, const std::string& method,
                                      const std::optional<std::map<std::string, std::string>>& classes) {
    spoteval::EvaluationOptions options;
    const std::optional<spoteval::Method> named = spoteval::methodNamed(method);
    if (!named) {
        throw py::value_error("method: 'voc07', 'voc12' or 'coco', not '" + method + "'");
    }
    options.method = *named;
    // The negated form also refuses NaN. An overlap of exactly 1 is allowed, 0 is not.
    if (!(iou > 0 && iou <= 1)) {
        throw py::value_error("iou: a number above 0 up to 1, not " + std::string(py::str(py::float_(iou))));
    }
    options.iou = iou;
    if (classes) {
        options.classes = *classes;
    }
    return options;
}

py::dict evaluate(const py::object& records, const py::object& annotations, const std::optional<std::string>& format,
                  double iou, const std::string& method,
                  const std::optional<std::map<std::string, std::string>>& classes) {
    // Options and format are settled before any reading, so a misspelt method is reported at once
    // and not after a long read.
    const spoteval::EvaluationOptions options = optionsOf(iou, method, classes);
    std::optional<spoteval::AnnotationFormat> chosen;
    if (format) {
        chosen = spoteval::formatNamed(*format);
        if (!chosen) {
            throw py::value_error("format: 'voc', 'coco', 'csv' or None, not '" + *format + "'");
        }
    }
    // Converted here because os.fsencode needs the interpreter's lock, which is released by the
    // time the annotations are read.
    const std::string annotationPath = fileName(annotations);
    std::string summary;
    try {
        // Must stay ahead of the release below: it walks Python objects and calls json.dumps.
        const spoteval::RecordSet set = readRecords(records);
        // From here to the end of the try block only C++ data is touched, so other Python threads
        // can run. Leaving the block, normally or by an exception, takes the lock back before the
        // handler or json.loads runs.
        py::gil_scoped_release released;
        const spoteval::Annotations read =
            spoteval::readAnnotations(annotationPath, chosen ? *chosen : spoteval::guessedFormat(annotationPath));
        summary = spoteval::summaryText(spoteval::evaluate(set, read, options), -1);
    } catch (const spoteval::EvaluationError& e) {
        // Rethrown as the library's error type, which callers in Python see as drovan.Error.
        // Python exceptions raised while reading the records are not caught here and keep their
        // type.
        throw drovan::Error(e.what());
    }
    // Parsing the summary text yields plain dicts, lists and numbers, with JSON's null as None.
    return py::module_::import("json").attr("loads")(summary);
}

}  // namespace

void bindEvaluate(py::module_& m) {
    // None for format or classes arrives as an empty optional through pybind11/stl.h, which also
    // converts the classes dict to a std::map and refuses keys or values that are not strings. The
    // defaults for iou and method pass through optionsOf like given values.
    m.def("evaluate", &evaluate, py::arg("records"), py::arg("annotations"), py::arg("format") = py::none(),
          py::arg("iou") = 0.5, py::arg("method") = "voc07", py::arg("classes") = py::none(),
          "Evaluates spotbatch's records against annotated images, as spoteval does, and returns its JSON "
          "summary as a dict: method, iou, classes (each with class, positives, detections, ap, precision, "
          "recall and f1, and ap50 and ap75 for 'coco'; None where a class has no annotated box), mean_ap, "
          "unannotated (inputs without annotation), error_records and warnings.\n"
          "records: a path of JSON Lines records, or a list of such paths and of record dicts.\n"
          "annotations: a VOC folder of XML files, a COCO instances JSON file or a CSV file "
          "image,class,x1,y1,x2,y2[,difficult]; format 'voc', 'coco' or 'csv' (None: from the path).\n"
          "method: 'voc07', 'voc12' or 'coco'; iou: the overlap a match needs; classes: a dict from the "
          "records' class to the annotations' one.\n"
          "Raises drovan.Error naming the file and element of unreadable records or annotations, ValueError "
          "for a bad method, format or iou.");
}

}  // namespace drovan_python
