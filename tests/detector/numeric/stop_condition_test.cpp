// The stop condition of a call, and the loops that end once it is met.
#include "numeric/parallel.h"
#include "numeric/stop_condition.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

using drovan::Parallelism;
using drovan::StopCondition;
using drovan::StopReason;
using Clock = StopCondition::Clock;

TEST(StopCondition, NamesWhyItIsMet) {
    struct Case {
        const char* name;
        std::optional<bool> flag;  // empty: no flag
        std::optional<Clock::duration> deadlineFromNow;
        StopReason expected;
    };
    const auto hour = std::chrono::hours(1);
    const std::vector<Case> cases = {
        {"nothing", std::nullopt, std::nullopt, StopReason::None},
        {"a lowered flag", false, std::nullopt, StopReason::None},
        {"a raised flag", true, std::nullopt, StopReason::Requested},
        {"a deadline to come", std::nullopt, hour, StopReason::None},
        {"a passed deadline", std::nullopt, -hour, StopReason::DeadlinePassed},
        {"a lowered flag and a passed deadline", false, -hour, StopReason::DeadlinePassed},
        {"a raised flag and a passed deadline", true, -hour, StopReason::Requested},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::shared_ptr<std::atomic<bool>> flag;
        if (c.flag) {
            flag = std::make_shared<std::atomic<bool>>(*c.flag);
        }
        std::optional<Clock::time_point> deadline;
        if (c.deadlineFromNow) {
            deadline = Clock::now() + *c.deadlineFromNow;
        }
        const StopCondition stop(flag, deadline);
        EXPECT_EQ(stop.reason(), c.expected);
        EXPECT_EQ(stop.canBeMet(), c.flag.has_value() || c.deadlineFromNow.has_value());
        if (c.expected == StopReason::None) {
            EXPECT_NO_THROW(stop.throwIfMet());
            continue;
        }
        try {
            stop.throwIfMet();
            ADD_FAILURE() << "not thrown";
        } catch (const drovan::Stopped& e) {
            EXPECT_EQ(e.reason(), c.expected);
            EXPECT_EQ(std::string(e.what()), c.expected == StopReason::Requested
                                                 ? "the detection was stopped"
                                                 : "the detection was stopped: its deadline passed");
        }
    }
    // The flag is shared, not copied: raising it later meets the condition.
    auto flag = std::make_shared<std::atomic<bool>>(false);
    const StopCondition later(flag, std::nullopt);
    *flag = true;
    EXPECT_EQ(later.reason(), StopReason::Requested);
}

// Raises the flag and gives every thread time to see it, so that no task
// may start after this returns.
void raiseAndSettle(std::atomic<bool>& flag, std::atomic<bool>& settled) {
    flag = true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    settled = true;
}

// A task raises the flag; the loop ends with Stopped once the tasks already
// started have ended, and the tasks after them never run.
TEST(StopCondition, LoopEndsOnceAStopIsRequestedAndStartsNoFurtherTask) {
    constexpr int kCount = 2000;
    constexpr int kStopAt = 40;
    for (const int threads : {1, 4}) {
        SCOPED_TRACE("threads " + std::to_string(threads));
        auto flag = std::make_shared<std::atomic<bool>>(false);
        std::atomic<bool> settled{false};
        const Parallelism loops = Parallelism(threads).stoppedBy(StopCondition(flag, std::nullopt));
        std::vector<std::atomic<int>> runs(kCount);
        std::atomic<int> started{0};
        std::atomic<int> lateStarts{0};  // after the flag was up and seen
        EXPECT_THROW(loops.forEach(kCount,
                                   [&](int i) {
                                       lateStarts += settled ? 1 : 0;
                                       ++started;
                                       ++runs[static_cast<size_t>(i)];
                                       if (i == kStopAt) {
                                           raiseAndSettle(*flag, settled);
                                       }
                                   }),
                     drovan::Stopped);
        EXPECT_LT(started.load(), kCount);
        // Only a thread that was past its check when the flag went up, and
        // then kept from running for the whole settling time, starts late.
        EXPECT_LE(lateStarts.load(), threads - 1);
        if (threads == 1) {
            EXPECT_EQ(started.load(), kStopAt + 1);
        }
        for (int i = 0; i < kCount; ++i) {
            ASSERT_LE(runs[static_cast<size_t>(i)], 1) << "index " << i;
        }
        // The stoppable budget runs on once the flag is lowered, and the
        // same budget without the condition never stopped.
        *flag = false;
        started = 0;
        loops.forEach(kCount, [&](int) { ++started; });
        Parallelism(threads).forEach(kCount, [&](int) { ++started; });
        EXPECT_EQ(started.load(), 2 * kCount);
    }
}

TEST(StopCondition, PassedDeadlineRunsNoTaskAndNestedLoopsStopToo) {
    const Parallelism late = Parallelism(4).stoppedBy(StopCondition(nullptr, Clock::now() - std::chrono::seconds(1)));
    std::atomic<int> ran{0};
    try {
        late.forEach(100, [&](int) { ++ran; });
        ADD_FAILURE() << "not stopped";
    } catch (const drovan::Stopped& e) {
        EXPECT_EQ(e.reason(), StopReason::DeadlinePassed);
    }
    EXPECT_EQ(ran.load(), 0);

    // A loop nested in a task of a stoppable loop stops with it.
    auto flag = std::make_shared<std::atomic<bool>>(false);
    const Parallelism outer = Parallelism(4).stoppedBy(StopCondition(flag, std::nullopt));
    std::atomic<bool> settled{false};
    std::atomic<int> inner{0};
    EXPECT_THROW(outer.forEach(8,
                               [&](int) {
                                   outer.forEach(1000, [&](int) {
                                       if (++inner == 10) {
                                           raiseAndSettle(*flag, settled);
                                       }
                                   });
                               }),
                 drovan::Stopped);
    EXPECT_LT(inner.load(), 8 * 1000);
}

}  // namespace
