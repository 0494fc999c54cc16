// A window of images in flight: worker threads of its own load and detect
// the images submitted, each detection with a share of the threads, and the
// submitting thread takes the results back in submission order.
#include "drovan/in_flight.hpp"
#include "drovan/option_values.hpp"

#include "facade/control_group.h"
#include "facade/detector_internals.h"
#include "numeric/parallel.h"
#include "numeric/stop_condition.h"

#include <opencv2/core.hpp>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>
#include <utility>

namespace drovan {

int usableCpus() {
    const int quota = processControlGroupCpuQuota();
    const int cpus = availableCpus();
    return quota > 0 ? std::max(1, std::min(cpus, quota)) : cpus;
}

FlightShape flightShapeFor(int cpus, std::size_t memoryLimit, std::size_t detectionBytes) {
    cpus = std::max(1, cpus);
    int images = (cpus + kFlightThreadsPerImage - 1) / kFlightThreadsPerImage;
    const std::size_t memory = std::min(kFlightMemory, memoryLimit);
    if (detectionBytes > 0) {
        images = static_cast<int>(std::clamp<std::size_t>(memory / detectionBytes, 1, static_cast<std::size_t>(images)));
    }
    return FlightShape{images, (cpus + images - 1) / images};
}

int startingImageThreads(int threads, int images, int undetected, long promised) {
    const long beside = std::min<long>(images, static_cast<long>(std::max(0, undetected)) + std::max(0L, promised));
    const int together = static_cast<int>(std::max(1L, beside));
    return (std::max(1, threads) + together - 1) / together;
}

namespace {

// Detectors that share one threshold, and so one call of detectAll().
struct ThresholdGroup {
    std::optional<float> threshold;
    std::vector<std::size_t> members;  // indices into the window's detectors
    std::vector<const Detector*> detectors;
};

std::vector<ThresholdGroup> groupedByThreshold(const std::vector<const Detector*>& detectors,
                                               const Options& options,
                                               const std::vector<std::optional<float>>& thresholds) {
    std::vector<ThresholdGroup> groups;
    for (std::size_t k = 0; k < detectors.size(); ++k) {
        const std::optional<float> threshold = thresholds.empty() ? options.threshold : thresholds[k];
        auto group = std::find_if(groups.begin(), groups.end(),
                                  [&threshold](const ThresholdGroup& g) { return g.threshold == threshold; });
        if (group == groups.end()) {
            group = groups.insert(groups.end(), ThresholdGroup{threshold, {}, {}});
        }
        group->members.push_back(k);
        group->detectors.push_back(detectors[k]);
    }
    return groups;
}

// throws: Error for a threshold or an overlap no detection can use.
void requireUsable(const std::vector<ThresholdGroup>& groups, double overlap) {
    std::string problem = overlapProblem(overlap);
    for (const ThresholdGroup& group : groups) {
        if (problem.empty() && group.threshold) {
            problem = thresholdProblem(*group.threshold);
        }
    }
    if (!problem.empty()) {
        throw Error(problem);
    }
}

// throws: Error, as a stopped detection says it, once options ask to stop.
void throwIfStopped(const Options& options) {
    if (options.stop.stopRequested()) {
        throw Error(Stopped(StopReason::Requested).what());
    }
    if (options.deadline && std::chrono::steady_clock::now() >= *options.deadline) {
        throw Error(Stopped(StopReason::DeadlinePassed).what());
    }
}

// requires: called while an exception is being handled.
// ensures: the exception as the Error of one image's result.
Error currentAsError() {
    try {
        throw;
    } catch (const Error& e) {
        return e;
    } catch (const cv::Exception& e) {
        return Error(e.err);
    } catch (const std::bad_alloc&) {
        return Error("out of memory");
    } catch (const std::exception& e) {
        return Error(e.what());
    } catch (...) {
        return Error("an unknown failure");
    }
}

struct Job {
    DetectionsInFlight::Loader load;
    FlightResult result;
    bool done = false;
};

}  // namespace

struct DetectionsInFlight::Impl {
    std::vector<const Detector*> detectors;
    Options options;
    std::vector<ThresholdGroup> groups;
    int capacity = 1;
    int threads = 1;
    int images = 0;  // at once, at most; 0: flightShapeFor() for each image
    int threadsPerImage = 0;
    std::size_t memoryLimit = 0;
    std::size_t flightMemory = 0;  // what the chosen images may need together

    std::mutex mutex;
    std::condition_variable jobsChanged;  // a job was submitted, finished or taken; the window closes
    std::deque<std::shared_ptr<Job>> submitted;  // not yet taken, in submission order
    std::deque<std::shared_ptr<Job>> waiting;    // not yet started
    int undetected = 0;                          // submitted and not finished
    int running = 0;                             // detections started and not finished
    long promised = 0;                           // submissions expected and not yet made
    std::size_t reservedBytes = 0;               // the estimates of the detections running
    bool closing = false;
    std::vector<std::thread> workers;

    void serve() {
        std::unique_lock<std::mutex> lock(mutex);
        for (;;) {
            jobsChanged.wait(lock, [this] { return closing || !waiting.empty(); });
            if (closing) {
                return;
            }
            std::shared_ptr<Job> job = std::move(waiting.front());
            waiting.pop_front();
            lock.unlock();
            load(*job);
            if (!job->result.image.empty() && !job->result.error) {
                detectWithinMemory(*job);
            }
            lock.lock();
            job->done = true;
            --undetected;
            jobsChanged.notify_all();
        }
    }

    void load(Job& job) const {
        try {
            throwIfStopped(options);
            job.result.image = job.load();
        } catch (...) {
            job.result.error = currentAsError();
        }
        job.load = nullptr;
    }

    FlightShape shapeFor(std::size_t need) const {
        FlightShape shape = flightShapeFor(threads, flightMemory, need);
        if (images > 0) {
            shape = FlightShape{images, (threads + images - 1) / images};
        }
        if (threadsPerImage > 0) {
            shape.threadsPerImage = threadsPerImage;
        }
        return shape;
    }

    // Waits until fewer detections run than the image's shape allows and its
    // estimate fits beside theirs, or nothing runs; detects with an equal
    // share of the threads among the images in flight.
    void detectWithinMemory(Job& job) {
        std::size_t need = 0;
        try {
            need = std::min(memoryLimit, DetectorInternals::memoryNeed(detectors, job.result.image.rows,
                                                                      job.result.image.cols));
        } catch (...) {
            job.result.error = currentAsError();
            return;
        }
        const FlightShape shape = shapeFor(need);
        int share;
        {
            std::unique_lock<std::mutex> lock(mutex);
            jobsChanged.wait(lock, [&] {
                return closing || running == 0 || (running < shape.images && need <= memoryLimit - reservedBytes);
            });
            if (closing) {
                job.result.error = Error(Stopped(StopReason::Requested).what());
                return;
            }
            reservedBytes += need;
            ++running;
            share = shape.threadsPerImage;
            if (threadsPerImage == 0) {
                share = startingImageThreads(threads, shape.images, undetected, promised);
            }
        }
        detect(job, share);
        std::lock_guard<std::mutex> lock(mutex);
        reservedBytes -= need;
        --running;
    }

    void detect(Job& job, int share) const {
        Options own = options;
        own.threads = share;
        const auto start = std::chrono::steady_clock::now();
        try {
            job.result.detections.resize(detectors.size());
            for (const ThresholdGroup& group : groups) {
                own.threshold = group.threshold;
                std::vector<std::vector<Detection>> found = detectAll(group.detectors, job.result.image, own);
                for (std::size_t i = 0; i < group.members.size(); ++i) {
                    job.result.detections[group.members[i]] = std::move(found[i]);
                }
            }
        } catch (...) {
            job.result.detections.clear();
            job.result.error = currentAsError();
        }
        job.result.detectionTime = std::chrono::steady_clock::now() - start;
    }

    void close() {
        {
            std::lock_guard<std::mutex> lock(mutex);
            closing = true;
            waiting.clear();
        }
        jobsChanged.notify_all();
        for (std::thread& worker : workers) {
            worker.join();
        }
    }
};

DetectionsInFlight::DetectionsInFlight(const std::vector<const Detector*>& detectors, const Options& options,
                                       const FlightSettings& settings)
    : impl_(std::make_unique<Impl>()) {
    impl_->detectors = detectors;
    impl_->options = options;
    impl_->groups = groupedByThreshold(detectors, options, settings.thresholds);
    requireUsable(impl_->groups, options.overlap);
    impl_->threads = settings.threads > 0 ? settings.threads : usableCpus();
    impl_->images = settings.images;
    impl_->threadsPerImage = settings.threadsPerImage;
    impl_->memoryLimit = options.memoryLimit ? options.memoryLimit : defaultMemoryLimit();
    impl_->flightMemory = settings.memory > 0 ? std::min(settings.memory, impl_->memoryLimit) : impl_->memoryLimit;
    // One worker for each detection that may run: each keeps the memory its
    // detections freed for the next one, so more workers would hold more of
    // it. With the images chosen, twice as many may wait, loaded or done, so
    // that a slow oldest image keeps no worker idle.
    const int workers = impl_->shapeFor(0).images;
    impl_->capacity = settings.images > 0 ? settings.images : 2 * workers;
    try {
        for (int w = 0; w < workers; ++w) {
            impl_->workers.emplace_back([impl = impl_.get()] { impl->serve(); });
        }
    } catch (const std::system_error&) {
        // The workers that started carry the window; with none, nothing would.
        if (impl_->workers.empty()) {
            throw Error("cannot start a thread to detect in");
        }
    }
}

DetectionsInFlight::~DetectionsInFlight() { impl_->close(); }

int DetectionsInFlight::capacity() const { return impl_->capacity; }

FlightShape DetectionsInFlight::shapeFor(int rows, int cols) const {
    return impl_->shapeFor(std::min(impl_->memoryLimit, DetectorInternals::memoryNeed(impl_->detectors, rows, cols)));
}

bool DetectionsInFlight::full() const {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    return static_cast<int>(impl_->submitted.size()) >= impl_->capacity;
}

bool DetectionsInFlight::empty() const {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    return impl_->submitted.empty();
}

void DetectionsInFlight::expect(long images) {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    impl_->promised = std::max(0L, images);
}

void DetectionsInFlight::submit(Loader load) {
    auto job = std::make_shared<Job>();
    job->load = std::move(load);
    {
        std::lock_guard<std::mutex> lock(impl_->mutex);
        impl_->promised = std::max(0L, impl_->promised - 1);
        impl_->submitted.push_back(job);
        impl_->waiting.push_back(std::move(job));
        ++impl_->undetected;
    }
    impl_->jobsChanged.notify_all();
}

FlightResult DetectionsInFlight::next() {
    std::unique_lock<std::mutex> lock(impl_->mutex);
    const std::shared_ptr<Job> oldest = impl_->submitted.front();
    impl_->jobsChanged.wait(lock, [&oldest] { return oldest->done; });
    impl_->submitted.pop_front();
    return std::move(oldest->result);
}

void DetectionsInFlight::settle() const {
    std::unique_lock<std::mutex> lock(impl_->mutex);
    impl_->jobsChanged.wait(lock, [impl = impl_.get()] { return impl->undetected == 0; });
}

bool DetectionsInFlight::waitForNext(std::chrono::milliseconds timeout) const {
    std::unique_lock<std::mutex> lock(impl_->mutex);
    const std::shared_ptr<Job> oldest = impl_->submitted.front();
    return impl_->jobsChanged.wait_for(lock, timeout, [&oldest] { return oldest->done; });
}

}  // namespace drovan
