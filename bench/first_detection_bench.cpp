// What a first detection waits on: person_final at 640 x 480 in a fresh
// workspace, stage by stage, with the wall time, the CPU time the process
// spent in the stage (every thread), the share of the threads' time that
// was busy, and the page faults of the stage (the first touch of fresh
// memory); then the convolution alone on a pyramid built once, on 1, 2, 4,
// 8 and all threads, against the machine's own multiply-add rate on as many
// cores, and the same with every thread on one level at a time; last, the
// first detection on all threads as a multiple of the convolution limit
// (every filter at every level it fits at the all-core rate) and its
// speed-up from one thread to all beside the machine's own.
//
// usage: first_detection_bench [rounds] [data folder] [model]
//   rounds: repetitions (default 5); the fastest counts.
//   data folder: the shared data (default ../shared/data beside the source).
//   model: a model of the data folder's models/ (default person_final).
//
// The CPU time is the process's (getrusage), so it counts the pool's
// spinning workers too: a stage whose busy share is high while its wall
// time does not fall with the threads spins rather than works.

#include "bench_models.h"
#include "bench_support.h"
#include "machine_rate.h"

#include "facade/pipeline.h"
#include "grammar/convolution.h"
#include "grammar/scoring.h"

#include <opencv2/imgcodecs.hpp>

#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iterator>
#include <memory>
#include <numeric>
#include <string>
#include <vector>

namespace {

using namespace drovan;
using Clock = std::chrono::steady_clock;

struct Usage {
    Clock::time_point wall;
    double cpu;
    double sys;
    long faults;
};

Usage usageNow() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    const double cpu = static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
                       1e-6 * static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec);
    const double sys = static_cast<double>(u.ru_stime.tv_sec) + 1e-6 * static_cast<double>(u.ru_stime.tv_usec);
    return Usage{Clock::now(), cpu, sys, u.ru_minflt + u.ru_majflt};
}

struct StageUsage {
    double wall[kDetectionStages] = {};
    double cpu[kDetectionStages] = {};
    double sys[kDetectionStages] = {};
    long faults[kDetectionStages] = {};
    double total() const { return std::accumulate(std::begin(wall), std::end(wall), 0.0); }
};

using bench::prepared;
using bench::viewOf;

StageUsage firstDetection(const PreparedModel& model, const cv::Mat& image, int threads, bool overlap) {
    StageUsage t;
    DetectionSettings settings;
    settings.threshold = model.thresh;
    settings.paths = defaultScoringPaths();
    settings.paths.overlap = overlap;
    Workspace workspace;
    bench::keepCoresBusy(threads, 0.05);
    Usage last = usageNow();
    settings.observer = [&](DetectionStage stage, int, const Workspace&) {
        const Usage now = usageNow();
        const int s = static_cast<int>(stage);
        t.wall[s] += std::chrono::duration<double>(now.wall - last.wall).count();
        t.cpu[s] += now.cpu - last.cpu;
        t.sys[s] += now.sys - last.sys;
        t.faults[s] += now.faults - last.faults;
        last = usageNow();
    };
    detectObjects(model, viewOf(image), settings, Parallelism(threads), ProblemReport(), workspace);
    return t;
}

// The multiply-adds of the filters at the levels the workspace computes
// them at, or (everyPair) at every level they fit, as the convolution limit
// counts them.
double convolutionWork(const PreparedModel& model, const Workspace& workspace, bool everyPair = false) {
    double work = 0;
    for (int l = 0; l < workspace.numlevels(); ++l) {
        const FeatureMap& map = workspace.features(l);
        for (const Terminal& terminal : model.terminals) {
            const FilterWeights* w = fittingFilter(model, terminal, map);
            if (w && (everyPair || workspace.computes(model, model.valueStore[static_cast<size_t>(terminal.value)], l))) {
                work += static_cast<double>(responseRows(map, *w)) * responseCols(map, *w) *
                        static_cast<double>(w->planeSize()) * w->planes();
            }
        }
    }
    return work;
}

// How the (level, filter) pairs of the convolution alone are ordered: the
// costliest first over every level (as a detection without the overlap
// does); level by level, each level's pairs side by side and a loop per
// level; or one loop in level order (the costliest first within a level),
// so that the threads work on one or two levels at a time and share their
// features in the cache without waiting for each other between levels.
enum class PairOrder { kCostliestFirst, kLevelLoops, kLevelOrder };

// The convolution of a pyramid built once, timed alone.
struct ConvolutionRun {
    double seconds = 1e30;
    double work = 0;
};

ConvolutionRun convolutionAlone(const PreparedModel& model, const cv::Mat& image, int threads, int rounds,
                                PairOrder order) {
    const bool levelAtATime = order == PairOrder::kLevelLoops;
    DetectionSettings settings;
    settings.levelGroupBytes = 0;
    const DetectionPlan plan = planDetection(model, viewOf(image), settings, false);
    const ResponseKernel kernel(defaultScoringPaths().target);
    ConvolutionRun run;
    for (int r = 0; r < rounds; ++r) {
        Workspace workspace;
        buildPyramid(model, viewOf(image), plan, settings, Parallelism(), ProblemReport(), workspace);
        workspace.allocateMaps(model, plan.sizes, false);
        // The maps touched once, so that only the arithmetic and the reads
        // of the features are timed.
        for (int l = 0; l < workspace.numlevels(); ++l) {
            for (const Terminal& terminal : model.terminals) {
                const int store = model.valueStore[static_cast<size_t>(terminal.value)];
                if (workspace.computes(model, store, l)) {
                    std::fill_n(workspace.produce(store, l), workspace.levelSize(l).cells(), 0.0);
                }
            }
        }
        run.work = convolutionWork(model, workspace);
        struct Pair {
            int l;
            const Terminal* terminal;
            double cost;
        };
        std::vector<std::vector<Pair>> batches(levelAtATime ? static_cast<size_t>(workspace.numlevels()) : 1);
        for (int l = 0; l < workspace.numlevels(); ++l) {
            for (const Terminal& terminal : model.terminals) {
                const int store = model.valueStore[static_cast<size_t>(terminal.value)];
                const FilterWeights* w = fittingFilter(model, terminal, workspace.features(l));
                if (w && workspace.computes(model, store, l)) {
                    const double cost = static_cast<double>(workspace.levelSize(l).cells()) * w->planeSize() * w->planes();
                    batches[levelAtATime ? static_cast<size_t>(l) : 0].push_back(Pair{l, &terminal, cost});
                }
            }
        }
        for (auto& batch : batches) {
            std::stable_sort(batch.begin(), batch.end(), [order](const Pair& a, const Pair& b) {
                if (order == PairOrder::kLevelOrder && a.l != b.l) {
                    return a.l < b.l;
                }
                return a.cost > b.cost;
            });
        }
        bench::keepCoresBusy(threads, 0.05);
        const Parallelism parallel(threads);
        const Clock::time_point start = Clock::now();
        for (const auto& batch : batches) {
            parallel.forEach(static_cast<int>(batch.size()), [&](int k) {
                const Pair& p = batch[static_cast<size_t>(k)];
                const FeatureMap& map = workspace.features(p.l);
                const FilterWeights& w = *fittingFilter(model, *p.terminal, map);
                double* out = workspace.produce(model.valueStore[static_cast<size_t>(p.terminal->value)], p.l);
                kernel.convolve(map, w, 0, responseCols(map, w), out,
                                static_cast<std::size_t>(workspace.levelSize(p.l).rows));
            });
        }
        run.seconds = std::min(run.seconds, std::chrono::duration<double>(Clock::now() - start).count());
    }
    return run;
}

// Every filter at every level it fits, on the image's pyramid.
double limitWork(const PreparedModel& model, const cv::Mat& image) {
    DetectionSettings settings;
    settings.levelGroupBytes = 0;
    const DetectionPlan plan = planDetection(model, viewOf(image), settings, false);
    Workspace workspace;
    buildPyramid(model, viewOf(image), plan, settings, Parallelism(), ProblemReport(), workspace);
    workspace.allocateMaps(model, plan.sizes, false);
    return convolutionWork(model, workspace, true);
}

}  // namespace

int main(int argc, char** argv) {
    const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
    const std::string data = argc > 2 ? argv[2] : std::string(DROVAN_SOURCE_DIR) + "/../shared/data";
    const std::string name = argc > 3 ? argv[3] : "person_final";
    const cv::Mat image = cv::imread(data + "/images/000034.jpg");
    if (image.empty()) {
        std::fprintf(stderr, "no photo in %s\n", data.c_str());
        return 1;
    }
    const auto model = prepared(data + "/models/" + name + ".mat");
    const int all = availableCpus();
    const bench::VectorUnit unit =
        bench::vectorUnitSupported(bench::VectorUnit::kAvx512) ? bench::VectorUnit::kAvx512 : bench::VectorUnit::kAvx2;
    std::printf("%s, %d x %d, %d CPUs, peak measured with %s\n", name.c_str(), image.cols, image.rows, all,
                bench::vectorUnitName(unit).c_str());
    {
        // What the convolution reads again for every filter: against the
        // size of the shared cache, whether it can stay there.
        DetectionSettings settings;
        settings.levelGroupBytes = 0;
        const DetectionPlan plan = planDetection(*model, viewOf(image), settings, false);
        std::printf("features of every level %.1f MiB, of the largest level %.1f MiB, maps %.1f MiB\n",
                    plan.featureBytes.value() / 1048576.0,
                    static_cast<double>(plan.sizes.front().cells()) * 32 * sizeof(double) / 1048576.0,
                    plan.mapBytes.value() / 1048576.0);
    }

    {
        // The grammar's steps in waves (each wave waits for the one before):
        // how many of each kind a wave holds, times the levels it runs at.
        std::printf("rules in %zu waves (deformations/structural/maxima):", model->waves.size());
        for (const std::vector<int>& wave : model->waves) {
            int counts[3] = {};
            for (int k : wave) {
                ++counts[model->steps[static_cast<size_t>(k)].kind];
            }
            std::printf(" %d/%d/%d", counts[Step::kDeformation], counts[Step::kStructural], counts[Step::kSymbolMax]);
        }
        std::printf("\n");
    }

    double firstTotal[2] = {};  // the first detection as it runs by default, 1 and all threads
    for (const bool overlap : {true, false}) {
        StageUsage best[2];
        for (StageUsage& b : best) {
            b.wall[0] = 1e30;
        }
        for (int r = 0; r < rounds; ++r) {
            for (int k = 0; k < 2; ++k) {
                const StageUsage t = firstDetection(*model, image, k == 0 ? 1 : all, overlap);
                if (t.total() < best[k].total()) {
                    best[k] = t;
                }
            }
        }
        std::printf("\nfirst detection in a fresh workspace, %s:\n",
                    overlap ? "convolution beside the pyramid" : "convolution after the pyramid");
        std::printf("  %-22s %9s %9s %9s %9s %9s %9s %6s %9s\n", "stage", "1 wall", "1 cpu", "faults", "all wall",
                    "all cpu", "all sys", "busy", "speed-up");
        for (int s = 0; s < kDetectionStages; ++s) {
            std::printf("  %-22s %6.1f ms %6.1f ms %9ld %6.1f ms %6.1f ms %6.1f ms %5.0f%% %8.1fx\n",
                        stageName(static_cast<DetectionStage>(s)), best[0].wall[s] * 1e3, best[0].cpu[s] * 1e3,
                        best[1].faults[s], best[1].wall[s] * 1e3, best[1].cpu[s] * 1e3, best[1].sys[s] * 1e3,
                        100.0 * best[1].cpu[s] / std::max(1e-9, best[1].wall[s] * all),
                        best[0].wall[s] / std::max(1e-9, best[1].wall[s]));
        }
        std::printf("  %-22s %6.1f ms %20s %6.1f ms %36.1fx\n", "total", best[0].total() * 1e3, "",
                    best[1].total() * 1e3, best[0].total() / best[1].total());
        if (overlap) {
            firstTotal[0] = best[0].total();
            firstTotal[1] = best[1].total();
        }
    }

    std::printf("\nthe convolution alone (pyramid built once, maps touched), G multiply-adds/s and share of the "
                "machine's rate on as many cores:\n");
    std::printf("  %7s %12s %16s %16s %16s\n", "threads", "machine", "costliest first", "level loops",
                "level order");
    double peaks[2] = {};  // one core, all cores
    for (int threads : {1, 2, 4, 8, all}) {
        if (threads > all) {
            continue;
        }
        const double peak = bench::measureMulAddRate(unit, threads);
        peaks[threads == 1 ? 0 : 1] = peak;
        std::printf("  %7d %12.1f", threads, peak * 1e-9);
        for (PairOrder order : {PairOrder::kCostliestFirst, PairOrder::kLevelLoops, PairOrder::kLevelOrder}) {
            const ConvolutionRun run = convolutionAlone(*model, image, threads, rounds, order);
            std::printf(" %11.1f %3.0f%%", run.work / run.seconds * 1e-9, 100.0 * run.work / run.seconds / peak);
        }
        std::printf("\n");
    }

    // The limit: every filter at every level it fits at the all-core rate.
    const double limit = limitWork(*model, image) / peaks[1];
    std::printf("\nfirst detection (convolution beside the pyramid): 1 thread %.1f ms, all threads %.1f ms, %.2f x the "
                "convolution limit (%.1f ms); speed-up %.1f x, the machine's own %.1f x\n",
                firstTotal[0] * 1e3, firstTotal[1] * 1e3, firstTotal[1] / limit, limit * 1e3,
                firstTotal[0] / firstTotal[1], peaks[1] / peaks[0]);
    return 0;
}
