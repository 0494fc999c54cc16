// Times each stage of one detection and reports peak memory, for
// person_final.mat on 000034.jpg and on a 1920 x 1080 image resized from it.
//
// usage: detect_bench [runs] [data folder]
//   runs: detections per image (default 3); the fastest time of each stage
//         is printed.
//   data folder: the shared data (default ../shared/data beside the source).
#include "bench_support.h"

#include "drovan.h"
#include "facade/legacy/pyramid_adapter.h"
#include "grammar/scoring.h"
#include "postprocess/nms.h"

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>


#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

enum Stage { kPyramid, kConvolution, kRules, kExtraction, kSuppression, kStageCount };
const char* const kStageNames[kStageCount] = {"pyramid", "convolution", "rules and distance transforms",
                                              "extraction", "suppression"};

using Clock = std::chrono::steady_clock;

double secondsSince(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

double pyramidMegabytes(const FeaturePyramid& pyramid) {
    double bytes = 0;
    for (int l = 0; l < pyramid.numlevels; ++l) {
        bytes += 8.0 * pyramid.maps[l]->dim[0].size * pyramid.maps[l]->dim[1].size * pyramid.maps[l]->dim[2].size;
    }
    return bytes / (1024.0 * 1024.0);
}

double mapBytes(CvMat* const* maps, int count) {
    double bytes = 0;
    for (int l = 0; maps && l < count; ++l) {
        bytes += static_cast<double>(maps[l]->step) * maps[l]->rows;
    }
    return bytes;
}

// Every run-time map the detection leaves in the model, each counted once.
double scoreMapMegabytes(const Model& model) {
    double bytes = mapBytes(model.scoreTemplates, model.scoreTemplatesCount);
    for (int s = 0; s < model.symbolsCount; ++s) {
        bytes += mapBytes(model.symbols[s].score, model.symbols[s].scoreCount);
        for (int r = 0; r < model.rules[s].count; ++r) {
            const Rule& rule = model.rules[s].list[r];
            if (rule.ownsScore) {
                bytes += mapBytes(rule.score, rule.scoreCount);
            }
            bytes += mapBytes(rule.bestX, rule.bestXCount) + mapBytes(rule.bestY, rule.bestYCount);
        }
    }
    return bytes / (1024.0 * 1024.0);
}

struct RunResult {
    double seconds[kStageCount];
    int candidates;
    int detections;
    int levels;
    double pyramidMB;
    double scoreMapsMB;
};

// One detection, stage by stage, as the detection driver chains them.
RunResult timedDetection(IplImage* image, Model* model) {
    RunResult result = {};
    Clock::time_point t = Clock::now();
    FeaturePyramid* pyramid = new FeaturePyramid(image, model, -1, -1);
    result.seconds[kPyramid] = secondsSince(t);
    result.levels = pyramid->numlevels;
    result.pyramidMB = pyramidMegabytes(*pyramid);

    t = Clock::now();
    model->releaseScores();
    computeFilterResponses(model, pyramid);
    result.seconds[kConvolution] = secondsSince(t);

    t = Clock::now();
    applyGrammar(model, pyramid);
    result.seconds[kRules] = secondsSince(t);
    result.scoreMapsMB = scoreMapMegabytes(*model);

    t = Clock::now();
    Candidates candidates = collectCandidates(model, model->thresh);
    CvMat* dets = nullptr;
    CvMat* boxes = nullptr;
    CvMatND* info = nullptr;
    getDetections(model, pyramid->padx, pyramid->pady, pyramid->scales, candidates.X, candidates.Y, candidates.L,
                  candidates.S, candidates.count, &dets, &boxes, &info);
    result.candidates = candidates.count;
    freeCandidates(&candidates);
    result.seconds[kExtraction] = secondsSince(t);
    delete pyramid;

    t = Clock::now();
    int32_t* picks = nullptr;
    int32_t count = 0;
    if (dets) {
        nonMaxSuppression(&picks, &count, dets, 0.5);
    }
    result.seconds[kSuppression] = secondsSince(t);
    result.detections = count;
    delete[] picks;
    cvReleaseMat(&dets);
    cvReleaseMat(&boxes);
    if (info) {
        cvReleaseMatND(&info);
    }
    return result;
}

void benchImage(const char* label, IplImage* image, Model* model, int runs) {
    RunResult best = timedDetection(image, model);
    for (int k = 1; k < runs; ++k) {
        RunResult run = timedDetection(image, model);
        for (int s = 0; s < kStageCount; ++s) {
            best.seconds[s] = std::min(best.seconds[s], run.seconds[s]);
        }
    }
    double total = 0;
    std::printf("%s (%d x %d): %d levels, pyramid %.1f MB, score maps %.1f MB, %d candidates, %d detections\n",
                label, image->width, image->height, best.levels, best.pyramidMB, best.scoreMapsMB, best.candidates,
                best.detections);
    for (int s = 0; s < kStageCount; ++s) {
        std::printf("  %-30s %9.3f ms\n", kStageNames[s], 1000.0 * best.seconds[s]);
        total += best.seconds[s];
    }
    std::printf("  %-30s %9.3f ms\n", "total", 1000.0 * total);
    std::printf("  peak resident memory so far    %9.1f MB\n", (peakResidentKilobytes() / 1024.0));
}

IplImage* resized(const IplImage* source, int width, int height) {
    IplImage* out = cvCreateImage(cvSize(width, height), IPL_DEPTH_8U, 3);
    cv::Mat target = cv::cvarrToMat(out);
    cv::resize(cv::cvarrToMat(source), target, target.size(), 0, 0, cv::INTER_LINEAR);
    return out;
}

}  // namespace

int main(int argc, char** argv) {
    const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;
    const std::string data = argc > 2 ? argv[2] : std::string(DROVAN_SOURCE_DIR) + "/../shared/data";
    IplImage* photo = dvLoadImage((data + "/images/000034.jpg").c_str(), 1);
    if (!photo) {
        std::fprintf(stderr, "cannot load %s/images/000034.jpg\n", data.c_str());
        return 1;
    }
    Model model(data + "/models/person_final.mat");
    std::printf("person_final.mat, %d runs per image, fastest per stage\n", runs);
    benchImage("000034.jpg", photo, &model, runs);
    IplImage* large = resized(photo, 1920, 1080);
    benchImage("000034.jpg resized", large, &model, runs);
    cvReleaseImage(&large);
    cvReleaseImage(&photo);
    return 0;
}
