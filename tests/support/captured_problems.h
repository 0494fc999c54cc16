// The problems a stage reports, kept in the order they arrive; safe to fill
// from several threads.
#ifndef DROVAN_TESTS_SUPPORT_CAPTURED_PROBLEMS_H
#define DROVAN_TESTS_SUPPORT_CAPTURED_PROBLEMS_H

#include "numeric/problems.h"

#include <memory>
#include <mutex>
#include <vector>

class CapturedProblems {
public:
    // The report stays usable after this object is copied or gone.
    drovan::ProblemReport report() const {
        auto kept = kept_;
        return drovan::ProblemReport([kept](drovan::Problem problem) {
            std::lock_guard<std::mutex> lock(kept->mutex);
            kept->problems.push_back(problem);
        });
    }

    std::vector<drovan::Problem> problems() const {
        std::lock_guard<std::mutex> lock(kept_->mutex);
        return kept_->problems;
    }

private:
    struct Kept {
        std::mutex mutex;
        std::vector<drovan::Problem> problems;
    };
    std::shared_ptr<Kept> kept_ = std::make_shared<Kept>();
};

#endif
