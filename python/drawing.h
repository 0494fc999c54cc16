// drovan.draw: the C++ interface's drawDetections on numpy images.
#ifndef DROVAN_PYTHON_DRAWING_H
#define DROVAN_PYTHON_DRAWING_H

#include <pybind11/pybind11.h>

namespace drovan_python {

// ensures: m has draw(image, detections).
void bindDrawing(pybind11::module_& m);

}  // namespace drovan_python

#endif
