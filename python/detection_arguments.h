// What the detecting functions of the module share: their options as the
// library takes them, their results as numpy rows, the memory check of an
// image that must be copied.
#ifndef DROVAN_PYTHON_DETECTION_ARGUMENTS_H
#define DROVAN_PYTHON_DETECTION_ARGUMENTS_H

#include <drovan/detector.hpp>

#include <pybind11/numpy.h>

#include <cstddef>
#include <functional>
#include <optional>
#include <vector>

namespace drovan_python {

// The threshold comes as a double, so that one beyond the float range is
// refused rather than made infinite.
// throws: pybind11::value_error for a threshold, an overlap or a thread
//         count that no detection can use, saying which.
drovan::Options detectionOptions(std::optional<double> threshold, double overlap, int threads);

// requires: the interpreter's lock is held.
// ensures: one row per detection, best first: x1 y1 x2 y2 score component.
pybind11::array_t<float> detectionRows(const std::vector<drovan::Detection>& found);

// ensures: a check, for viewImage, of a copy of the image against the memory
//          limit before it is made; it refers to detectors and options,
//          which must outlive it.
std::function<void(int, int, std::size_t)> copyCheck(const std::vector<const drovan::Detector*>& detectors,
                                                     const drovan::Options& options);

}  // namespace drovan_python

#endif
