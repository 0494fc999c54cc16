// drovan.Detector.detect_many: the library's images in flight over an
// iterable of numpy images, one result at a time in input order.
#ifndef DROVAN_PYTHON_IN_FLIGHT_H
#define DROVAN_PYTHON_IN_FLIGHT_H

#include <pybind11/pybind11.h>

namespace drovan_python {

// requires: m has the class Detector.
// ensures: Detector has detect_many(images, threshold, overlap, threads,
//          jobs), and m the iterator class it returns.
void bindInFlight(pybind11::module_& m);

}  // namespace drovan_python

#endif
