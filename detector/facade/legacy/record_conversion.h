// Between the facade's Model and the record a detection is prepared from.
#ifndef DROVAN_FACADE_LEGACY_RECORD_CONVERSION_H
#define DROVAN_FACADE_LEGACY_RECORD_CONVERSION_H

#include "drovan.h"
#include "model/model_record.h"

namespace drovan {

// ensures: the file fields of model as a record; arrays the model lacks stay
//          absent, counts are trusted only together with their arrays.
ModelRecord fromLegacyModel(const Model& model);

}  // namespace drovan

#endif
