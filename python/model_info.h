// Python's view of a model: Detector.info() and drovan.draw_model().
#ifndef DROVAN_PYTHON_MODEL_INFO_H
#define DROVAN_PYTHON_MODEL_INFO_H

#include <pybind11/pybind11.h>

namespace drovan_python {

// requires: module already holds the class Detector.
// ensures: Detector.info and the function draw_model are bound.
void bindModelInfo(pybind11::module_& module);

}  // namespace drovan_python

#endif
