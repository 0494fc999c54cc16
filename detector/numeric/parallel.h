// One process-wide pool of worker threads, and the share of it that one
// call may use.
//
// The pool is started on first use with one worker less than the CPUs the
// process may run on (its affinity mask); the thread that asks for parallel
// work always takes part in it, so work goes on, with the same results, when
// no worker could be started. A thread that finds no work keeps its core a
// fraction of a millisecond before it sleeps, so that loops which follow each
// other closely find the workers awake.
#ifndef DROVAN_NUMERIC_PARALLEL_H
#define DROVAN_NUMERIC_PARALLEL_H

#include "numeric/stop_condition.h"

#include <atomic>
#include <memory>
#include <type_traits>
#include <utility>

namespace drovan {

// ensures: the number of CPUs in the process's affinity mask, at least 1.
int availableCpus();

// ensures: the number of worker threads the pool runs (0 when none could be
//          started); starts the pool when it is not running yet.
int poolWorkers();

// The threads one call may use, shared by every parallel loop it runs,
// nested ones included.
class Parallelism {
public:
    // ensures: threads() == threads, or availableCpus() when threads <= 0.
    explicit Parallelism(int threads = 0);

    int threads() const { return threads_; }

    // ensures: the same budget, shared with this one, whose loops end with
    //          Stopped once stop is met: every task checks it before it
    //          starts, so a loop ends within one task's time of the stop.
    Parallelism stoppedBy(const StopCondition& stop) const;

    // The condition under which this call's loops end early.
    const StopCondition& stop() const { return stop_; }

    // requires: task(i) for different i touch disjoint data or only read
    //           shared data, so the order in which they run cannot change a
    //           result.
    // ensures: task(i) has run exactly once for every i in [0, count), on the
    //          calling thread and at most threads() - 1 workers at a time
    //          (this loop and every loop nested in its tasks together).
    //          Indices are handed out in increasing order, so putting the
    //          longest tasks first balances the load.
    // throws: the first exception a task threw, once every started task has
    //         ended; the tasks not yet started then do not run. Stopped,
    //         in the same way, once stop() is met before a task starts.
    template <typename Task>
    void forEach(int count, Task&& task) const {
        using Fn = std::remove_reference_t<Task>;
        run(count, [](void* fn, int i) { (*static_cast<Fn*>(fn))(i); }, const_cast<void*>(static_cast<const void*>(&task)));
    }

private:
    void run(int count, void (*call)(void*, int), void* fn) const;

    int threads_;
    // Workers this call may still add to its loops.
    std::shared_ptr<std::atomic<int>> spareWorkers_;
    StopCondition stop_;
};

}  // namespace drovan

#endif
