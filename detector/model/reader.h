// Reading a MAT model file into a Model record.
#ifndef DROVAN_MODEL_READER_H
#define DROVAN_MODEL_READER_H

#include "drovan.h"

#include <string>

// requires: model is new or released.
// ensures: true and model filled from the file at path; or false, model
//          released, and error holding one line (without the "ERROR >> "
//          prefix) that says what is wrong and where. Never reads outside a
//          matio array, never ends the process.
bool readModelFile(const std::string& path, Model* model, std::string* error);

// requires: model holds no arrays or matrices (new or released).
// ensures: every field of model holds the default of a file without that
//          entry: "-" for class and year, "" for note, null arrays, -1 counts,
//          indices and scalars, thresh -1.
void setModelDefaults(Model* model);

#endif
