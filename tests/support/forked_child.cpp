/*
 * Two bounded waits for tests that fork: a meeting of the pool's threads before the fork, and a
 * polled wait for the child after it.
 */
#include "support/forked_child.h"

#include "numeric/parallel.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace forkedchild {

bool everyWorkerHasStarted() {
    // The calling thread counts as well: 3 workers make 4 indices.
    const int threads = drovan::poolWorkers() + 1;
    std::atomic<int> inside{0};
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    // Every index waits until all threads are in, so each thread holds one.
    drovan::Parallelism(threads).forEach(threads, [&](int) {
        ++inside;
        // Past the deadline the waiting threads leave, so the loop ends and the count falls short.
        while (inside < threads && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::yield();
        }
    });
    return inside == threads;
}

int exitStatusOf(pid_t child) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(2);
    int status = 0;
    // WNOHANG gives 0 while the child still runs, which keeps the deadline check reachable.
    while (waitpid(child, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > deadline) {
            kill(child, SIGKILL);
            // Blocks until the killed child is reaped, so no zombie remains.
            waitpid(child, &status, 0);
            ADD_FAILURE() << "the child hung";
            return -1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (!WIFEXITED(status)) {
        ADD_FAILURE() << "the child ended by signal " << WTERMSIG(status);
        return -1;
    }
    return WEXITSTATUS(status);
}

}  // namespace forkedchild
