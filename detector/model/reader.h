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

#endif
