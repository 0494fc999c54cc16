/*
 * Turns the arguments of the detecting functions into library options, and their results into
 * numpy arrays. Callers get their options from detectionOptions first, since it refuses bad values
 * before anything is detected. The same options then go to copyCheck and to the detection, and
 * detectionRows converts what was found.
 */
#include "detection_arguments.h"

#include <drovan/memory_check.hpp>
#include <drovan/option_values.hpp>

#include <string>

namespace py = pybind11;

namespace drovan_python {

namespace {

constexpr py::ssize_t kColumns = 6;

}  // namespace

drovan::Options detectionOptions(std::optional<double> threshold, double overlap, int threads) {
    // An absent threshold gives an empty string, which counts as no problem, just as a valid value
    // does.
    for (const std::string& problem :
         {threshold ? drovan::thresholdProblem(*threshold) : std::string(), drovan::overlapProblem(overlap)}) {
        if (!problem.empty()) {
            throw py::value_error(problem);
        }
    }
    if (threads < 0) {
        throw py::value_error("threads must be 0 (every CPU the process may use) or a positive count, got " +
                              std::to_string(threads));
    }
    drovan::Options options;
    // Without a threshold the field keeps the default that drovan::Options gives it.
    if (threshold) {
        options.threshold = static_cast<float>(*threshold);
    }
    options.overlap = overlap;
    options.threads = threads;
    return options;
}

py::array_t<float> detectionRows(const std::vector<drovan::Detection>& found) {
    py::array_t<float> rows({static_cast<py::ssize_t>(found.size()), kColumns});
    auto out = rows.mutable_unchecked<2>();
    for (py::ssize_t r = 0; r < out.shape(0); ++r) {
        const drovan::Detection& d = found[static_cast<std::size_t>(r)];
        out(r, 0) = d.x1;
        out(r, 1) = d.y1;
        out(r, 2) = d.x2;
        out(r, 3) = d.y2;
        out(r, 4) = d.score;
        // A float holds whole numbers exactly up to 2^24, so component indices below that survive
        // the conversion.
        out(r, 5) = static_cast<float>(d.component);
    }
    return rows;
}

std::function<void(int, int, std::size_t)> copyCheck(const std::vector<const drovan::Detector*>& detectors,
                                                     const drovan::Options& options) {
    // Captured by reference: passing a temporary as either argument would leave the check
    // dangling.
    return [&detectors, &options](int rows, int cols, std::size_t bytes) {
        drovan::requireMemoryFor(detectors, rows, cols, bytes, options);
    };
}

}  // namespace drovan_python
