// Text from model files made safe to print.
#ifndef DROVAN_MODEL_PRINTABLE_H
#define DROVAN_MODEL_PRINTABLE_H

#include <string>

namespace drovan {

// Also declared, exported, in drovan/detector.hpp; this declaration serves
// the parts of the library that stay free of OpenCV.
// ensures: text with every control character escaped (see detector.hpp).
std::string printable(const std::string& text);

}  // namespace drovan

#endif
