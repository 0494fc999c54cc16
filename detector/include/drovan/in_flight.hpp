// Many images detected at once: while one detection finishes, the next
// images are already being read and detected, each detection with its share
// of the threads, and the results come back strictly in the order the images
// were given.
//
//     drovan::DetectionsInFlight flight({&person}, drovan::Options());
//     for (const std::string& path : paths) {
//         if (flight.full()) {
//             show(flight.next());
//         }
//         flight.submit([path] { return cv::imread(path); });
//     }
//     while (!flight.empty()) {
//         show(flight.next());
//     }
//
// The results are those of detectAll() on each image alone, bit for bit;
// only the wall time differs.
#ifndef DROVAN_IN_FLIGHT_HPP
#define DROVAN_IN_FLIGHT_HPP

#include <drovan/detector.hpp>

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

namespace drovan {

// ensures: the CPUs this process may keep busy: those of its affinity mask,
//          fewer when its control group's CPU quota (cpu.max, or
//          cpu.cfs_quota_us over cpu.cfs_period_us) allows less, rounded
//          up; at least 1.
DROVAN_API int usableCpus();

// How many images a window detects at the same time, and the threads of
// each.
struct FlightShape {
    int images = 1;
    int threadsPerImage = 1;
};

// The window's own choice for detections that each need detectionBytes of
// working memory (the library's estimate), on cpus CPUs under memoryLimit.
//
// One detection on every thread keeps most of the machine busy; what it
// leaves idle are the phases and the ends of its parallel loops that use
// fewer threads. Several images, each with a few of the threads, fill those
// gaps: each image gets at most kFlightThreadsPerImage threads, so images =
// cpus / kFlightThreadsPerImage, rounded up, the threads divided evenly
// among them (rounded up, so that a few threads more than the CPUs keep
// them busy while some detections are in their narrow phases). Many
// single-thread detections gain nothing more and cost much: each holds its
// own working memory (about 200 MB for a 640 x 480 image with a person
// model), together their working sets crowd the shared cache, and each takes
// as long as a whole detection on one thread, so that the first result
// comes late. Memory bounds the images too: the detections together stay
// within kFlightMemory and memoryLimit, so that a large image is detected
// alone, on every thread, as one at a time would.
//
// requires: cpus >= 1.
// ensures: images >= 1; threadsPerImage = ceil(cpus / images);
//          images <= ceil(cpus / kFlightThreadsPerImage);
//          images * detectionBytes <= min(kFlightMemory, memoryLimit) unless
//          images == 1.
inline constexpr int kFlightThreadsPerImage = 4;
inline constexpr std::size_t kFlightMemory = std::size_t{1} << 30;
DROVAN_API FlightShape flightShapeFor(int cpus, std::size_t memoryLimit, std::size_t detectionBytes);

// The threads of a detection that starts in a window of threads, whose
// shape lets images run at once, while undetected images (this one
// included) are submitted and not finished and promised more are expected
// (DetectionsInFlight::expect()): an equal share among those that will run
// beside it, so that a lone image takes every thread and the first of a
// run of images only its share.
// requires: threads >= 1; images >= 1.
// ensures: ceil(threads / n) with n = min(images, undetected + promised),
//          at least 1.
DROVAN_API int startingImageThreads(int threads, int images, int undetected, long promised);

// How a run of detections in flight shares the machine.
struct FlightSettings {
    // Images detected at the same time, at most; 0: chosen for each image by
    // flightShapeFor() from threads, the memory limit and the image's need.
    // The memory limit may keep fewer of them running (see
    // DetectionsInFlight).
    int images = 0;
    // Threads all detections together may use; 0: usableCpus(). Each
    // detection takes an equal share of them among the images in flight
    // (at most as many as may run at once), rounded up, at least one thread.
    int threads = 0;
    // Threads of each detection in place of that share; 0: the share.
    int threadsPerImage = 0;
    // A threshold for each detector in place of Options::threshold, when not
    // empty; detectors with equal thresholds share one call of detectAll().
    std::vector<std::optional<float>> thresholds;
    // The working memory the detections running at the same time may hold
    // together, by the library's estimates, when images are chosen: a
    // program that keeps its peak near that of one detection at a time
    // gives less; 0: kFlightMemory. Never more than the memory limit.
    std::size_t memory = 0;
};

// What became of one submitted image.
struct FlightResult {
    // The image the loader gave (empty when it failed or gave none).
    cv::Mat image;
    // What detector k found, as detectAll() gives it, in detections[k];
    // empty when the image is empty or the image failed.
    std::vector<std::vector<Detection>> detections;
    // Why the image has no detections: what its loader or its detection
    // threw, in the words of the Error, of OpenCV's message (cv::Exception's
    // err), "out of memory" (std::bad_alloc) or the exception's what().
    std::optional<Error> error;
    // The wall time of the detection alone, without the loader's.
    std::chrono::duration<double, std::milli> detectionTime{0};
};

// A window of images in flight. One thread submits images and takes their
// results; worker threads of the window's own load and detect them.
//
// Memory stays bounded: at most capacity() images are submitted and not yet
// taken back (settings.images, or twice the most images flightShapeFor()
// lets run, so that the next images are read while the oldest finish), at
// most shapeFor() of them detect at once, and the detections running at the same time together stay
// within the memory limit (Options::memoryLimit, or defaultMemoryLimit()),
// each counted by the library's own estimate of its working memory. An image
// whose detection alone needs more runs when nothing else does, and fails as
// detectAll() would on it. Options::stop and Options::deadline end every
// detection in flight as they end one; a failure of one image is that
// image's result only.
class DROVAN_API DetectionsInFlight {
public:
    // Gives the image to detect in, on a worker thread; an empty image is
    // handed back as it is, without a detection.
    using Loader = std::function<cv::Mat()>;

    // requires: detectors not empty, none null, each outliving the window;
    //           settings.images, settings.threads and
    //           settings.threadsPerImage >= 0;
    //           settings.thresholds empty or of detectors' size.
    // ensures: an empty window; options (but for threads, which the window
    //          shares out, and threshold where thresholds gives one) is how
    //          every image is detected.
    // throws: Error for a threshold or an overlap no detection can use (in
    //         the words of <drovan/option_values.hpp>), or when no worker
    //         thread can be started.
    DetectionsInFlight(const std::vector<const Detector*>& detectors, const Options& options,
                       const FlightSettings& settings = {});
    DetectionsInFlight(const DetectionsInFlight&) = delete;
    DetectionsInFlight& operator=(const DetectionsInFlight&) = delete;
    // ensures: images not yet started are dropped; waits for those being
    //          loaded or detected (a stop of Options::stop shortens that).
    ~DetectionsInFlight();

    // ensures: the number of images that may be submitted and not taken.
    int capacity() const;
    // requires: rows, cols > 0.
    // ensures: how many images of rows x cols the window detects at once,
    //          at most, and the threads each takes while that many run: from
    //          settings where they say, else flightShapeFor() with the
    //          window's threads, memory limit (or settings.memory, when
    //          less) and the detectors' need for such an image.
    FlightShape shapeFor(int rows, int cols) const;
    // ensures: whether capacity() images are submitted and not taken.
    bool full() const;
    // ensures: whether every submitted image was taken.
    bool empty() const;

    // ensures: the window counts on images more submissions to come (in
    //          place of what an earlier call said), each submit() one less: a
    //          detection that starts before they come takes the share of the
    //          threads it will have beside them, not those of an image
    //          alone. A caller that hands the images over one by one as it
    //          makes them (a video's frames, decoded in order) says how many
    //          it expects, so that its first frame is not given every thread
    //          just before the next ones start beside it. A promise not kept
    //          changes no result: the images promised and never submitted
    //          keep later detections to the share they would have had
    //          beside them, where they could have taken more threads.
    void expect(long images);

    // requires: !full().
    // ensures: load runs on a worker thread, then the detection of what it
    //          gave; nothing of it throws here.
    // throws: std::bad_alloc.
    void submit(Loader load);

    // requires: !empty().
    // ensures: the result of the oldest image not yet taken, once it is
    //          done (waiting for it).
    FlightResult next();

    // ensures: every image submitted so far is loaded and detected, its
    //          result waiting to be taken (waits for that). A caller about
    //          to start detections of its own beside the window (a video's
    //          frames in a window of their own) settles it first, so that
    //          the two do not share the CPUs at once.
    void settle() const;

    // requires: !empty().
    // ensures: whether next() would return at once, after waiting at most
    //          timeout for it; a caller that must also watch something else
    //          (a signal, say) waits in such steps.
    bool waitForNext(std::chrono::milliseconds timeout) const;

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

}  // namespace drovan

#endif
