// Time and peak memory of the feature pyramid for one model on a photo and on
// a 1920 x 1080 image made from it.
//
// usage: pyramid_bench [model.mat [image [repeats]]]
// Defaults: person_final.mat and 000034.jpg from ../shared/data, 5 repeats.
// For each image it prints the fastest and the mean construction time, the
// split of one pass into resampling, feature computation and padding (the
// same calls in the same order as the pyramid makes them), and the peak
// resident memory of the process so far.

#include "bench_support.h"

#include "drovan.h"
#include "features/hog.h"
#include "features/pyramid.h"
#include "features/resample.h"

#include <opencv2/core/core_c.h>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>


#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

double secondsSince(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

struct StageTimes {
    double resample = 0;
    double features = 0;
    double padding = 0;
};

CvMatND* timedFeatures(const IplImage* image, float cellSize, StageTimes* times) {
    const Clock::time_point start = Clock::now();
    CvMatND* map = image ? computeFeatures(image, cellSize) : nullptr;
    times->features += secondsSince(start);
    return map;
}

IplImage* timedResize(const IplImage* image, float factor, StageTimes* times) {
    const Clock::time_point start = Clock::now();
    IplImage* out = resizeImage(image, factor);
    times->resample += secondsSince(start);
    return out;
}

// One pass over the pyramid's stages, level by level as the constructor
// runs them, timing each kind of work. The resampling factors of the first
// octave are the scales of its full-cell levels.
StageTimes stageSplit(const IplImage* image, const Model& model, const float* scales, int levelCount) {
    StageTimes times;
    const int I = model.interval + 1;
    const int sbin = model.sbin;
    std::vector<CvMatND*> maps(levelCount, nullptr);
    for (int i = 0; i < I; ++i) {
        IplImage* current = timedResize(image, scales[I + i], &times);
        maps[i] = timedFeatures(current, sbin * 0.5f, &times);
        maps[I + i] = timedFeatures(current, static_cast<float>(sbin), &times);
        for (int j = I + i; j + I < levelCount; j += I) {
            IplImage* halved = timedResize(current, 0.5f, &times);
            cvReleaseImage(&current);
            current = halved;
            maps[j + I] = timedFeatures(current, static_cast<float>(sbin), &times);
        }
        cvReleaseImage(&current);
    }
    const int32_t pad[3] = {model.maxsize[0] + 1, model.maxsize[1] + 1, 0};
    const Clock::time_point start = Clock::now();
    for (CvMatND*& map : maps) {
        CvMatND* padded = padFeatureMap(map, pad, 0.0f);
        cvReleaseMat(reinterpret_cast<CvMat**>(&map));
        cvReleaseMat(reinterpret_cast<CvMat**>(&padded));
    }
    times.padding = secondsSince(start);
    return times;
}

void benchImage(const char* label, const IplImage* image, const Model& model, int repeats) {
    double fastest = 1e30;
    double total = 0;
    int levels = 0;
    std::vector<float> scales;
    for (int r = 0; r < repeats; ++r) {
        const Clock::time_point start = Clock::now();
        FeaturePyramid pyramid(image, &model, -1, -1);
        const double seconds = secondsSince(start);
        levels = pyramid.numlevels;
        scales.assign(pyramid.scales, pyramid.scales + levels);
        fastest = std::min(fastest, seconds);
        total += seconds;
    }
    const StageTimes split = stageSplit(image, model, scales.data(), levels);
    std::printf("%s (%d x %d): %d levels, pyramid %.1f ms fastest, %.1f ms mean of %d\n", label, image->width,
                image->height, levels, 1e3 * fastest, 1e3 * total / repeats, repeats);
    std::printf("  one pass: resampling %.1f ms, features %.1f ms, padding %.1f ms\n", 1e3 * split.resample,
                1e3 * split.features, 1e3 * split.padding);
    std::printf("  peak resident memory so far: %.1f MiB\n", peakResidentKilobytes() / 1024.0);
}

}  // namespace

int main(int argc, char** argv) {
    const std::string data = std::string(DROVAN_SOURCE_DIR) + "/../shared/data/";
    const std::string modelPath = argc > 1 ? argv[1] : data + "models/person_final.mat";
    const std::string imagePath = argc > 2 ? argv[2] : data + "images/000034.jpg";
    const int repeats = argc > 3 ? std::max(1, std::atoi(argv[3])) : 5;

    Model model(modelPath);
    cv::Mat photo = cv::imread(imagePath, cv::IMREAD_COLOR);
    if (photo.empty()) {
        std::fprintf(stderr, "cannot read %s\n", imagePath.c_str());
        return 1;
    }
    cv::Mat large;
    cv::resize(photo, large, cv::Size(1920, 1080), 0, 0, cv::INTER_LINEAR);
    IplImage photoHeader = cvIplImage(photo);
    IplImage largeHeader = cvIplImage(large);
    std::printf("model %s (sbin %d, interval %d, maxsize %d x %d)\n", modelPath.c_str(), model.sbin,
                model.interval + 1, model.maxsize[0], model.maxsize[1]);
    std::printf("peak resident memory before the first pyramid: %.1f MiB\n", peakResidentKilobytes() / 1024.0);
    benchImage(imagePath.c_str(), &photoHeader, model, repeats);
    benchImage("1920 x 1080 made from it", &largeHeader, model, std::max(1, repeats / 2));
    return 0;
}
