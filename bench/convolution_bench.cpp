// The convolution kernels on real shapes against the machine's own peak.
//
// usage: convolution_bench [model.mat [image [rounds]]]
// Defaults: person_final.mat and 000034.jpg (640 x 480) from ../shared/data,
// 5 rounds.
//
// Prints, in one run:
// - the machine's double multiply-add rate (separate multiplies and adds) for
//   AVX-512 and AVX2, on one core and on all cores of the worker pool;
// - for every kernel width this processor runs, the rate at which it
//   convolves every filter of the model with every level of the image's
//   pyramid, on one core and on all cores (every (level, filter) pair one
//   task on the pool, longest first), as a share of the measured peaks;
// - the same filters on maps whose responses are whole blocks and whose
//   cells stay in the second-level cache: the kernels' arithmetic limit for
//   these filters, which tells it apart from what the shapes and the memory
//   system of the real levels cost.
// Measurements of the machine and of every width are interleaved, and the
// fastest of each counts: on one core for every run of about 0.3 G
// multiply-adds, so that a moment when the core is shared with other work
// costs only that run's measurement.

#include "bench_support.h"
#include "machine_rate.h"

#include "features/pyramid.h"
#include "grammar/convolution.h"
#include "model/reader.h"
#include "numeric/parallel.h"

#include <opencv2/imgcodecs.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

namespace {

using drovan::FeatureMap;
using drovan::FilterWeights;
using drovan::Grid;
using drovan::KernelWidth;
using drovan::ResponseKernel;
using drovan::bench::VectorUnit;

using Clock = std::chrono::steady_clock;

double secondsSince(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// One (level, filter) pair and the level-sized score map its response goes
// into, as the engine holds it.
struct Task {
    const FeatureMap* map;
    const FilterWeights* filter;
    double mulAdds;
    Grid<double> out;
};

struct Workload {
    std::string name;
    std::vector<FeatureMap> maps;
    std::vector<FilterWeights> filters;
    std::vector<Task> tasks;  // longest first
    double mulAdds = 0;
    bool warm = false;  // one core: each task timed right after a first run
};

void addTasks(Workload* w) {
    for (const FeatureMap& map : w->maps) {
        for (const FilterWeights& filter : w->filters) {
            const int rows = drovan::responseRows(map, filter), cols = drovan::responseCols(map, filter);
            if (filter.planes() != map.planes || rows < 1 || cols < 1) {
                continue;
            }
            const double work = static_cast<double>(rows) * cols * filter.rows() * filter.cols() * filter.planes();
            w->tasks.push_back(Task{&map, &filter, work, Grid<double>(map.rows, map.cols)});
            w->mulAdds += work;
        }
    }
    std::stable_sort(w->tasks.begin(), w->tasks.end(),
                     [](const Task& a, const Task& b) { return a.mulAdds > b.mulAdds; });
}

void runTask(const ResponseKernel& kernel, Task& t) {
    kernel.convolve(*t.map, *t.filter, 0, drovan::responseCols(*t.map, *t.filter), t.out.data(),
                    static_cast<std::size_t>(t.out.rows));
}

// Every filter of the model that terminals use, and every level of the
// image's pyramid for it.
Workload realWorkload(const std::string& modelPath, const std::string& imagePath) {
    Workload w;
    drovan::ModelRecord model;
    std::string error;
    if (!drovan::readModelRecord(modelPath, &model, &error)) {
        std::fprintf(stderr, "%s\n", error.c_str());
        std::exit(1);
    }
    const cv::Mat image = cv::imread(imagePath, cv::IMREAD_COLOR);
    if (image.empty()) {
        std::fprintf(stderr, "cannot read %s\n", imagePath.c_str());
        std::exit(1);
    }
    char label[160];
    std::snprintf(label, sizeof(label), "%s on %dx%d", modelPath.substr(modelPath.rfind('/') + 1).c_str(),
                  image.cols, image.rows);
    w.name = label;
    const drovan::ImageView view{image.data, image.rows, image.cols, 3, drovan::PixelDepth::U8, image.step[0]};
    drovan::FeaturePyramid pyramid =
        drovan::buildFeaturePyramid(view, model.sbin, model.interval + 1, (*model.maxsize)[1], (*model.maxsize)[0]);
    w.maps = std::move(pyramid.maps);
    for (const drovan::SymbolRecord& symbol : *model.symbols) {
        if (symbol.type == 'T' && symbol.filter >= 1 && static_cast<size_t>(symbol.filter) <= model.filters->size() &&
            (*model.filters)[static_cast<size_t>(symbol.filter - 1)].w) {
            w.filters.push_back(FilterWeights(*(*model.filters)[static_cast<size_t>(symbol.filter - 1)].w));
        }
    }
    addTasks(&w);
    return w;
}

// Each filter on a map of its own whose response is 96 x 24 cells: whole
// blocks of every width, and all the cells one convolution reads (about
// 0.75 MB for these filters) held in a second-level cache. What the
// kernels reach there is their arithmetic limit for these filters.
Workload wholeBlockWorkload(const Workload& real) {
    constexpr int kRows = 96, kCols = 24;
    Workload w;
    w.name = "the same filters, responses of 96x24 cells on maps in the second-level cache";
    w.warm = true;
    std::mt19937 random(3);
    std::uniform_real_distribution<double> value(-1.0, 1.0);
    w.maps.reserve(real.filters.size());
    for (const FilterWeights& f : real.filters) {
        w.filters.emplace_back(f.rows(), f.cols(), f.planes(), f.columnMajor());
        FeatureMap map(kRows + f.rows() - 1, kCols + f.cols() - 1, f.planes());
        for (std::size_t k = 0; k < map.values.size(); ++k) {
            map.values[k] = value(random);
        }
        w.maps.push_back(std::move(map));
    }
    for (std::size_t f = 0; f < w.filters.size(); ++f) {
        const double work = static_cast<double>(kRows) * kCols * w.filters[f].rows() * w.filters[f].cols() *
                            w.filters[f].planes();
        w.tasks.push_back(Task{&w.maps[f], &w.filters[f], work, Grid<double>(w.maps[f].rows, w.maps[f].cols)});
        w.mulAdds += work;
    }
    return w;
}

// A run of consecutive tasks, timed on its own.
struct Chunk {
    int first;
    int end;
};

// Tasks in runs of about `mulAdds` multiply-adds each.
std::vector<Chunk> chunksOf(const Workload& w, double mulAdds) {
    std::vector<Chunk> chunks;
    double work = 0;
    int first = 0;
    for (int k = 0; k < static_cast<int>(w.tasks.size()); ++k) {
        work += w.tasks[k].mulAdds;
        if (work >= mulAdds || k + 1 == static_cast<int>(w.tasks.size())) {
            chunks.push_back({first, k + 1});
            first = k + 1;
            work = 0;
        }
    }
    return chunks;
}

// One chunk on the calling thread, against the thread's processor time: on
// a shared machine the time spent waiting for a core is not the kernel's.
double oneCoreSeconds(const ResponseKernel& kernel, Workload& w, const Chunk& c) {
    double seconds = 0;
    double start = drovan::bench::threadCpuSeconds();
    for (int k = c.first; k < c.end; ++k) {
        if (w.warm) {
            seconds += drovan::bench::threadCpuSeconds() - start;
            runTask(kernel, w.tasks[k]);
            start = drovan::bench::threadCpuSeconds();
        }
        runTask(kernel, w.tasks[k]);
    }
    return seconds + drovan::bench::threadCpuSeconds() - start;
}

double runAllCores(const ResponseKernel& kernel, Workload& w) {
    const drovan::Parallelism parallelism(0);
    const Clock::time_point start = Clock::now();
    parallelism.forEach(static_cast<int>(w.tasks.size()), [&](int k) { runTask(kernel, w.tasks[k]); });
    return w.mulAdds / secondsSince(start);
}

// Whether every width left the same bits in every response.
bool sameResponses(const std::vector<std::vector<double>>& results) {
    for (const std::vector<double>& r : results) {
        if (r != results.front()) {
            return false;
        }
    }
    return true;
}

std::vector<double> responsesOf(const Workload& w) {
    std::vector<double> all;
    for (const Task& t : w.tasks) {
        const int rows = drovan::responseRows(*t.map, *t.filter), cols = drovan::responseCols(*t.map, *t.filter);
        for (int x = 0; x < cols; ++x) {
            all.insert(all.end(), t.out.column(x), t.out.column(x) + rows);
        }
    }
    return all;
}

struct Best {
    double oneCore = 0;
    double allCores = 0;
};

}  // namespace

int main(int argc, char** argv) {
    const std::string data = std::string(DROVAN_SOURCE_DIR) + "/../shared/data/";
    const std::string modelPath = argc > 1 ? argv[1] : data + "models/person_final.mat";
    const std::string imagePath = argc > 2 ? argv[2] : data + "images/000034.jpg";
    const int rounds = argc > 3 ? std::atoi(argv[3]) : 5;
    if (rounds < 1) {
        std::fprintf(stderr, "usage: %s [model.mat [image [rounds >= 1]]]\n", argv[0]);
        return 1;
    }

    std::vector<Workload> workloads;
    workloads.push_back(realWorkload(modelPath, imagePath));
    workloads.push_back(wholeBlockWorkload(workloads.front()));
    const std::vector<KernelWidth> widths = drovan::supportedKernelWidths();
    std::vector<ResponseKernel> kernels;
    for (KernelWidth width : widths) {
        kernels.emplace_back(width);
    }
    std::vector<VectorUnit> units;
    for (VectorUnit unit : {VectorUnit::kAvx512, VectorUnit::kAvx2}) {
        if (drovan::bench::vectorUnitSupported(unit)) {
            units.push_back(unit);
        }
    }
    const int cpus = drovan::availableCpus();

    // One core: every chunk of every workload, with every width, round
    // after round, each chunk's fastest time counting; the machine's peak
    // measured in runs of the same length in between. All cores: the whole
    // workload on the pool, fastest round.
    constexpr double kChunkMulAdds = 0.3e9;  // about 20 to 100 ms
    std::vector<Best> peak(units.size());
    std::vector<std::vector<Best>> rate(workloads.size(), std::vector<Best>(kernels.size()));
    std::vector<std::vector<std::vector<double>>> fastest(workloads.size());
    std::vector<std::vector<Chunk>> chunks;
    for (std::size_t w = 0; w < workloads.size(); ++w) {
        chunks.push_back(chunksOf(workloads[w], workloads[w].warm ? 0.0 : kChunkMulAdds));
        fastest[w].assign(kernels.size(), std::vector<double>(chunks[w].size(), 1e30));
    }
    std::vector<std::vector<std::vector<double>>> results(workloads.size());
    for (int round = 0; round < rounds; ++round) {
        for (std::size_t w = 0; w < workloads.size(); ++w) {
            for (std::size_t c = 0; c < chunks[w].size(); ++c) {
                for (std::size_t k = 0; k < kernels.size(); ++k) {
                    fastest[w][k][c] =
                        std::min(fastest[w][k][c], oneCoreSeconds(kernels[k], workloads[w], chunks[w][c]));
                }
                if (c % 4 == 0) {
                    for (std::size_t u = 0; u < units.size(); ++u) {
                        peak[u].oneCore =
                            std::max(peak[u].oneCore, drovan::bench::measureMulAddRate(units[u], 1, 1, 0.02));
                    }
                }
            }
            for (std::size_t k = 0; k < kernels.size(); ++k) {
                rate[w][k].allCores = std::max(rate[w][k].allCores, runAllCores(kernels[k], workloads[w]));
                if (round == 0) {
                    results[w].push_back(responsesOf(workloads[w]));
                }
            }
        }
        for (std::size_t u = 0; u < units.size(); ++u) {
            peak[u].allCores = std::max(peak[u].allCores, drovan::bench::measureMulAddRate(units[u], cpus, 1));
        }
    }
    for (std::size_t w = 0; w < workloads.size(); ++w) {
        for (std::size_t k = 0; k < kernels.size(); ++k) {
            double seconds = 0;
            for (double t : fastest[w][k]) {
                seconds += t;
            }
            rate[w][k].oneCore = workloads[w].mulAdds / seconds;
        }
    }

    double load[3] = {0, 0, 0};
    getloadavg(load, 3);
    std::printf("machine: %d CPUs in the affinity mask, %d pool workers, load average %.1f; fastest of %d rounds\n",
                cpus, drovan::poolWorkers(), load[0], rounds);
    std::printf("(one core: against the thread's processor time, the fastest of every run of about %.1f G\n"
                " multiply-adds added up; all cores: against the wall clock, the fastest whole run)\n",
                kChunkMulAdds / 1e9);
    std::printf("peak double multiply-add rate (separate mul and add), G/s:\n");
    for (std::size_t u = 0; u < units.size(); ++u) {
        std::printf("  %-8s  one core %7.2f   all cores %7.2f\n", drovan::bench::vectorUnitName(units[u]).c_str(),
                    peak[u].oneCore / 1e9, peak[u].allCores / 1e9);
    }
    for (std::size_t w = 0; w < workloads.size(); ++w) {
        const Workload& work = workloads[w];
        std::printf("\n%s: %zu maps, %zu filters, %zu (level, filter) tasks, %.3f G multiply-adds\n",
                    work.name.c_str(), work.maps.size(), work.filters.size(), work.tasks.size(), work.mulAdds / 1e9);
        std::printf("  %-16s %10s", "kernel", "1 core G/s");
        for (VectorUnit unit : units) {
            std::printf(" %8s", ("of " + drovan::bench::vectorUnitName(unit)).c_str());
        }
        std::printf(" %9s %10s", "ms", "all G/s");
        for (VectorUnit unit : units) {
            std::printf(" %8s", ("of " + drovan::bench::vectorUnitName(unit)).c_str());
        }
        std::printf(" %9s\n", "ms");
        for (std::size_t k = 0; k < kernels.size(); ++k) {
            const Best& r = rate[w][k];
            std::printf("  %-16s %10.2f", drovan::kernelWidthName(kernels[k].width()).c_str(), r.oneCore / 1e9);
            for (const Best& p : peak) {
                std::printf(" %7.1f%%", 100 * r.oneCore / p.oneCore);
            }
            std::printf(" %9.2f %10.2f", 1e3 * work.mulAdds / r.oneCore, r.allCores / 1e9);
            for (const Best& p : peak) {
                std::printf(" %7.1f%%", 100 * r.allCores / p.allCores);
            }
            std::printf(" %9.2f\n", 1e3 * work.mulAdds / r.allCores);
        }
        std::printf("  (shares of the measured peaks; every width gave %s)\n",
                    sameResponses(results[w]) ? "the same bits" : "DIFFERENT RESPONSES");
    }
    std::printf("\npeak memory: %ld kB\n", peakResidentKilobytes());
    return 0;
}
