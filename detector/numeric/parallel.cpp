#include "numeric/parallel.h"

#include <pthread.h>
#include <sched.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <new>
#include <vector>

namespace drovan {

namespace {

// How long a thread that waits for the pool keeps its core before it goes
// to sleep. Waking a sleeping thread takes a hundred microseconds and more
// on some machines, several times the length of a short loop, and the loops
// of one detection follow each other within microseconds; a thread that
// waits a little longer than that gap gives its core back.
constexpr std::chrono::microseconds kSpinTime{250};

void pauseBriefly() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
}

// ensures: whether ready() became true within kSpinTime, asking it over and
//          over; lets another thread of this core run between the tries.
template <typename Ready>
bool spinUntil(Ready ready) {
    const auto end = std::chrono::steady_clock::now() + kSpinTime;
    for (;;) {
        for (int k = 0; k < 64; ++k) {
            if (ready()) {
                return true;
            }
            pauseBriefly();
        }
        if (std::chrono::steady_clock::now() > end) {
            return false;
        }
        sched_yield();
    }
}

// One parallel loop: its indices are taken by the thread that started it and
// by every worker that picked one of its tickets.
struct Loop {
    int count = 0;
    void (*call)(void*, int) = nullptr;
    void* fn = nullptr;
    const StopCondition* stop = nullptr;
    std::atomic<int> next{0};
    std::atomic<bool> failed{false};
    std::exception_ptr error;
    std::mutex mutex;  // guards error and the changes of helpers
    std::condition_variable helpersDone;
    std::atomic<int> helpers{0};  // workers inside the loop

    void work() {
        for (int i = next.fetch_add(1); i < count; i = next.fetch_add(1)) {
            try {
                stop->throwIfMet();
                call(fn, i);
            } catch (...) {
                std::lock_guard<std::mutex> lock(mutex);
                if (!error) {
                    error = std::current_exception();
                }
                failed = true;
                next = count;
            }
        }
    }
};

class WorkerPool {
public:
    static WorkerPool& shared() {
        static WorkerPool pool;
        return pool;
    }

    int workers() {
        std::lock_guard<std::mutex> lock(mutex_);
        startWorkersLocked();
        return static_cast<int>(threads_.size());
    }

    // ensures: up to tickets workers may join the loop; returns how many
    //          tickets were queued.
    int offer(Loop* loop, int tickets) {
        std::unique_lock<std::mutex> lock(mutex_);
        startWorkersLocked();
        tickets = std::min<int>(tickets, static_cast<int>(threads_.size()));
        for (int t = 0; t < tickets; ++t) {
            queue_.push_back(loop);
        }
        queued_ += tickets;
        // Woken workers take the lock at once: not held by the waker.
        lock.unlock();
        if (tickets == 1) {
            wake_.notify_one();
        } else if (tickets > 1) {
            wake_.notify_all();
        }
        return tickets;
    }

    // ensures: no worker joins the loop any more; returns how many of its
    //          tickets were still waiting.
    int withdraw(Loop* loop) {
        std::lock_guard<std::mutex> lock(mutex_);
        const auto before = queue_.size();
        queue_.erase(std::remove(queue_.begin(), queue_.end(), loop), queue_.end());
        const int withdrawn = static_cast<int>(before - queue_.size());
        queued_ -= withdrawn;
        return withdrawn;
    }

    ~WorkerPool() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            stopping_ = true;
        }
        wake_.notify_all();
        for (pthread_t thread : threads_) {
            pthread_join(thread, nullptr);
        }
    }

private:
    WorkerPool() {
        pthread_atfork([] { shared().mutex_.lock(); }, [] { shared().mutex_.unlock(); },
                       [] { shared().forgetWorkersAfterFork(); });
    }

    // A forked child has only the thread that forked: the workers of the
    // parent are not there, and new ones start on the next loop. The
    // condition variable still counts the parent's waiting workers, which
    // would make it wait for them forever, so it starts afresh.
    void forgetWorkersAfterFork() {
        threads_.clear();
        queue_.clear();
        queued_ = 0;
        started_ = false;
        new (&wake_) std::condition_variable();
        mutex_.unlock();
    }

    void startWorkersLocked() {
        if (started_) {
            return;
        }
        started_ = true;
        const int wanted = availableCpus() - 1;
        for (int w = 0; w < wanted; ++w) {
            pthread_t thread;
            if (pthread_create(&thread, nullptr, &WorkerPool::workerMain, this) != 0) {
                break;
            }
            threads_.push_back(thread);
        }
    }

    static void* workerMain(void* self) {
        static_cast<WorkerPool*>(self)->serve();
        return nullptr;
    }

    void serve() {
        for (;;) {
            Loop* loop = nullptr;
            {
                std::unique_lock<std::mutex> lock = lockWhenTicketsWait();
                wake_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
                if (stopping_) {
                    return;
                }
                loop = queue_.front();
                queue_.pop_front();
                --queued_;
                // Counted while the pool's lock is held, so that a loop that
                // withdraws its tickets knows every worker it must wait for.
                std::lock_guard<std::mutex> loopLock(loop->mutex);
                ++loop->helpers;
            }
            loop->work();
            // Under the loop's lock: once its caller holds that lock with no
            // helper left, no worker touches the loop any more.
            std::lock_guard<std::mutex> loopLock(loop->mutex);
            if (--loop->helpers == 0) {
                loop->helpersDone.notify_all();
            }
        }
    }

    // ensures: the pool's lock, held. Taken as soon as tickets wait, when
    //          they come within the spin time; else the caller sleeps on it.
    std::unique_lock<std::mutex> lockWhenTicketsWait() {
        if (spinUntil([this] { return queued_.load(std::memory_order_relaxed) > 0 && mutex_.try_lock(); })) {
            return std::unique_lock<std::mutex>(mutex_, std::adopt_lock);
        }
        return std::unique_lock<std::mutex>(mutex_);
    }

    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<Loop*> queue_;
    std::atomic<int> queued_{0};  // queue_.size(), read without the lock by spinning workers
    std::vector<pthread_t> threads_;
    bool started_ = false;
    bool stopping_ = false;
};

}  // namespace

int availableCpus() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof(set), &set) != 0) {
        return 1;
    }
    return std::max(1, CPU_COUNT(&set));
}

int poolWorkers() { return WorkerPool::shared().workers(); }

Parallelism::Parallelism(int threads)
    : threads_(threads > 0 ? threads : availableCpus()),
      spareWorkers_(std::make_shared<std::atomic<int>>(threads_ - 1)) {}

Parallelism Parallelism::stoppedBy(const StopCondition& stop) const {
    Parallelism stoppable = *this;
    stoppable.stop_ = stop;
    return stoppable;
}

void Parallelism::run(int count, void (*call)(void*, int), void* fn) const {
    Loop loop;
    loop.count = count;
    loop.call = call;
    loop.fn = fn;
    loop.stop = &stop_;
    // Take as many of the call's spare workers as the loop can use.
    int wanted = std::min(count - 1, spareWorkers_->load());
    int taken = 0;
    while (wanted > 0) {
        int spare = spareWorkers_->load();
        const int take = std::min(wanted, spare);
        if (take <= 0) {
            break;
        }
        if (spareWorkers_->compare_exchange_weak(spare, spare - take)) {
            taken = take;
            break;
        }
    }
    WorkerPool& pool = WorkerPool::shared();
    if (taken > 0) {
        pool.offer(&loop, taken);
    }
    loop.work();
    pool.withdraw(&loop);
    spinUntil([&loop] { return loop.helpers.load() == 0; });
    {
        std::unique_lock<std::mutex> lock(loop.mutex);
        loop.helpersDone.wait(lock, [&loop] { return loop.helpers.load() == 0; });
    }
    spareWorkers_->fetch_add(taken);
    if (loop.failed) {
        std::rethrow_exception(loop.error);
    }
}

}  // namespace drovan
