#include "initialised.h"

#include <pybind11/pybind11.h>

#include <typeinfo>

namespace py = pybind11;

namespace drovan_python {

const drovan::Detector& initialised(const drovan::Detector& detector) {
    // __new__ gives an instance storage for a detector but constructs none
    // there; the instance is registered under that storage only once
    // __init__ has constructed one.
    const py::detail::type_info* type = py::detail::get_type_info(typeid(drovan::Detector));
    if (!type || !py::detail::get_object_handle(&detector, type)) {
        throw py::type_error(
            "this drovan.Detector was never initialised: make one with drovan.Detector(path)");
    }
    return detector;
}

}  // namespace drovan_python
