// Times of the feature pyramid's reference and fast paths side by side, and
// the peak memory of one construction, for one model on a photo and on a
// 1920 x 1080 image made from it.
//
// usage: pyramid_bench [model.mat [image [repeats]]]
// Defaults: person_final.mat and 000034.jpg from ../shared/data, 9 repeats
// (half of them, at least 3, for the large image).
//
// Every round builds the pyramid with each configuration in turn, so
// that a change in the machine's load touches all of them alike; the
// fastest and the median of the rounds are printed. The fast path runs with
// one thread and with every CPU the process may use, each time from nothing
// (as for one photo: new maps, new working memory) and in the steady state
// of a video (the maps and the workspace of the previous construction
// reused), the steady state also three times in a row with only the last
// timed (workers awake, caches warm). The memory of one construction from
// nothing is measured in a child process of its own: its peak resident set
// above what it held before.

#include "bench_support.h"

#include "features/geometry.h"
#include "features/pyramid.h"
#include "reference/paths.h"
#include "model/reader.h"
#include "numeric/parallel.h"

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

struct Settings {
    int sbin;
    int levelsPerOctave;
    int padx;
    int pady;
};

struct Config {
    const char* name;
    drovan::PyramidPath path;
    int threads;  // 0: every CPU
    bool reuse;   // build into the maps and the workspace of the previous construction
    int burst;    // constructions in a row each round, the last one timed
};

// What a configuration keeps from one construction to the next.
struct Kept {
    drovan::FeaturePyramid pyramid;
    drovan::PyramidWorkspace workspace;
};

drovan::ImageView viewOf(const cv::Mat& image) {
    drovan::ImageView v;
    v.data = image.data;
    v.rows = image.rows;
    v.cols = image.cols;
    v.channels = image.channels();
    v.depth = drovan::PixelDepth::U8;
    v.step = image.step;
    return v;
}

drovan::PyramidOptions optionsOf(const Config& config) {
    drovan::PyramidOptions options;
    options.parallelism = drovan::Parallelism(config.threads);
    options.target = drovan::targetFromEnvironment();
    return options;
}

double secondsOf(const std::function<void()>& work) {
    const Clock::time_point start = Clock::now();
    work();
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// Resident memory of this process now, in kilobytes.
long residentKilobytes() {
    std::ifstream statm("/proc/self/statm");
    long pages = 0, resident = 0;
    statm >> pages >> resident;
    return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

// Peak resident memory of one construction above what the process held
// before it, in MiB, measured in a child so that earlier constructions do
// not count.
double constructionPeakMiB(const drovan::ImageView& image, const Settings& s, const Config& config) {
    int channel[2];
    if (pipe(channel) != 0) {
        return -1;
    }
    std::fflush(stdout);
    const pid_t child = fork();
    if (child == 0) {
        close(channel[0]);
        const long before = residentKilobytes();
        {
            const drovan::FeaturePyramid pyramid = drovan::buildFeaturePyramid(
                config.path, image, s.sbin, s.levelsPerOctave, s.padx, s.pady, optionsOf(config));
        }
        const double peak = (peakResidentKilobytes() - before) / 1024.0;
        const ssize_t written = write(channel[1], &peak, sizeof peak);
        _exit(written == sizeof peak ? 0 : 1);
    }
    close(channel[1]);
    double peak = -1;
    if (read(channel[0], &peak, sizeof peak) != sizeof peak) {
        peak = -1;
    }
    close(channel[0]);
    waitpid(child, nullptr, 0);
    return peak;
}

double mapsMiB(const drovan::ImageView& image, const Settings& s) {
    double bytes = 0;
    for (const drovan::LevelGeometry& g : drovan::pyramidGeometry(image.rows, image.cols, s.sbin, s.levelsPerOctave)) {
        bytes += static_cast<double>(g.paddedBytes(s.padx, s.pady));
    }
    return bytes / (1024.0 * 1024.0);
}

void benchImage(const char* label, const cv::Mat& photo, const Settings& s, int repeats) {
    const drovan::ImageView image = viewOf(photo);
    const int cpus = drovan::availableCpus();
    const Config configs[] = {
        {"reference", drovan::PyramidPath::Reference, 1, false, 1},
        {"fast, 1 thread", drovan::PyramidPath::Fast, 1, false, 1},
        {"fast, all threads", drovan::PyramidPath::Fast, 0, false, 1},
        {"fast, 1 thread, steady", drovan::PyramidPath::Fast, 1, true, 1},
        {"fast, all threads, steady", drovan::PyramidPath::Fast, 0, true, 1},
        {"fast, all threads, steady, 3 in a row", drovan::PyramidPath::Fast, 0, true, 3},
    };
    const int count = sizeof configs / sizeof configs[0];
    std::printf("%s (%d x %d): %zu levels, padded maps %.1f MiB\n", label, image.cols, image.rows,
                drovan::pyramidGeometry(image.rows, image.cols, s.sbin, s.levelsPerOctave).size(), mapsMiB(image, s));
    for (const Config& config : configs) {
        if (!config.reuse) {
            std::printf("  peak resident memory of one construction, %-18s %7.1f MiB\n", config.name,
                        constructionPeakMiB(image, s, config));
        }
    }
    std::vector<std::vector<double>> times(count);
    std::vector<Kept> kept(count);
    const auto build = [&](int c) {
        drovan::PyramidOptions options = optionsOf(configs[c]);
        if (configs[c].reuse) {
            options.workspace = &kept[c].workspace;
            drovan::buildFeaturePyramid(configs[c].path, image, s.sbin, s.levelsPerOctave, s.padx, s.pady, options,
                                        kept[c].pyramid);
        } else {
            const drovan::FeaturePyramid pyramid = drovan::buildFeaturePyramid(configs[c].path, image, s.sbin,
                                                                               s.levelsPerOctave, s.padx, s.pady, options);
        }
    };
    for (int c = 0; c < count; ++c) {
        if (configs[c].reuse) {
            build(c);
        }
    }
    for (int r = 0; r < repeats; ++r) {
        for (int c = 0; c < count; ++c) {
            for (int b = 1; b < configs[c].burst; ++b) {
                build(c);
            }
            times[c].push_back(secondsOf([&] { build(c); }));
        }
    }
    std::vector<double> fastest(count);
    for (int c = 0; c < count; ++c) {
        std::vector<double>& t = times[c];
        std::sort(t.begin(), t.end());
        fastest[c] = t.front();
        std::printf("  %-38s %8.1f ms fastest, %8.1f ms median of %d\n", configs[c].name, 1e3 * t.front(),
                    1e3 * t[t.size() / 2], repeats);
    }
    std::printf("  workspace kept in the steady state: %.1f MiB\n", kept[4].workspace.bytes() / 1048576.0);
    std::printf("  fast path with %d threads: %.1fx the reference, %.1fx itself on 1 thread"
                " (steady: %.1fx, 3 in a row: %.1fx)\n",
                cpus, fastest[0] / fastest[2], fastest[1] / fastest[2], fastest[3] / fastest[4],
                fastest[3] / fastest[5]);
}

}  // namespace

int main(int argc, char** argv) {
    const std::string data = std::string(DROVAN_SOURCE_DIR) + "/../shared/data/";
    const std::string modelPath = argc > 1 ? argv[1] : data + "models/person_final.mat";
    const std::string imagePath = argc > 2 ? argv[2] : data + "images/000034.jpg";
    const int repeats = argc > 3 ? std::max(1, std::atoi(argv[3])) : 9;

    Settings settings{};
    {
        drovan::ModelRecord model;
        std::string error;
        if (!drovan::readModelRecord(modelPath, &model, &error) || !model.maxsize || model.maxsize->size() < 2) {
            std::fprintf(stderr, "cannot read the model %s: %s\n", modelPath.c_str(), error.c_str());
            return 1;
        }
        settings = Settings{model.sbin, model.interval + 1, (*model.maxsize)[1], (*model.maxsize)[0]};
    }
    const cv::Mat photo = cv::imread(imagePath, cv::IMREAD_COLOR);
    if (photo.empty()) {
        std::fprintf(stderr, "cannot read %s\n", imagePath.c_str());
        return 1;
    }
    cv::Mat large;
    cv::resize(photo, large, cv::Size(1920, 1080), 0, 0, cv::INTER_LINEAR);
    double load[3] = {0, 0, 0};
    getloadavg(load, 3);
    std::printf("model %s (sbin %d, %d levels per octave, padding %d x %d cells), %d CPUs, load average %.1f\n",
                modelPath.c_str(), settings.sbin, settings.levelsPerOctave, settings.padx, settings.pady,
                drovan::availableCpus(), load[0]);
    std::printf("vector target of the fast path: %s (DROVAN_VECTOR_TARGET chooses)\n",
                drovan::vectorTargetName(drovan::targetFromEnvironment()).c_str());
    benchImage(imagePath.c_str(), photo, settings, repeats);
    benchImage("1920 x 1080 made from it", large, settings, std::max(3, repeats / 2));
    std::printf("peak resident memory of this process: %.1f MiB\n", peakResidentKilobytes() / 1024.0);
    return 0;
}
