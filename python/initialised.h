// Instances of drovan.Detector whose __init__ never ran, as
// drovan.Detector.__new__(drovan.Detector) makes them: their storage holds
// no detector, so every method refuses them before touching it.
#ifndef DROVAN_PYTHON_INITIALISED_H
#define DROVAN_PYTHON_INITIALISED_H

#include <drovan/detector.hpp>

namespace drovan_python {

// requires: the interpreter's lock is held; detector is the C++ side of a
//           drovan.Detector argument.
// ensures: detector, when its instance was initialised.
// throws: pybind11::type_error, saying how to make one, otherwise.
const drovan::Detector& initialised(const drovan::Detector& detector);

}  // namespace drovan_python

#endif
