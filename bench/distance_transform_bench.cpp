// Times the distance transform of part score maps of pyramid-level sizes:
// the straightforward transform into separate maps and the engine's on
// every vector target this processor runs (on AVX2 and AVX-512 it runs
// columns and rows side by side in vector lanes), interleaved, fastest of the
// repetitions.
//
// Usage: distance_transform_bench [rows cols [repetitions]]
// Defaults: a 100 x 80 map (a fine pyramid level of a 640 x 480 photo) with
// the deformation costs of a trained part, 200 repetitions.
#include "bench_support.h"

#include "grammar/distance_transform.h"
#include "numeric/grid.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

double secondsSince(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

}  // namespace

int main(int argc, char** argv) {
    const int rows = argc > 2 ? std::atoi(argv[1]) : 100;
    const int cols = argc > 2 ? std::atoi(argv[2]) : 80;
    const int repetitions = argc > 3 ? std::atoi(argv[3]) : 200;
    if (rows < 1 || cols < 1 || repetitions < 1) {
        std::fprintf(stderr, "usage: %s [rows>=1 cols>=1 [repetitions>=1]]\n", argv[0]);
        return 1;
    }
    // Part responses: mostly low scores with a few peaks, as filter responses
    // look away from objects.
    std::mt19937 random(3);
    std::normal_distribution<double> score(-1.0, 0.5);
    drovan::Grid<double> map(rows, cols);
    for (size_t k = 0; k < map.size(); ++k) {
        map.values[k] = score(random);
    }
    const drovan::DeformationCost cost{0.0102, -0.0031, 0.0087, 0.0012};

    const std::vector<drovan::VectorTarget> targets = drovan::supportedTargets();
    double straightforward = 1e30;
    std::vector<double> engine(targets.size(), 1e30);
    double checksum = 0;
    drovan::Grid<double> out(rows, cols);
    drovan::Grid<int32_t> choice(rows, cols);
    for (int rep = 0; rep < repetitions; ++rep) {
        drovan::Grid<double> M;
        drovan::Grid<int32_t> Ix, Iy;
        Clock::time_point begin = Clock::now();
        drovan::distanceTransform(map, cost.ax, cost.bx, cost.ay, cost.by, &M, &Ix, &Iy);
        straightforward = std::min(straightforward, secondsSince(begin));
        checksum += M.at(rows / 2, cols / 2);
        for (size_t t = 0; t < targets.size(); ++t) {
            begin = Clock::now();
            drovan::transformMap(map.data(), out.data(), rows, cols, cost, 0.0, choice.data(), targets[t]);
            engine[t] = std::min(engine[t], secondsSince(begin));
            checksum += out.at(rows / 2, cols / 2) + choice.at(0, 0);
        }
    }
    std::printf("map %d x %d, %d repetitions (checksum %.17g)\n", rows, cols, repetitions, checksum);
    std::printf("distance transform into separate maps: %.3f ms per map\n", 1e3 * straightforward);
    for (size_t t = 0; t < targets.size(); ++t) {
        std::printf("distance transform of the engine, %-8s %.3f ms per map (%.1f x)\n",
                    (drovan::vectorTargetName(targets[t]) + ":").c_str(), 1e3 * engine[t],
                    straightforward / engine[t]);
    }
    std::printf("peak memory: %ld kB\n", peakResidentKilobytes());
    return 0;
}
