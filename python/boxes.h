// drovan.to_rects and drovan.clip: the C++ interface's box helpers on the
// (N, 6) arrays of detections.
#ifndef DROVAN_PYTHON_BOXES_H
#define DROVAN_PYTHON_BOXES_H

#include <pybind11/pybind11.h>

namespace drovan_python {

// ensures: m has to_rects(boxes) and clip(boxes, shape).
void bindBoxes(pybind11::module_& m);

}  // namespace drovan_python

#endif
