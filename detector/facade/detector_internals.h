// What parts of the library beside the detection reach inside a Detector.
#ifndef DROVAN_FACADE_DETECTOR_INTERNALS_H
#define DROVAN_FACADE_DETECTOR_INTERNALS_H

#include "drovan/detector.hpp"
#include "model/model_record.h"

#include <cstddef>
#include <vector>

namespace drovan {

struct DetectorInternals {
    // ensures: the record that detector's model was prepared from, as the
    //          reader filled it; it lives as long as detector.
    static const ModelRecord& record(const Detector& detector);

    // requires: no entry of detectors is null; rows, cols > 0.
    // ensures: the working memory a detection of a rows x cols image with
    //          every one of detectors needs, as the memory check counts it.
    static std::size_t memoryNeed(const std::vector<const Detector*>& detectors, int rows, int cols);
};

}  // namespace drovan

#endif
