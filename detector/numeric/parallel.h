// Spreading independent pieces of work over the machine's cores.
#ifndef DROVAN_NUMERIC_PARALLEL_H
#define DROVAN_NUMERIC_PARALLEL_H

#include <algorithm>
#include <atomic>
#include <thread>
#include <vector>

// requires: task(i) for different i touch disjoint data (or only read shared
//           data), so the order in which they run cannot change a result.
// ensures: task(i) has run exactly once for every i in [0, count) when the
//          call returns; with one core, or one task, everything runs on the
//          calling thread.
template <typename Task>
void runInParallel(int count, Task task) {
    const int workers = std::min<int>(count, static_cast<int>(std::max(1u, std::thread::hardware_concurrency())));
    if (workers <= 1) {
        for (int i = 0; i < count; ++i) {
            task(i);
        }
        return;
    }
    std::atomic<int> next(0);
    auto work = [&]() {
        for (int i = next++; i < count; i = next++) {
            task(i);
        }
    };
    std::vector<std::thread> threads;
    threads.reserve(workers - 1);
    for (int w = 1; w < workers; ++w) {
        threads.emplace_back(work);
    }
    work();
    for (std::thread& t : threads) {
        t.join();
    }
}

#endif
