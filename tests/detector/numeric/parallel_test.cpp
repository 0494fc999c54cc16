#include "numeric/parallel.h"
#include "support/forked_child.h"

#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>
#include <vector>

namespace {

using drovan::Parallelism;

// Keeps a task busy long enough for other threads to join the loop.
void spin() {
    const auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(200);
    while (std::chrono::steady_clock::now() < until) {
    }
}

// Counts the threads inside a loop at any one time.
struct Occupancy {
    std::atomic<int> inside{0};
    std::atomic<int> most{0};
    void enter() {
        const int now = ++inside;
        int seen = most.load();
        while (now > seen && !most.compare_exchange_weak(seen, now)) {
        }
    }
    void leave() { --inside; }
};

TEST(Parallelism, RunsEveryIndexExactlyOnce) {
    for (int count : {0, 1, 2, 7, 1000}) {
        std::vector<std::atomic<int>> runs(static_cast<size_t>(count));
        Parallelism().forEach(count, [&](int i) { ++runs[static_cast<size_t>(i)]; });
        for (int i = 0; i < count; ++i) {
            EXPECT_EQ(runs[static_cast<size_t>(i)], 1) << "count " << count << " index " << i;
        }
    }
}

TEST(Parallelism, OneThreadRunsEverythingOnTheCaller) {
    const std::thread::id caller = std::this_thread::get_id();
    std::atomic<bool> elsewhere{false};
    Parallelism(1).forEach(64, [&](int) {
        spin();
        if (std::this_thread::get_id() != caller) {
            elsewhere = true;
        }
    });
    EXPECT_FALSE(elsewhere);
}

TEST(Parallelism, NestedLoopsTogetherStayWithinTheCallsThreads) {
    if (drovan::poolWorkers() < 3) {
        GTEST_SKIP() << "needs at least four CPUs";
    }
    Occupancy occupancy;
    std::mutex mutex;
    std::set<std::thread::id> threads;
    const Parallelism parallel(3);
    std::atomic<int> inner{0};
    // Tasks wait (for a while at most) until a worker has joined, so that a
    // busy machine that is slow to wake the workers cannot leave every task
    // to the caller.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    const auto joined = [&] {
        std::lock_guard<std::mutex> lock(mutex);
        return threads.size() > 1;
    };
    parallel.forEach(8, [&](int) {
        parallel.forEach(8, [&](int) {
            occupancy.enter();
            {
                std::lock_guard<std::mutex> lock(mutex);
                threads.insert(std::this_thread::get_id());
            }
            spin();
            while (!joined() && std::chrono::steady_clock::now() < deadline) {
                std::this_thread::yield();
            }
            ++inner;
            occupancy.leave();
        });
    });
    EXPECT_EQ(inner, 64);
    EXPECT_LE(occupancy.most, 3);
    EXPECT_GT(threads.size(), 1u) << "the workers never joined";
}

TEST(Parallelism, FirstExceptionReachesTheCallerAndLaterTasksDoNotStart) {
    // On one thread the indices run in order, so none after the failing one
    // starts. (On many, how many others start before the failure is seen
    // depends on how the threads are scheduled.)
    for (int threads : {1, 0}) {
        SCOPED_TRACE(threads);
        std::atomic<int> ran{0};
        EXPECT_THROW(Parallelism(threads).forEach(100000,
                                                  [&](int i) {
                                                      ++ran;
                                                      if (i == 3) {
                                                          throw std::runtime_error("task failed");
                                                      }
                                                  }),
                     std::runtime_error);
        if (threads == 1) {
            EXPECT_EQ(ran, 4);
        }
    }
    // The pool still serves later loops.
    std::atomic<int> after{0};
    Parallelism().forEach(100, [&](int) { ++after; });
    EXPECT_EQ(after, 100);
}

TEST(Parallelism, LoopsFromManyThreadsAtOnceAllComplete) {
    std::vector<std::thread> callers;
    std::atomic<long> total{0};
    for (int t = 0; t < 8; ++t) {
        callers.emplace_back([&] {
            for (int round = 0; round < 20; ++round) {
                Parallelism().forEach(50, [&](int i) { total += i; });
            }
        });
    }
    for (std::thread& t : callers) {
        t.join();
    }
    EXPECT_EQ(total, 8L * 20 * (49 * 50 / 2));
}

TEST(Parallelism, AForkedChildRunsLoopsWithWorkersOfItsOwn) {
    ASSERT_TRUE(forkedchild::everyWorkerHasStarted()) << "the parent's workers never all joined a loop";
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        std::atomic<int> runs{0};
        Parallelism().forEach(1000, [&](int) {
            spin();
            ++runs;
        });
        _exit(runs == 1000 ? 0 : 1);
    }
    EXPECT_EQ(forkedchild::exitStatusOf(child), 0);
}

// The address and thread sanitizers map memory of their own for every
// thread and allocation, so a process of theirs cannot run under a tight
// address-space limit.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define DROVAN_UNDER_MAPPING_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define DROVAN_UNDER_MAPPING_SANITIZER 1
#endif
#endif

TEST(Parallelism, WorkersThatCannotStartLeaveTheWholeLoopToTheCaller) {
#ifdef DROVAN_UNDER_MAPPING_SANITIZER
    GTEST_SKIP() << "sanitizer builds cannot run under an address-space limit";
#endif
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // A forked child starts its own workers on its first loop; with no
        // room for another thread's stack, none of them can start. The C
        // library keeps the stacks of the parent's threads for new ones,
        // so threads that stay blocked take them up first.
        std::mutex hold;
        std::unique_lock<std::mutex> held(hold);
        std::vector<std::thread> occupants;
        for (int k = 0; k < 64; ++k) {
            occupants.emplace_back([&hold] { std::lock_guard<std::mutex> wait(hold); });
        }
        long pages = 0;
        std::ifstream("/proc/self/statm") >> pages;
        const rlim_t room = static_cast<rlim_t>(pages) * sysconf(_SC_PAGESIZE) + (rlim_t(1) << 20);
        const rlimit limit{room, room};
        if (setrlimit(RLIMIT_AS, &limit) != 0) {
            _exit(2);
        }
        const std::thread::id caller = std::this_thread::get_id();
        std::vector<std::atomic<int>> runs(1000);
        std::atomic<bool> elsewhere{false};
        Parallelism(8).forEach(1000, [&](int i) {
            ++runs[static_cast<size_t>(i)];
            if (std::this_thread::get_id() != caller) {
                elsewhere = true;
            }
        });
        const bool once = std::all_of(runs.begin(), runs.end(), [](const std::atomic<int>& n) { return n == 1; });
        // Ends the occupants with the process.
        _exit(drovan::poolWorkers() == 0 && once && !elsewhere ? 0 : 1);
    }
    EXPECT_EQ(forkedchild::exitStatusOf(child), 0);
}

}  // namespace
