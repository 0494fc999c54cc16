// A request from outside a call that it end early: a flag that any thread
// (or a signal handler) may raise, and a time after which the call should
// not go on. Long calls poll it between their tasks, so that it costs an
// atomic load per task and nothing inside them.
#ifndef DROVAN_NUMERIC_STOP_CONDITION_H
#define DROVAN_NUMERIC_STOP_CONDITION_H

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <stdexcept>

namespace drovan {

enum class StopReason { None, Requested, DeadlinePassed };

// The exception with which a call ends when its stop condition is met.
// what() says which of the two it was, without a prefix.
class Stopped : public std::runtime_error {
public:
    explicit Stopped(StopReason reason);
    StopReason reason() const { return reason_; }

private:
    StopReason reason_;
};

class StopCondition {
public:
    using Clock = std::chrono::steady_clock;

    // ensures: a condition that is never met.
    StopCondition() = default;

    // ensures: met once *flag is true (when flag is not null) or once the
    //          steady clock reaches deadline (when one is given).
    StopCondition(std::shared_ptr<const std::atomic<bool>> flag, std::optional<Clock::time_point> deadline);

    // ensures: why the condition is met now, StopReason::None while it is
    //          not. A raised flag is named before a passed deadline.
    StopReason reason() const {
        if (flag_ && flag_->load(std::memory_order_relaxed)) {
            return StopReason::Requested;
        }
        if (deadline_ && Clock::now() >= *deadline_) {
            return StopReason::DeadlinePassed;
        }
        return StopReason::None;
    }

    // throws: Stopped when the condition is met.
    void throwIfMet() const {
        if (const StopReason why = reason(); why != StopReason::None) {
            throw Stopped(why);
        }
    }

    // ensures: whether the condition can ever be met.
    bool canBeMet() const { return flag_ || deadline_; }

private:
    std::shared_ptr<const std::atomic<bool>> flag_;
    std::optional<Clock::time_point> deadline_;
};

}  // namespace drovan

#endif
