// Times the convolution of a model-sized run of filters with one feature map
// and prints the time per call and the peak resident memory.
//
// Usage: convolution_bench [rows cols [repetitions]]
// Defaults: an 80 x 100 x 32 map (a mid-sized pyramid level), 54 filters of
// the sizes found in the trained models (6x6 up to 15x5), 20 repetitions.
#include "bench_support.h"

#include "grammar/convolution.h"

#include <opencv2/core/core_c.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <vector>

namespace {

constexpr int kPlanes = 32;
constexpr int kFilterCount = 54;

CvMatND* randomMap(int rows, int cols, std::mt19937* random) {
    const int sizes[3] = {rows, cols, kPlanes};
    CvMatND* map = cvCreateMatND(3, sizes, CV_64FC1);
    std::uniform_real_distribution<double> value(-1.0, 1.0);
    for (int r = 0; r < rows; ++r) {
        for (int c = 0; c < cols; ++c) {
            for (int p = 0; p < kPlanes; ++p) {
                cvSetReal3D(map, r, c, p, value(*random));
            }
        }
    }
    return map;
}

}  // namespace

int main(int argc, char** argv) {
    const int rows = argc > 2 ? std::atoi(argv[1]) : 80;
    const int cols = argc > 2 ? std::atoi(argv[2]) : 100;
    const int repetitions = argc > 3 ? std::atoi(argv[3]) : 20;
    if (rows < 15 || cols < 13 || repetitions < 1) {
        std::fprintf(stderr, "usage: %s [rows>=15 cols>=13 [repetitions>=1]]\n", argv[0]);
        return 1;
    }

    // Root, part and half-size filters as they occur in the six-component
    // models: heights and widths from 5 to 15 cells.
    const int shapes[][2] = {{6, 6}, {15, 5}, {11, 7}, {9, 13}, {6, 11}, {10, 10}, {7, 7}, {12, 6}, {5, 9}};
    const int shapeCount = sizeof(shapes) / sizeof(shapes[0]);
    std::mt19937 random(7);
    CvMatND* map = randomMap(rows, cols, &random);
    std::vector<CvMatND*> filters;
    for (int k = 0; k < kFilterCount; ++k) {
        filters.push_back(randomMap(shapes[k % shapeCount][0], shapes[k % shapeCount][1], &random));
    }

    double totalSeconds = 0;
    double fastestSeconds = 1e30;
    for (int rep = 0; rep < repetitions; ++rep) {
        const auto begin = std::chrono::steady_clock::now();
        CvMat** responses = convolveFilters(map, filters.data(), 1, kFilterCount);
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
        totalSeconds += seconds;
        fastestSeconds = seconds < fastestSeconds ? seconds : fastestSeconds;
        for (int k = 0; k < kFilterCount; ++k) {
            cvReleaseMat(&responses[k]);
        }
        delete[] responses;
    }

    std::printf("map %d x %d x %d, %d filters, %d repetitions\n", rows, cols, kPlanes, kFilterCount, repetitions);
    std::printf("convolution: %.3f ms per call (fastest %.3f ms)\n", 1e3 * totalSeconds / repetitions,
                1e3 * fastestSeconds);
    std::printf("peak memory: %ld kB\n", peakResidentKilobytes());

    for (CvMatND* filter : filters) {
        cvReleaseMatND(&filter);
    }
    cvReleaseMatND(&map);
    return 0;
}
