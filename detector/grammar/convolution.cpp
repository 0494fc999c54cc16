#include "grammar/convolution.h"

#include "numeric/arrays.h"

#include <pthread.h>

#include <cstring>
#include <iostream>

namespace {

// Filters up to this height sum each column from its last row up; taller
// filters sum from the first row down. The scores of the trained models were
// produced with these two orders, so they are kept bit for bit.
constexpr int kBottomUpMaxHeight = 20;

// Consecutive response rows are carried side by side in the lanes of
// vectors; a block of V vectors walks down a feature column for every filter
// row, so the sums form many short independent chains instead of one long
// one. Four lanes fill an AVX2 register and are split in two on plain SSE2;
// eight-lane AVX-512 blocks measured no faster.
typedef double Lanes __attribute__((vector_size(4 * sizeof(double))));
constexpr int kLaneCount = sizeof(Lanes) / sizeof(double);
constexpr int kWidestBlockVectors = 8;

bool isThreeDimensional(const CvMatND* mat) {
    return mat && mat->dims == 3 && CV_MAT_CN(mat->type) == 1;
}

// The plain form of one response element's plane sum, for responses too
// short for a block.
__attribute__((always_inline)) inline double correlateElement(const double* feature, int a0, const double* filter,
                                                              int b0, int b1) {
    const bool bottomUp = b0 <= kBottomUpMaxHeight;
    double val = 0;
    for (int c = 0; c < b1; ++c) {
        const double* column = feature + static_cast<size_t>(c) * a0;
        const double* weights = filter + static_cast<size_t>(c) * b0;
        if (bottomUp) {
            for (int r = b0 - 1; r >= 0; --r) {
                val += column[r] * weights[r];
            }
        } else {
            for (int r = 0; r < b0; ++r) {
                val += column[r] * weights[r];
            }
        }
    }
    return val;
}

// Adds to out[t], firstLane <= t < kLaneCount * V, the plane sums of that many
// consecutive response rows of one response column. Every lane sums its
// products in exactly the order of correlateElement.
template <int V>
__attribute__((always_inline)) inline void correlateBlock(const double* feature, int a0, const double* filter,
                                                          int b0, int b1, double* out, int firstLane) {
    // The accumulators must stay in registers: the vector loops are unrolled.
    Lanes acc[V];
#pragma GCC unroll 16
    for (int v = 0; v < V; ++v) {
        acc[v] = Lanes{};
    }
    for (int c = 0; c < b1; ++c) {
        const double* column = feature + static_cast<size_t>(c) * a0;
        const double* weights = filter + static_cast<size_t>(c) * b0;
        auto addRow = [&](int r) {
            const double w = weights[r];
#pragma GCC unroll 16
            for (int v = 0; v < V; ++v) {
                Lanes cells;
                std::memcpy(&cells, column + r + kLaneCount * v, sizeof(Lanes));
                acc[v] += cells * w;
            }
        };
        if (b0 <= kBottomUpMaxHeight) {
            for (int r = b0 - 1; r >= 0; --r) {
                addRow(r);
            }
        } else {
            for (int r = 0; r < b0; ++r) {
                addRow(r);
            }
        }
    }
    double sums[V * kLaneCount];
    std::memcpy(sums, acc, sizeof(sums));
    for (int t = firstLane; t < V * kLaneCount; ++t) {
        out[t] += sums[t];
    }
}

// Adds one plane's sums to the response rows y .. rows-1 of one response
// column: whole blocks first, then narrower blocks for what is left. The last
// few rows, fewer than one vector, are covered by one vector block shifted up
// to end at the last row, whose lanes already done are not added again; a
// column shorter than one vector takes the plain loop. No read leaves the
// feature column.
template <int V>
__attribute__((always_inline)) inline void correlateRows(const double* feature, int a0, const double* filter,
                                                         int b0, int b1, double* out, int y, int rows) {
    constexpr int block = V * kLaneCount;
    for (; y + block <= rows; y += block) {
        correlateBlock<V>(feature + y, a0, filter, b0, b1, out + y, 0);
    }
    if (y == rows) {
        return;
    }
    if constexpr (V > 1) {
        correlateRows<V / 2>(feature, a0, filter, b0, b1, out, y, rows);
    } else if (rows >= block) {
        correlateBlock<1>(feature + rows - block, a0, filter, b0, b1, out + rows - block, block - (rows - y));
    } else {
        for (; y < rows; ++y) {
            out[y] += correlateElement(feature + y, a0, filter, b0, b1);
        }
    }
}

// Adds one plane's correlation to the whole response.
__attribute__((target_clones("avx2", "default"))) void correlatePlane(const double* feature, int a0,
                                                                       const double* filter, int b0, int b1,
                                                                       double* response, int rows, int columns) {
    for (int x = 0; x < columns; ++x) {
        correlateRows<kWidestBlockVectors>(feature + static_cast<size_t>(x) * a0, a0, filter, b0, b1,
                                           response + static_cast<size_t>(x) * rows, 0, rows);
    }
}

// Checks one filter against the map, printing every complaint that applies.
bool isUsableFilter(const CvMatND* filter, const int32_t mapDims[3]) {
    if (!isThreeDimensional(filter)) {
        std::cout << "Invalid input: B" << std::endl;
        return false;
    }
    int32_t dims[3];
    getMatNDSize(filter, dims);
    bool usable = true;
    if (dims[2] != mapDims[2]) {
        std::cout << "Invalid input: B" << std::endl;
        usable = false;
    }
    if (mapDims[0] - dims[0] + 1 < 1 || mapDims[1] - dims[1] + 1 < 1) {
        std::cout << "Invalid input: B should be smaller than A" << std::endl;
        usable = false;
    }
    return usable;
}

void prepareJob(FilterJob* job, const double* featureValues, const int32_t mapDims[3], const CvMatND* filter) {
    job->featureValues = featureValues;
    std::memcpy(job->featureDims, mapDims, sizeof(job->featureDims));
    getMatNDSize(filter, job->filterDims);
    job->filterValues = mapToDoubles(filter);
    job->responseDims[0] = mapDims[0] - job->filterDims[0] + 1;
    job->responseDims[1] = mapDims[1] - job->filterDims[1] + 1;
    createZeroMat(2, job->responseDims, CV_64FC1, &job->responseMatrix);
    job->responseValues = new double[static_cast<size_t>(job->responseDims[0]) * job->responseDims[1]];
    matToDoubles(job->responseMatrix, job->responseValues);
}

void discardJob(FilterJob* job) {
    cvReleaseMat(&job->responseMatrix);
    delete[] job->filterValues;
    delete[] job->responseValues;
    job->filterValues = nullptr;
    job->responseValues = nullptr;
}

}  // namespace

double* mapToDoubles(const CvMatND* map) {
    int32_t dims[3];
    getMatNDSize(map, dims);
    double* values = new double[static_cast<size_t>(dims[0]) * dims[1] * dims[2]];
    // Double maps are read through their strides; other element types take
    // OpenCV's converting accessor.
    const bool doubles = CV_MAT_TYPE(map->type) == CV_64FC1;
    size_t k = 0;
    for (int p = 0; p < dims[2]; ++p) {
        for (int c = 0; c < dims[1]; ++c) {
            const uchar* column = map->data.ptr + static_cast<size_t>(c) * map->dim[1].step +
                                  static_cast<size_t>(p) * map->dim[2].step;
            for (int r = 0; r < dims[0]; ++r, ++k) {
                if (doubles) {
                    std::memcpy(values + k, column + static_cast<size_t>(r) * map->dim[0].step, sizeof(double));
                } else {
                    values[k] = cvGetReal3D(map, r, c, p);
                }
            }
        }
    }
    return values;
}

void* convolveJob(void* arg) {
    FilterJob* job = static_cast<FilterJob*>(arg);
    const int a0 = job->featureDims[0];
    const int a1 = job->featureDims[1];
    const int b0 = job->filterDims[0];
    const int b1 = job->filterDims[1];
    const int rows = job->responseDims[0];
    const int columns = job->responseDims[1];
    for (int f = 0; f < job->featureDims[2]; ++f) {
        correlatePlane(job->featureValues + static_cast<size_t>(f) * a0 * a1, a0,
                       job->filterValues + static_cast<size_t>(f) * b0 * b1, b0, b1, job->responseValues, rows,
                       columns);
    }
    pthread_exit(nullptr);
}

CvMat** convolveFilters(const CvMatND* A, CvMatND* const* filters, int start, int end) {
    const int n = end - start + 1 > 0 ? end - start + 1 : 0;
    CvMat** responses = new CvMat*[n];
    for (int k = 0; k < n; ++k) {
        responses[k] = nullptr;
    }
    bool usable = true;
    if (!isThreeDimensional(A)) {
        std::cout << "Invalid input: A" << std::endl;
        usable = false;
    }
    if (start - 1 < 0 || start > end) {
        std::cout << "Invalid input: start/end" << std::endl;
        usable = false;
    }
    if (!usable) {
        return responses;
    }

    int32_t mapDims[3];
    getMatNDSize(A, mapDims);
    double* featureValues = mapToDoubles(A);
    FilterJob* jobs = new FilterJob[n];
    pthread_t* threads = new pthread_t[n];
    bool* started = new bool[n];
    for (int k = 0; k < n; ++k) {
        started[k] = false;
        const CvMatND* filter = filters ? filters[start - 1 + k] : nullptr;
        if (!isUsableFilter(filter, mapDims)) {
            continue;
        }
        prepareJob(&jobs[k], featureValues, mapDims, filter);
        if (pthread_create(&threads[k], nullptr, convolveJob, &jobs[k]) != 0) {
            std::cout << "Error creating threads" << std::endl;
            discardJob(&jobs[k]);
            continue;
        }
        started[k] = true;
    }
    for (int k = 0; k < n; ++k) {
        if (!started[k]) {
            continue;
        }
        pthread_join(threads[k], nullptr);
        doublesToMat(jobs[k].responseMatrix, jobs[k].responseValues);
        responses[k] = jobs[k].responseMatrix;
        delete[] jobs[k].filterValues;
        delete[] jobs[k].responseValues;
    }
    delete[] featureValues;
    delete[] jobs;
    delete[] threads;
    delete[] started;
    return responses;
}
