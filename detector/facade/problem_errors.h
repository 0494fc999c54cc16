// How the C++ interface, which prints nothing, turns the problems a
// preparation or a detection meets into its errors.
#ifndef DROVAN_FACADE_PROBLEM_ERRORS_H
#define DROVAN_FACADE_PROBLEM_ERRORS_H

#include "numeric/problems.h"

#include <mutex>
#include <optional>
#include <string>

namespace drovan {

// ensures: the words of an Error that reports problem.
std::string problemMessage(Problem problem);

// Keeps the first problem reported through report(), from any number of
// threads at once; it must outlive every use of that report.
class FirstProblem {
public:
    // ensures: a report that keeps its first problem here.
    ProblemReport report();

    // ensures: the first problem reported, if any.
    std::optional<Problem> problem() const;

    // throws: Error with prefix followed by problemMessage of the first
    //         problem, when there is one.
    void throwIfAny(const std::string& prefix = std::string()) const;

private:
    mutable std::mutex mutex_;
    std::optional<Problem> first_;
};

}  // namespace drovan

#endif
