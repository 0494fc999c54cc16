// The whole detection, stage by stage, against the machine's own arithmetic
// limit, and the programs and the C++ interface as their users meet them.
//
// usage: detect_bench [rounds] [data folder]
//   rounds: repetitions of every measurement (default 3); the fastest
//           counts, and the configurations take turns, so that a moment
//           when the machine is busy with other work costs one repetition.
//   data folder: the shared data (default ../shared/data beside the source).
//
// Prints, in one run:
// - the machine's double multiply-add rate (separate multiplies and adds),
//   AVX-512 and AVX2, one core and all cores, and its speed-up from one
//   core to all;
// - for person_final and inriaperson_final at 640 x 480 (000034.jpg) and
//   1920 x 1080 (resized from it), with one thread and with all: the time of
//   each stage, the convolution's rate as a share of the peak, the whole
//   detection as a multiple of the convolution limit (every filter at every
//   level at the all-core AVX-512 rate) and the speed-up from one thread to
//   all, also as a share of the machine's own speed-up from one core to
//   all; the same with the convolution started once the whole pyramid is
//   built (no overlap), taking turns with the detection that overlaps
//   (whose pyramid stage includes the convolution of the levels finished
//   while it ran, its convolution stage only the rest: hence a line of the
//   two stages together, the same work whether they overlap or not, and a
//   line of the pyramid stage of the detections without overlap, the
//   pyramid built alone); the same in the workspace and the plan of the
//   detection before, and on the reference paths (the straightforward
//   detection). Every detection starts once its cores have been busy for a
//   moment, as the machine's rate is
//   measured on busy cores; the first detection on all threads is also
//   measured right after the one on one thread, which leaves the other
//   cores idle for up to seconds; where the image is large enough for its
//   detection to score its levels in groups, the same detection on all
//   threads with every level at once, and the memory each plans;
// - detectAll with the five shared models against five detect calls, and
//   1, 2, 4 and 8 concurrent detect calls on one detector, in images per
//   second;
// - spotclip on 50 frames of 640 x 480 video with inriaperson_final, display
//   off, in frames per second, its peak resident memory over 50 and 200
//   frames, and spotpic2's peak resident memory on the 1920 x 1080 photo
//   with person_final (both run as child processes, from
//   the build tree beside this program);
// - spotpic2's peak resident memory with person_final on the photo resized
//   to 640 x 480, 1920 x 1080, 4000 x 3000 and 6000 x 6000, against what the
//   detection plans, and its resident bytes per pixel.

#include "bench_models.h"
#include "bench_support.h"
#include "child_run.h"
#include "machine_rate.h"

#include "drovan/detector.hpp"
#include "facade/pipeline.h"
#include "grammar/scoring.h"
#include "reference/paths.h"

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <opencv2/videoio.hpp>

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iterator>
#include <memory>
#include <numeric>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace drovan;
using bench::VectorUnit;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

double secondsSince(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

constexpr int kPyramid = static_cast<int>(DetectionStage::kPyramid);
constexpr int kConvolution = static_cast<int>(DetectionStage::kConvolution);

struct StageTimes {
    double seconds[kDetectionStages];
    double total() const { return std::accumulate(std::begin(seconds), std::end(seconds), 0.0); }
};

using bench::prepared;
using bench::viewOf;

// One detection, timed stage by stage as the pipeline tells them (a stage of
// a detection that scores its levels in groups is timed over all groups);
// on the reference paths, the straightforward detection that the fast paths
// are tested against; with overlap false, the convolution only once the whole
// pyramid is built; with groupBytes 0, every level at once however large the
// image; with a plan, in that plan (made for the default settings), as the
// later detections of a detector run in the plan it keeps for the shape.
StageTimes timedDetection(const PreparedModel& model, const cv::Mat& image, int threads, Workspace& workspace,
                          bool reference = false, bool overlap = true,
                          std::size_t groupBytes = kDefaultLevelGroupBytes, const DetectionPlan* plan = nullptr) {
    StageTimes t{};
    DetectionSettings settings;
    settings.threshold = model.thresh;
    settings.paths = defaultScoringPaths();
    settings.paths.reference = reference;
    settings.paths.overlap = overlap;
    settings.levelGroupBytes = groupBytes;
    Clock::time_point last = Clock::now();
    settings.observer = [&](DetectionStage stage, int, const Workspace&) {
        const Clock::time_point now = Clock::now();
        t.seconds[static_cast<int>(stage)] += std::chrono::duration<double>(now - last).count();
        last = now;
    };
    if (plan) {
        detectObjects(model, *plan, viewOf(image), settings, Parallelism(threads), ProblemReport(), workspace);
    } else {
        detectObjects(model, viewOf(image), settings, Parallelism(threads), ProblemReport(), workspace);
    }
    return t;
}

// Multiply-adds of the convolution of every filter at every level of the
// image's pyramid (the limit's workload), and of the pairs a detection
// computes.
struct ConvolutionWork {
    double all = 0;
    double computed = 0;
};

ConvolutionWork convolutionWork(const PreparedModel& model, const cv::Mat& image) {
    Workspace workspace;
    DetectionSettings settings;
    settings.levelGroupBytes = 0;
    const DetectionPlan plan = planDetection(model, viewOf(image), settings, false);
    buildPyramid(model, viewOf(image), plan, settings, Parallelism(), ProblemReport(), workspace);
    workspace.allocateMaps(model, plan.sizes, false);
    ConvolutionWork work;
    for (int l = 0; l < workspace.numlevels(); ++l) {
        const FeatureMap& map = workspace.features(l);
        for (const Terminal& terminal : model.terminals) {
            if (terminal.filter < 0) {
                continue;
            }
            const FilterWeights& w = model.filters[static_cast<size_t>(terminal.filter)];
            if (w.rows() > map.rows || w.cols() > map.cols || w.planes() != map.planes) {
                continue;
            }
            const double pairs = static_cast<double>(responseRows(map, w)) * responseCols(map, w) *
                                 static_cast<double>(w.planeSize()) * w.planes();
            work.all += pairs;
            if (workspace.computes(model, model.valueStore[static_cast<size_t>(terminal.value)], l)) {
                work.computed += pairs;
            }
        }
    }
    return work;
}

struct Peaks {
    double avx512[2] = {0, 0};  // one core, all cores
    double avx2[2] = {0, 0};
};

// Raises the peaks to what one more measurement reaches. Measured in every
// round, between the detections, since the host's speed drifts.
void measurePeaks(Peaks& peaks) {
    const int all = availableCpus();
    for (int k = 0; k < 2; ++k) {
        const int threads = k == 0 ? 1 : all;
        if (bench::vectorUnitSupported(VectorUnit::kAvx512)) {
            peaks.avx512[k] = std::max(peaks.avx512[k], bench::measureMulAddRate(VectorUnit::kAvx512, threads));
        }
        if (bench::vectorUnitSupported(VectorUnit::kAvx2)) {
            peaks.avx2[k] = std::max(peaks.avx2[k], bench::measureMulAddRate(VectorUnit::kAvx2, threads));
        }
    }
}

// The peak the convolution is measured against: AVX-512 where the machine
// has it.
double peakOf(const Peaks& peaks, int k) { return peaks.avx512[k] > 0 ? peaks.avx512[k] : peaks.avx2[k]; }

// How much faster the machine multiplies and adds on all its cores than on
// one: what a detection's own speed-up is measured against, since a core's
// clock drops as more of them work, and cores the machine shares with other
// work are not wholly the process's.
double ownSpeedUp(const Peaks& peaks) { return peakOf(peaks, 1) / peakOf(peaks, 0); }

// How long the cores are kept busy before a detection in a new workspace.
constexpr double kBusyCoresSeconds = 0.05;

struct Configuration {
    std::string model;
    std::string size;
    std::shared_ptr<const PreparedModel> prepared;
    cv::Mat image;
    ConvolutionWork work;
    StageTimes best[2];  // one thread, all threads
    StageTimes afterIdle;  // all threads, right after the detection on one
    StageTimes unoverlapped[2];  // as best, the convolution started once the whole pyramid is built
    // The pyramid stage of the detections without overlap, the fastest of
    // them: the pyramid built alone, one thread and all threads.
    double pyramidAlone[2] = {1e30, 1e30};
    StageTimes warm[2];  // one thread, all threads, in the workspace of the detection before
    StageTimes reference;
    // A plan in groups of levels is also timed with every level at once,
    // what the groups save in memory against what they cost in time.
    DetectionPlan grouped;
    DetectionPlan atOnce;
    StageTimes allLevels;  // all threads, every level at once
    std::unique_ptr<Workspace> kept = std::make_unique<Workspace>();
};

void keepFaster(StageTimes& best, const StageTimes& t) {
    if (t.total() < best.total()) {
        best = t;
    }
}

// A detection of the configuration with one thread (k = 0) or all (k = 1),
// once the cores it runs on have been busy for a moment.
StageTimes detectionOnBusyCores(const Configuration& c, int k, Workspace& workspace, bool overlap = true,
                                const DetectionPlan* plan = nullptr) {
    bench::keepCoresBusy(k == 0 ? 1 : availableCpus(), kBusyCoresSeconds);
    return timedDetection(*c.prepared, c.image, k == 0 ? 1 : 0, workspace, false, overlap, kDefaultLevelGroupBytes,
                          plan);
}

void printPeaks(const Peaks& peaks) {
    std::printf("machine double multiply-add rate (G/s):   one core   all cores\n");
    std::printf("  AVX-512                               %9.2f %11.2f\n", peaks.avx512[0] * 1e-9,
                peaks.avx512[1] * 1e-9);
    std::printf("  AVX2                                  %9.2f %11.2f\n", peaks.avx2[0] * 1e-9,
                peaks.avx2[1] * 1e-9);
    std::printf("  speed-up from one core to all: %.1f x\n", ownSpeedUp(peaks));
}

void printConfiguration(const Configuration& c, const Peaks& peaks) {
    const double limit = c.work.all / peakOf(peaks, 1);
    std::printf("\n%s, %s (%d x %d): convolution %.2f G multiply-adds, %.2f G of them computed\n", c.model.c_str(),
                c.size.c_str(), c.image.cols, c.image.rows, c.work.all * 1e-9, c.work.computed * 1e-9);
    std::printf("  %-22s %12s %12s\n", "stage", "1 thread", "all threads");
    for (int s = 0; s < kDetectionStages; ++s) {
        std::printf("  %-22s %9.1f ms %9.1f ms\n", stageName(static_cast<DetectionStage>(s)), c.best[0].seconds[s] * 1e3,
                    c.best[1].seconds[s] * 1e3);
    }
    std::printf("  %-22s %9.1f ms %9.1f ms\n", "total", c.best[0].total() * 1e3, c.best[1].total() * 1e3);
    // The pyramid stage holds the convolution of the levels finished while
    // it ran, the convolution stage the rest: only their sum is the same
    // work from one detection to the next.
    std::printf("  pyramid and convolution: 1 thread %.1f ms, all threads %.1f ms\n",
                (c.best[0].seconds[kPyramid] + c.best[0].seconds[kConvolution]) * 1e3,
                (c.best[1].seconds[kPyramid] + c.best[1].seconds[kConvolution]) * 1e3);
    std::printf("  pyramid alone (in the detections without overlap): 1 thread %.1f ms, all threads %.1f ms\n",
                c.pyramidAlone[0] * 1e3, c.pyramidAlone[1] * 1e3);
    for (int k = 0; k < 2; ++k) {
        std::printf("  %s: convolution at %.0f%% of the peak; detection %.2f x the convolution limit (%.1f ms)\n",
                    k == 0 ? "1 thread   " : "all threads",
                    100.0 * c.work.computed / c.best[k].seconds[kConvolution] / peakOf(peaks, k),
                    c.best[k].total() / limit, limit * 1e3);
    }
    const double speedUp = c.best[0].total() / c.best[1].total();
    std::printf("  speed-up from 1 thread to %d: %.1f x, %.0f%% of the machine's own (%.1f x)\n", availableCpus(),
                speedUp, 100.0 * speedUp / ownSpeedUp(peaks), ownSpeedUp(peaks));
    std::printf("  the convolution after the whole pyramid (no overlap): 1 thread %.1f ms, all threads %.1f ms, "
                "%.2f x the limit, speed-up %.1f x\n",
                c.unoverlapped[0].total() * 1e3, c.unoverlapped[1].total() * 1e3, c.unoverlapped[1].total() / limit,
                c.unoverlapped[0].total() / c.unoverlapped[1].total());
    std::printf("  right after the detection on 1 thread, with the other cores idle: all threads %.1f ms, %.2f x the "
                "limit, speed-up %.1f x\n",
                c.afterIdle.total() * 1e3, c.afterIdle.total() / limit, c.best[0].total() / c.afterIdle.total());
    std::printf("  in the workspace of the detection before: 1 thread %.1f ms, all threads %.1f ms, %.2f x the limit, "
                "speed-up %.1f x\n",
                c.warm[0].total() * 1e3, c.warm[1].total() * 1e3, c.warm[1].total() / limit,
                c.warm[0].total() / c.warm[1].total());
    std::printf("  reference paths (thread per filter, plain loops): %.1f ms, %.2f x the limit, %.1f x all threads\n",
                c.reference.total() * 1e3, c.reference.total() / limit, c.reference.total() / c.best[1].total());
    if (c.grouped.byGroups()) {
        std::printf("  every level at once, not in %d groups: all threads %.1f ms, %.2f x the grouped; planned %.0f MiB "
                    "against %.0f MiB\n",
                    static_cast<int>(c.grouped.groups.size()), c.allLevels.total() * 1e3,
                    c.allLevels.total() / c.best[1].total(), c.atOnce.needed.value() / 1048576.0,
                    c.grouped.needed.value() / 1048576.0);
    }
}

// Images per second of `callers` threads each running detections on one
// detector for a while.
double concurrentThroughput(const Detector& detector, const cv::Mat& image, int callers, int rounds) {
    double best = 0;
    for (int r = 0; r < rounds; ++r) {
        const int perCaller = std::max(2, 16 / callers);
        const Clock::time_point start = Clock::now();
        std::vector<std::thread> threads;
        for (int t = 0; t < callers; ++t) {
            threads.emplace_back([&] {
                for (int k = 0; k < perCaller; ++k) {
                    detector.detect(image);
                }
            });
        }
        for (std::thread& t : threads) {
            t.join();
        }
        best = std::max(best, callers * perCaller / secondsSince(start));
    }
    return best;
}

// spotpic2's peak resident memory with person_final by image size (the
// photo resized), once each, with the memory its detection plans and the
// resident bytes per pixel.
void printMemoryBySize(const cv::Mat& photo, const std::string& data, const fs::path& tools,
                       const std::string& scratch) {
    const auto model = prepared(data + "/models/person_final.mat");
    std::printf("\nspotpic2, person_final, display off, peak resident memory by image size:\n");
    std::printf("  %-11s  %9s  %9s  %14s\n", "size", "planned", "resident", "bytes / pixel");
    for (const cv::Size size : {cv::Size(640, 480), cv::Size(1920, 1080), cv::Size(4000, 3000), cv::Size(6000, 6000)}) {
        cv::Mat resized;
        cv::resize(photo, resized, size, 0, 0, cv::INTER_LINEAR);
        const std::string path = scratch + "/size.png";
        cv::imwrite(path, resized);
        const ChildRun run =
            runChild({(tools / "spotpic2").string(), "-m", data + "/models/person_final.mat", "-i", path, "-d", "0"},
                     scratch);
        const double pixels = static_cast<double>(size.width) * size.height;
        const double planned = static_cast<double>(estimateDetectionBytes(*model, viewOf(resized), false));
        const std::string name = std::to_string(size.width) + " x " + std::to_string(size.height);
        if (run.seconds < 0) {
            std::printf("  %-11s  %6.0f MB  %9s\n", name.c_str(), planned / 1048576.0, "failed");
            continue;
        }
        std::printf("  %-11s  %6.0f MB  %6.0f MB  %14.1f\n", name.c_str(), planned / 1048576.0, run.peakKilobytes / 1024.0,
                    run.peakKilobytes * 1024.0 / pixels);
    }
}

}  // namespace

int main(int argc, char** argv) {
    const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;
    const std::string data = argc > 2 ? argv[2] : std::string(DROVAN_SOURCE_DIR) + "/../shared/data";
    const fs::path tools = fs::canonical("/proc/self/exe").parent_path().parent_path() / "tools";

    std::printf("CPUs the process may use: %d\n", availableCpus());
    std::printf("vector target: %s (DROVAN_VECTOR_TARGET chooses; this processor runs", 
                vectorTargetName(targetFromEnvironment()).c_str());
    for (VectorTarget target : supportedTargets()) {
        std::printf(" %s", vectorTargetName(target).c_str());
    }
    std::printf(")\n");
    Peaks peaks;
    const cv::Mat photo = cv::imread(data + "/images/000034.jpg");
    if (photo.empty()) {
        std::fprintf(stderr, "no photo in %s\n", data.c_str());
        return 1;
    }
    cv::Mat large;
    cv::resize(photo, large, cv::Size(1920, 1080), 0, 0, cv::INTER_LINEAR);

    std::vector<Configuration> configurations;
    configurations.reserve(4);
    for (const char* model : {"person_final", "inriaperson_final"}) {
        const auto p = prepared(data + "/models/" + model + ".mat");
        for (int big = 0; big < 2; ++big) {
            Configuration c;
            c.model = model;
            c.size = big ? "1920 x 1080" : "640 x 480";
            c.prepared = p;
            c.image = big ? large : photo;
            c.work = convolutionWork(*p, c.image);
            for (StageTimes* t : {&c.best[0], &c.best[1], &c.unoverlapped[0], &c.unoverlapped[1]}) {
                std::fill(std::begin(t->seconds), std::end(t->seconds), 1e30);
            }
            DetectionSettings settings;
            c.grouped = planDetection(*p, viewOf(c.image), settings, false);
            settings.levelGroupBytes = 0;
            c.atOnce = planDetection(*p, viewOf(c.image), settings, false);
            for (StageTimes* t : {&c.afterIdle, &c.warm[0], &c.warm[1], &c.reference, &c.allLevels}) {
                std::fill(std::begin(t->seconds), std::end(t->seconds), 1e30);
            }
            configurations.push_back(std::move(c));
        }
    }
    for (int r = 0; r < rounds; ++r) {
        measurePeaks(peaks);
        for (Configuration& c : configurations) {
            for (int k = 0; k < 2; ++k) {
                if (k == 1) {
                    Workspace workspace;
                    keepFaster(c.afterIdle, timedDetection(*c.prepared, c.image, 0, workspace));
                }
                Workspace workspace;
                keepFaster(c.best[k], detectionOnBusyCores(c, k, workspace));
                Workspace fresh;
                const StageTimes alone = detectionOnBusyCores(c, k, fresh, false);
                keepFaster(c.unoverlapped[k], alone);
                c.pyramidAlone[k] = std::min(c.pyramidAlone[k], alone.seconds[kPyramid]);
            }
            if (c.grouped.byGroups()) {
                Workspace workspace;
                bench::keepCoresBusy(availableCpus(), kBusyCoresSeconds);
                keepFaster(c.allLevels, timedDetection(*c.prepared, c.image, 0, workspace, false, true, 0));
            }
            // As a video's frames or the facade's later detections run: in
            // the workspace and the plan of the detection before.
            for (int k = 0; k < 2; ++k) {
                for (int again = 0; again < 2; ++again) {
                    keepFaster(c.warm[k], detectionOnBusyCores(c, k, *c.kept, true, &c.grouped));
                }
            }
            Workspace workspace;
            bench::keepCoresBusy(availableCpus(), kBusyCoresSeconds);
            keepFaster(c.reference, timedDetection(*c.prepared, c.image, 0, workspace, true));
        }
    }
    printPeaks(peaks);
    for (const Configuration& c : configurations) {
        printConfiguration(c, peaks);
    }

    std::vector<Detector> shared;
    for (const char* name : {"person_final", "inriaperson_final", "bicycle_final", "bus_final", "car_final"}) {
        shared.emplace_back(data + "/models/" + name + ".mat");
    }
    std::vector<const Detector*> all;
    for (const Detector& d : shared) {
        all.push_back(&d);
    }
    double together = 1e30, apart = 1e30;
    for (int r = 0; r < rounds; ++r) {
        Clock::time_point start = Clock::now();
        detectAll(all, photo);
        together = std::min(together, secondsSince(start));
        start = Clock::now();
        for (const Detector* d : all) {
            d->detect(photo);
        }
        apart = std::min(apart, secondsSince(start));
    }
    std::printf("\nfive models on 640 x 480: detectAll %.1f ms, five detect calls %.1f ms (%.2f x)\n",
                together * 1e3, apart * 1e3, apart / together);

    std::printf("concurrent detect calls on one detector (inriaperson_final, 640 x 480):\n");
    for (int callers : {1, 2, 4, 8}) {
        std::printf("  %d caller%s: %.1f images/s\n", callers, callers == 1 ? " " : "s",
                    concurrentThroughput(shared[1], photo, callers, rounds));
    }

    const std::string scratch = fs::temp_directory_path() / ("detect_bench." + std::to_string(getpid()));
    fs::create_directories(scratch);
    const std::string video = clipOfFrames(data, scratch, 50);
    const std::string largePhoto = scratch + "/large.png";
    cv::imwrite(largePhoto, large);
    double clip = 1e30;
    long pictureKilobytes = 0;
    for (int r = 0; r < rounds; ++r) {
        const ChildRun c = runChild({(tools / "spotclip").string(), "-m", data + "/models/inriaperson_final.mat",
                                     "-v", video, "-d", "0"},
                                    scratch);
        if (c.seconds > 0) {
            clip = std::min(clip, c.seconds);
        }
        const ChildRun p = runChild({(tools / "spotpic2").string(), "-m", data + "/models/person_final.mat", "-i",
                                     largePhoto, "-d", "0"},
                                    scratch);
        pictureKilobytes = std::max(pictureKilobytes, p.peakKilobytes);
    }
    if (clip < 1e30) {
        std::printf("\nspotclip, inriaperson_final, 50 frames of 640 x 480, display off: %.1f s, %.1f frames/s\n", clip,
                    50 / clip);
    }
    // Flat memory over a video: the peak after 200 frames is that after 50.
    const ChildRun shortClip = runChild(
        {(tools / "spotclip").string(), "-m", data + "/models/inriaperson_final.mat", "-v", video, "-d", "0"}, scratch);
    const ChildRun longClip = runChild({(tools / "spotclip").string(), "-m", data + "/models/inriaperson_final.mat",
                                        "-v", clipOfFrames(data, scratch, 200), "-d", "0"},
                                       scratch);
    std::printf("spotclip peak resident memory: %.0f MB over 50 frames, %.0f MB over 200\n",
                shortClip.peakKilobytes / 1024.0, longClip.peakKilobytes / 1024.0);
    std::printf("spotpic2, person_final, 1920 x 1080, display off: peak resident memory %.0f MB\n",
                pictureKilobytes / 1024.0);
    printMemoryBySize(photo, data, tools, scratch);
    std::printf("this benchmark's own peak resident memory: %.0f MB\n", peakResidentKilobytes() / 1024.0);
    fs::remove_all(scratch);
    return 0;
}
