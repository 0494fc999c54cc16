// Times the distance transform of part score maps of pyramid-level sizes and
// prints the time per map and the peak resident memory.
//
// Usage: distance_transform_bench [rows cols [repetitions]]
// Defaults: a 100 x 80 map (a fine pyramid level of a 640 x 480 photo) with
// the deformation costs of a trained part, 200 repetitions.
#include "bench_support.h"

#include "grammar/distance_transform.h"

#include <opencv2/core/core_c.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>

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
    CvMat* map = cvCreateMat(rows, cols, CV_64FC1);
    for (int y = 0; y < rows; ++y) {
        for (int x = 0; x < cols; ++x) {
            cvmSet(map, y, x, score(random));
        }
    }
    const double ax = 0.0102, bx = -0.0031, ay = 0.0087, by = 0.0012;

    double totalSeconds = 0;
    double checksum = 0;
    for (int rep = 0; rep < repetitions; ++rep) {
        CvMat* M = nullptr;
        CvMat* Ix = nullptr;
        CvMat* Iy = nullptr;
        const auto begin = std::chrono::steady_clock::now();
        distanceTransform(map, ax, bx, ay, by, &M, &Ix, &Iy);
        totalSeconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
        checksum += cvmGet(M, rows / 2, cols / 2) + CV_MAT_ELEM(*Ix, int32_t, 0, 0);
        cvReleaseMat(&M);
        cvReleaseMat(&Ix);
        cvReleaseMat(&Iy);
    }
    std::printf("map %d x %d, %d repetitions (checksum %.17g)\n", rows, cols, repetitions, checksum);
    std::printf("distance transform: %.3f ms per map\n", 1e3 * totalSeconds / repetitions);
    std::printf("peak memory: %ld kB\n", peakResidentKilobytes());
    cvReleaseMat(&map);
    return 0;
}
