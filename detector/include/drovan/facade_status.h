// What drovan.h's facade reports beside its own functions, whose results
// cannot tell a failed detection from one that found nothing.
#ifndef DROVAN_FACADE_STATUS_H
#define DROVAN_FACADE_STATUS_H

#include "drovan.h"

namespace drovan {

// ensures: true when the last detection the calling thread ran through
//          Drovan::detect or makeDetection could not be carried out: it
//          printed one "ERROR: " line on standard error (for instance when
//          the image needs more working memory than a detection may use)
//          and gave no detection matrix. False after a detection that ran,
//          whatever it found, and before the thread's first one.
DROVAN_EXPORT bool lastDetectionFailed();

}  // namespace drovan

#endif
