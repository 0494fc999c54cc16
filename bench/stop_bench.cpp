// How soon a detection ends once it is asked to stop, and what watching for
// the request costs a detection that is never stopped.
//
// usage: stop_bench [points] [points on one thread] [data folder]
//   points: stops spread evenly over one whole detection on all threads
//           (default 20), so that every stage is stopped in at least once;
//   points on one thread: the same on one thread (default 3; 0 skips it,
//           as one detection takes a minute there).
//   data folder: the shared data (default ../shared/data beside the source).
//
// Prints, for person_final on a 4000 x 2656 photo (000061.jpg enlarged with
// cubic interpolation), with all threads and with one:
// - the time of a whole detection;
// - for each stop, the time from requestStop() to the return of detect(),
//   and the longest and the median of them; goal: under 100 ms;
// - a deadline at the middle of the detection: how late after it the call
//   returned.
// Then, for person_final on 000034.jpg (640 x 480) and on it enlarged to
// 1920 x 1080, the fastest of several detections without a stop token and
// with a token and a deadline that never come, taken in turns, and their
// ratio: the cost of the checks, and of convolving large levels in pieces.

#include "drovan/detector.hpp"

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

double millisecondsBetween(Clock::time_point a, Clock::time_point b) {
    return std::chrono::duration<double, std::milli>(b - a).count();
}

double wholeDetectionMs(const drovan::Detector& detector, const cv::Mat& image, int threads) {
    drovan::Options options;
    options.threads = threads;
    const auto start = Clock::now();
    detector.detect(image, options);
    return millisecondsBetween(start, Clock::now());
}

// ensures: the time from the stop to the return, or a negative value when
//          the detection ended before the stop.
double stopLatencyMs(const drovan::Detector& detector, const cv::Mat& image, int threads, double stopAfterMs) {
    drovan::StopSource source;
    drovan::Options options;
    options.threads = threads;
    options.stop = source.token();
    std::promise<Clock::time_point> returned;
    std::future<Clock::time_point> end = returned.get_future();
    std::thread detection([&] {
        try {
            detector.detect(image, options);
        } catch (const drovan::Error&) {
        }
        returned.set_value(Clock::now());
    });
    const bool ended = end.wait_for(std::chrono::duration<double, std::milli>(stopAfterMs)) == std::future_status::ready;
    const auto stoppedAt = Clock::now();
    source.requestStop();
    const Clock::time_point at = end.get();
    detection.join();
    return ended ? -1.0 : millisecondsBetween(stoppedAt, at);
}

void measureStops(const drovan::Detector& detector, const cv::Mat& image, int threads, int points) {
    const double whole = wholeDetectionMs(detector, image, threads);
    std::printf("threads %s: whole detection %.0f ms\n", threads == 0 ? "all" : "1", whole);
    std::vector<double> latencies;
    for (int p = 0; p < points; ++p) {
        const double after = whole * (p + 0.5) / points;
        const double latency = stopLatencyMs(detector, image, threads, after);
        if (latency >= 0) {
            latencies.push_back(latency);
            std::printf("  stop at %6.0f ms: returned %6.1f ms later\n", after, latency);
        } else {
            std::printf("  stop at %6.0f ms: the detection had ended\n", after);
        }
    }
    if (!latencies.empty()) {
        std::sort(latencies.begin(), latencies.end());
        std::printf("  stop to return: longest %.1f ms, median %.1f ms over %zu stops\n", latencies.back(),
                    latencies[latencies.size() / 2], latencies.size());
    }
    drovan::Options options;
    options.threads = threads;
    const auto start = Clock::now();
    options.deadline = start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double, std::milli>(whole / 2));
    try {
        detector.detect(image, options);
        std::printf("  deadline at %.0f ms: the detection ended before it\n", whole / 2);
    } catch (const drovan::Error&) {
        std::printf("  deadline at %.0f ms: returned %.1f ms after it\n", whole / 2,
                    millisecondsBetween(*options.deadline, Clock::now()));
    }
}

// The cost of watching: detections with and without a token and a deadline
// that never come, in turns, the fastest of each.
void measureWatching(const drovan::Detector& detector, const cv::Mat& image, const char* name, int rounds) {
    drovan::StopSource never;
    drovan::Options watched;
    watched.stop = never.token();
    watched.deadline = Clock::now() + std::chrono::hours(24);
    double plainBest = 1e300, watchedBest = 1e300;
    for (int r = 0; r < rounds; ++r) {
        for (const bool watch : {false, true}) {
            const auto start = Clock::now();
            detector.detect(image, watch ? watched : drovan::Options());
            double& best = watch ? watchedBest : plainBest;
            best = std::min(best, millisecondsBetween(start, Clock::now()));
        }
    }
    std::printf("%s, all threads, fastest of %d: without a stop %.2f ms, watching a stop and a deadline %.2f ms "
                "(ratio %.3f)\n",
                name, rounds, plainBest, watchedBest, watchedBest / plainBest);
}

}  // namespace

int main(int argc, char** argv) {
    // Every line as soon as it is measured, also into a file.
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    const int points = argc > 1 ? std::max(1, std::atoi(argv[1])) : 20;
    const int onePoints = argc > 2 ? std::max(0, std::atoi(argv[2])) : 3;
    const std::string data = argc > 3 ? argv[3] : std::string(DROVAN_SOURCE_DIR) + "/../shared/data";
    const cv::Mat street = cv::imread(data + "/images/000061.jpg", cv::IMREAD_COLOR);
    const cv::Mat bus = cv::imread(data + "/images/000034.jpg", cv::IMREAD_COLOR);
    if (street.empty() || bus.empty()) {
        std::fprintf(stderr, "stop_bench: the shared photos are not in %s/images\n", data.c_str());
        return 1;
    }
    cv::Mat large;
    cv::resize(street, large, cv::Size(4000, 2656), 0, 0, cv::INTER_CUBIC);
    try {
        const drovan::Detector person(data + "/models/person_final.mat");
        std::printf("person_final on 4000 x 2656 (000061.jpg resized)\n");
        measureStops(person, large, 0, points);
        if (onePoints > 0) {
            measureStops(person, large, 1, onePoints);
        }
        cv::Mat wide;
        cv::resize(bus, wide, cv::Size(1920, 1080), 0, 0, cv::INTER_CUBIC);
        measureWatching(person, bus, "640 x 480", 15);
        measureWatching(person, wide, "1920 x 1080", 9);
    } catch (const drovan::Error& e) {
        std::fprintf(stderr, "stop_bench: %s\n", e.what());
        return 1;
    }
    return 0;
}
