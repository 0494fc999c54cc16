// Reading a MAT model file into a model record.
#ifndef DROVAN_MODEL_READER_H
#define DROVAN_MODEL_READER_H

#include "model/model_record.h"

#include <string>

namespace drovan {

// requires: record and error are not null.
// ensures: true and *record filled from the file at path, every value
//          converted as the model record describes and every value that
//          sizes a detection inside the ranges of model/model_limits.h; or
//          false, *record at its defaults, and *error holding one line
//          (with no prefix of the programs) that says what is wrong and
//          where, with text from the file passed through printable().
//          Never reads outside a matio array, never ends the process, and
//          never hands a MATLAB 7.3 (HDF5-based) file to matio.
bool readModelRecord(const std::string& path, ModelRecord* record, std::string* error);

}  // namespace drovan

#endif
