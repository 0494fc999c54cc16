// Between the model record and drovan.h's Model, whose arrays are plain
// new[] arrays with separate counts and whose weights are OpenCV C matrices.
#ifndef DROVAN_FACADE_LEGACY_RECORD_CONVERSION_H
#define DROVAN_FACADE_LEGACY_RECORD_CONVERSION_H

#include "drovan.h"
#include "model/model_record.h"
#include "model/reader.h"

#include <string>

namespace drovan {

// requires: model is new or released (holds no arrays or matrices).
// ensures: model holds every file field of record, as the reader has always
//          filled it: each present array a new[] array of its values (of
//          length 0 when empty) with its count, each absent one null with
//          count -1; weights new CV_64FC1 matrices of the record's sizes;
//          the pairs maxsize, minsize and detwindow two values; every
//          LowerBound's columns 1 and every BoxPredictor's count the length
//          of its y2 (each of its arrays holds at least that many values);
//          run-time fields empty, scoreTemplatesCount -1. Model::release
//          frees all of it.
void toLegacyModel(const ModelRecord& record, Model* model);

// requires: every non-null array of model holds at least as many elements
//           as its count says (the pairs maxsize, minsize and detwindow
//           two), the same trust that Model::release puts in a model.
// ensures: the file fields of model as a record, for a model built or
//          edited by hand as well as a loaded one: a null array becomes an
//          absent one; a non-null array holds max(count, 0) values; a
//          weight matrix of three dimensions is copied value by value
//          whatever its depth, one of another rank becomes absent (such a
//          filter cannot be applied); indices, counts of the file (numfilters
//          and the like) and every other value are copied as they are, valid
//          or not. The run-time fields are not part of a record.
ModelRecord fromLegacyModel(const Model& model);

}  // namespace drovan

// requires: model is new or released.
// ensures: true and model filled from the file at path (readModelRecord,
//          then toLegacyModel); or false, model at its defaults, and error
//          holding the reader's line. Never ends the process.
bool readModelFile(const std::string& path, Model* model, std::string* error);

// requires: model holds no arrays or matrices (new or released).
// ensures: every field of model holds the default of a file without that
//          entry: "-" for class and year, "" for note, null arrays, -1 counts,
//          indices and scalars, thresh -1.
void setModelDefaults(Model* model);

#endif
