// The words in which Drovan's interfaces and programs refuse a detection
// threshold or an overlap that no detection can use, so that the C++
// interface, the Python module and spotbatch say the same thing.
#ifndef DROVAN_OPTION_VALUES_HPP
#define DROVAN_OPTION_VALUES_HPP

#include <drovan/detector.hpp>

#include <string>

namespace drovan {

// ensures: "" when threshold is a finite number that a float holds;
//          otherwise "threshold takes a finite number, not 'T'", with T the
//          value in the shortest form that reads back as it.
DROVAN_API std::string thresholdProblem(double threshold);

// ensures: "" when overlap lies from 0 to 1, both included; otherwise
//          "overlap takes a number from 0 to 1, not 'O'", O as above.
DROVAN_API std::string overlapProblem(double overlap);

// The same refusals for a value as the caller wrote it, which may hold no
// number at all: "threshold takes a finite number, not '<given>'".
DROVAN_API std::string thresholdRefusal(const std::string& given);
DROVAN_API std::string overlapRefusal(const std::string& given);

}  // namespace drovan

#endif
