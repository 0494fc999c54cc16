#include "features/pyramid.h"

#include "features/hog.h"
#include "features/resample.h"
#include "numeric/arrays.h"
#include "numeric/parallel.h"

#include <algorithm>
#include <cmath>

namespace {

const int kBoundaryPlane = 31;

// base^exponent by repeated squaring, every product rounded to float, so that
// the scales of a pyramid do not depend on how pow rounds.
float floatPower(float base, int exponent) {
    float result = 1;
    for (int e = exponent; e > 0; e >>= 1) {
        if (e & 1) {
            result = result * base;
        }
        base = base * base;
    }
    return result;
}

// Number of sbin levels before the shorter side of the image falls below
// five cells, every intermediate rounded to float.
int sbinLevelCount(int shorterSide, int sbin, float sc) {
    const float quotient = static_cast<float>(static_cast<double>(shorterSide) / (5.0 * sbin));
    const float logQuotient = static_cast<float>(std::log(static_cast<double>(quotient)));
    const float logStep = static_cast<float>(std::log(static_cast<double>(sc)));
    const float ratio = static_cast<float>(static_cast<double>(logQuotient) / logStep);
    return 1 + static_cast<int>(std::floor(ratio));
}

// Features of an image that the resampling may have refused (null).
CvMatND* featuresOf(const IplImage* image, float cellSize) {
    return image ? computeFeatures(image, cellSize) : nullptr;
}

void markBorder(CvMatND* map, int padx, int pady) {
    int32_t size[3];
    getMatNDSize(map, size);
    const int R = size[0];
    const int Q = size[1];
    for (int r = 0; r < R; ++r) {
        const bool borderRow = r <= pady || r >= R - pady - 1;
        double* row = reinterpret_cast<double*>(map->data.ptr + static_cast<size_t>(r) * map->dim[0].step);
        for (int q = 0; q < Q; ++q) {
            if (borderRow || q <= padx || q >= Q - padx - 1) {
                row[static_cast<size_t>(q) * size[2] + kBoundaryPlane] = 1.0;
            }
        }
    }
}

}  // namespace

FeaturePyramid::FeaturePyramid(const IplImage* image, const Model* model, int32_t padx_, int32_t pady_)
    : maps(nullptr), scales(nullptr), numlevels(0), padx(padx_), pady(pady_) {
    const bool padFromModel = padx == -1 && pady == -1;
    const int I = model->interval + 1;
    const int sbin = model->sbin;
    if (I < 1 || sbin < 1 || (padFromModel && !model->maxsize)) {
        // A model without levels per octave, cell size or padding cannot be
        // evaluated: the pyramid stays empty.
        maps = new CvMatND*[0];
        scales = new float[0];
        if (padFromModel) {
            padx = 0;
            pady = 0;
        }
        return;
    }
    if (padFromModel) {
        padx = model->maxsize[1];
        pady = model->maxsize[0];
    }
    const float sc = static_cast<float>(std::pow(2.0, static_cast<double>(1.0f / I)));
    const int maxScale = sbinLevelCount(std::min(image->height, image->width), sbin, sc);
    numlevels = std::max(2 * I, I + maxScale);
    maps = new CvMatND*[numlevels]();
    scales = new float[numlevels]();

    // The resize chains of the first octave's scales fill disjoint levels, so
    // they are built side by side; so are the paddings of the levels.
    drovan::Parallelism().forEach(I, [&](int i) { fillResizeChain(image, i, I, sbin, sc, maxScale); });
    const int32_t pad[3] = {pady + 1, padx + 1, 0};
    drovan::Parallelism().forEach(numlevels, [&](int l) {
        CvMatND* padded = padFeatureMap(maps[l], pad, 0.0f);
        cvReleaseMat(reinterpret_cast<CvMat**>(&maps[l]));
        maps[l] = padded;
        markBorder(maps[l], padx, pady);
    });
}

void FeaturePyramid::fillResizeChain(const IplImage* image, int i, int I, int sbin, float sc, int maxScale) {
    const float si = floatPower(sc, i);
    IplImage* current = resizeImage(image, 1.0f / si);
    maps[i] = featuresOf(current, sbin * 0.5f);
    scales[i] = 2.0f / si;
    maps[I + i] = featuresOf(current, static_cast<float>(sbin));
    scales[I + i] = 1.0f / si;
    // Each further octave halves the image of the level one octave finer.
    for (int j = I + i; j < maxScale; j += I) {
        IplImage* halved = current ? resizeImage(current, 0.5f) : nullptr;
        cvReleaseImage(&current);
        current = halved;
        maps[j + I] = featuresOf(current, static_cast<float>(sbin));
        scales[j + I] = scales[j] * 0.5f;
    }
    cvReleaseImage(&current);
}

FeaturePyramid::~FeaturePyramid() {
    for (int l = 0; l < numlevels; ++l) {
        if (maps[l]) {
            cvReleaseMat(reinterpret_cast<CvMat**>(&maps[l]));
        }
    }
    delete[] maps;
    delete[] scales;
}

CvMatND* padFeatureMap(const CvMatND* src, const int32_t pad[3], float value) {
    int32_t srcSize[3] = {0, 0, 32};
    if (src) {
        getMatNDSize(src, srcSize);
    }
    const int32_t sizes[3] = {srcSize[0] + 2 * pad[0], srcSize[1] + 2 * pad[1], srcSize[2] + 2 * pad[2]};
    CvMatND* out = cvCreateMatND(3, sizes, CV_64FC1);
    double* data = out->data.db;
    std::fill(data, data + static_cast<size_t>(sizes[0]) * sizes[1] * sizes[2], static_cast<double>(value));
    if (!src) {
        return out;
    }
    for (int i = 0; i < srcSize[0]; ++i) {
        for (int j = 0; j < srcSize[1]; ++j) {
            const double* from = reinterpret_cast<const double*>(src->data.ptr + static_cast<size_t>(i) * src->dim[0].step +
                                                                 static_cast<size_t>(j) * src->dim[1].step);
            double* to = data + (static_cast<size_t>(i + pad[0]) * sizes[1] + (j + pad[1])) * sizes[2] + pad[2];
            std::copy(from, from + srcSize[2], to);
        }
    }
    return out;
}
