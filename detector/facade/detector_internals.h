// What parts of the library beside the detection reach inside a Detector.
#ifndef DROVAN_FACADE_DETECTOR_INTERNALS_H
#define DROVAN_FACADE_DETECTOR_INTERNALS_H

#include "drovan/detector.hpp"
#include "model/model_record.h"

namespace drovan {

struct DetectorInternals {
    // ensures: the record that detector's model was prepared from, as the
    //          reader filled it; it lives as long as detector.
    static const ModelRecord& record(const Detector& detector);
};

}  // namespace drovan

#endif
