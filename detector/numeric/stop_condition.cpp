/*
 * Builds the stop condition and the exception it throws, whose text is chosen from the reason.
 */
#include "numeric/stop_condition.h"

#include <utility>

namespace drovan {

namespace {

// Every reason other than DeadlinePassed, None included, gets the general text.
const char* describe(StopReason reason) {
    return reason == StopReason::DeadlinePassed ? "the detection was stopped: its deadline passed"
                                                : "the detection was stopped";
}

}  // namespace

Stopped::Stopped(StopReason reason) : std::runtime_error(describe(reason)), reason_(reason) {}

StopCondition::StopCondition(std::shared_ptr<const std::atomic<bool>> flag, std::optional<Clock::time_point> deadline)
    : flag_(std::move(flag)), deadline_(deadline) {}

}  // namespace drovan
