/*
 * Collects problems reported through a callback and turns the first into an exception. The
 * callback only records, under a mutex, so reporting threads carry on; throwIfAny raises the Error
 * later, on its caller's thread.
 */
#include "facade/problem_errors.h"

#include "drovan/detector.hpp"

namespace drovan {

std::string problemMessage(Problem problem) {
    switch (problem) {
        case Problem::kGrammarCycle:
            return "Cycle detected in grammar!";
        case Problem::kImageNotColour:
            return "an image without three channels reached the features";
        case Problem::kScaleFactorAboveOne:
            return "an image was resampled by a factor above 1";
        case Problem::kScaledToNothing:
            return "an image was resampled to no pixel";
        case Problem::kFilterRunOutsideFilters:
            return "a run of filters outside the model's filters";
        case Problem::kFilterPlanesDiffer:
            return "a filter's plane count differs from the feature map's";
        case Problem::kFilterLargerThanMap:
            return "a filter is larger than the feature map";
        case Problem::kThreadNotStarted:
            break;
    }
    // Reached by kThreadNotStarted and by a value outside the enumeration, so every path returns a
    // text.
    return "the thread of a filter could not be started";
}

// The callback captures this object's address, so the object must outlive every copy of it.
ProblemReport FirstProblem::report() {
    return ProblemReport([this](Problem problem) {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!first_) {
            first_ = problem;
        }
    });
}

std::optional<Problem> FirstProblem::problem() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return first_;
}

// Works on a copy taken under the lock, and leaves the problem stored, so a second call throws
// again.
void FirstProblem::throwIfAny(const std::string& prefix) const {
    if (const std::optional<Problem> first = problem()) {
        throw Error(prefix + problemMessage(*first));
    }
}

}  // namespace drovan
