// The evaluation of records against annotations in the Python module.
#ifndef DROVAN_PYTHON_EVALUATE_H
#define DROVAN_PYTHON_EVALUATE_H

#include <pybind11/pybind11.h>

namespace drovan_python {

// Adds drovan.evaluate to m.
void bindEvaluate(pybind11::module_& m);

}  // namespace drovan_python

#endif
