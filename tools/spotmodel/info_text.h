// spotmodel info's report for people: the model's JSON description in
// words, one fact per line.
#ifndef DROVAN_SPOTMODEL_INFO_TEXT_H
#define DROVAN_SPOTMODEL_INFO_TEXT_H

#include <string>

namespace spotmodel {

// requires: json is what drovan::modelInfoJson wrote.
// ensures: the report: the model's settings and counts, a block per
//          component (root, then each part with its size, anchor, scale
//          step, deformation and offset), and, for a grammar that is not a
//          plain mixture, the grammar as an indented tree. Numbers in
//          general notation with six significant digits; text from the file
//          made printable.
// throws: nlohmann::json::exception when json is not such a description.
std::string infoText(const std::string& json);

}  // namespace spotmodel

#endif
