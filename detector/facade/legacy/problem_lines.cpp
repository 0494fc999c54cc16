/*
 * Turns the problems of a detection into fixed lines of text and prints them on standard output as
 * they are reported.
 */
#include "facade/legacy/problem_lines.h"

#include <iostream>
#include <mutex>

namespace drovan {

std::string problemLine(Problem problem) {
    switch (problem) {
        case Problem::kGrammarCycle:
            return "ERROR >> Cycle detected in grammar!";
        case Problem::kImageNotColour:
            return "Invalid input";
        case Problem::kScaleFactorAboveOne:
        case Problem::kScaledToNothing:
            return "Invalid scaling factor";
        case Problem::kFilterRunOutsideFilters:
            return "Invalid input: start/end";
        case Problem::kFilterPlanesDiffer:
            return "Invalid input: B";
        case Problem::kFilterLargerThanMap:
            return "Invalid input: B should be smaller than A";
        // Leaves the switch for the shared return below, which also gives a value outside the
        // enumeration a line.
        case Problem::kThreadNotStarted:
            break;
    }
    return "Error creating threads";
}

ProblemReport printedProblems() {
    return ProblemReport([](Problem problem) {
        // Being static, the mutex is shared by the reports of every call of printedProblems, so
        // concurrent detections take turns as well.
        static std::mutex mutex;
        std::lock_guard<std::mutex> lock(mutex);
        std::cout << problemLine(problem) << std::endl;
    });
}

}  // namespace drovan
