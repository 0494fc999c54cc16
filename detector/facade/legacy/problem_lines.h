// The lines drovan.h's entry points print for the problems a detection
// meets, as they arise.
#ifndef DROVAN_FACADE_LEGACY_PROBLEM_LINES_H
#define DROVAN_FACADE_LEGACY_PROBLEM_LINES_H

#include "numeric/problems.h"

#include <string>

namespace drovan {

// ensures: the line (without its end of line) that reports problem.
std::string problemLine(Problem problem);

// ensures: a report that writes each problem's line, with an end of line,
//          on standard output and flushes it at once, so that the line
//          stands where the problem arose among the rest of the output;
//          lines from different threads never mix.
ProblemReport printedProblems();

}  // namespace drovan

#endif
