// Tests that run a vector stage on every target: each target is a case of
// its own, named after it, and a target that this processor does not run is
// skipped with a message saying so.
#ifndef DROVAN_TESTS_SUPPORT_VECTOR_TARGETS_H
#define DROVAN_TESTS_SUPPORT_VECTOR_TARGETS_H

#include "numeric/cpu_target.h"

#include <gtest/gtest.h>

#include <optional>
#include <ostream>
#include <string>

namespace drovan {

// Names the target in the messages of failed tests.
inline void PrintTo(VectorTarget target, std::ostream* out) { *out << vectorTargetName(target); }

}  // namespace drovan

namespace testtargets {

// Every target, widest first.
inline auto allTargets() {
    return testing::Values(drovan::VectorTarget::kAvx512, drovan::VectorTarget::kAvx2,
                           drovan::VectorTarget::kBaseline);
}

inline std::string targetCaseName(const testing::TestParamInfo<drovan::VectorTarget>& info) {
    return drovan::vectorTargetName(info.param);
}

// A fixture whose cases skip a target that this processor lacks.
class OnEveryTarget : public testing::TestWithParam<drovan::VectorTarget> {
protected:
    void SetUp() override {
        if (!drovan::targetSupported(GetParam())) {
            GTEST_SKIP() << "this processor does not run the " << drovan::vectorTargetName(GetParam())
                         << " target";
        }
    }
    drovan::VectorTarget target() const { return GetParam(); }
};

// ensures: the name of a target that this processor does not run, or none
//          when it runs every one.
inline std::optional<std::string> lackedTargetName() {
    for (drovan::VectorTarget target : {drovan::VectorTarget::kAvx512, drovan::VectorTarget::kAvx2}) {
        if (!drovan::targetSupported(target)) {
            return drovan::vectorTargetName(target);
        }
    }
    return std::nullopt;
}

}  // namespace testtargets

#endif
