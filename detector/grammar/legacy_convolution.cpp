/*
 * Carries OpenCV matrices into the detector's own map and filter types, runs the convolution there
 * and turns the responses back into matrices. Every conversion inward goes through one strided
 * copy into column-major order. The convolution entry point checks its input first and reports
 * trouble on standard output and through null entries, not by an error code.
 */
#include "grammar/legacy_convolution.h"

#include "grammar/convolution.h"
#include "numeric/arrays.h"
#include "numeric/messages.h"

#include <cstring>
#include <iostream>
#include <optional>
#include <vector>

namespace {

bool isThreeDimensional(const CvMatND* mat) {
    return mat && mat->dims == 3 && CV_MAT_CN(mat->type) == 1;
}

// Copies a one-channel three-dimensional matrix into out, first index
// fastest. Double maps are read through their strides; other element types
// take OpenCV's converting accessor.
void copyColumnMajor(const CvMatND* map, double* out) {
    int32_t dims[3];
    getMatNDSize(map, dims);
    // The type is tested once for the whole map; the flag then picks the raw or the converting
    // read for each element.
    const bool doubles = CV_MAT_TYPE(map->type) == CV_64FC1;
    std::size_t k = 0;
    for (int p = 0; p < dims[2]; ++p) {
        for (int c = 0; c < dims[1]; ++c) {
            // Each dimension has its own byte step, so padded or differently ordered storage is
            // still read correctly.
            const uchar* column = map->data.ptr + static_cast<std::size_t>(c) * map->dim[1].step +
                                  static_cast<std::size_t>(p) * map->dim[2].step;
            for (int r = 0; r < dims[0]; ++r, ++k) {
                if (doubles) {
                    std::memcpy(out + k, column + static_cast<std::size_t>(r) * map->dim[0].step, sizeof(double));
                } else {
                    out[k] = cvGetReal3D(map, r, c, p);
                }
            }
        }
    }
}

CvMat* matOf(const drovan::Grid<double>& response) {
    const int32_t sizes[2] = {response.rows, response.cols};
    CvMat* mat = nullptr;
    createZeroMat(2, sizes, CV_64FC1, &mat);
    doublesToMat(mat, response.data());
    return mat;
}

}  // namespace

// The array comes from new[], so the caller has to release it with delete[].
double* mapToDoubles(const CvMatND* map) {
    int32_t dims[3];
    getMatNDSize(map, dims);
    double* values = new double[static_cast<std::size_t>(dims[0]) * dims[1] * dims[2]];
    copyColumnMajor(map, values);
    return values;
}

drovan::FeatureMap featureMapFromMatND(const CvMatND* map) {
    int32_t dims[3];
    getMatNDSize(map, dims);
    drovan::FeatureMap result(dims[0], dims[1], dims[2]);
    copyColumnMajor(map, result.values.data());
    return result;
}

drovan::FilterWeights filterWeightsFromMatND(const CvMatND* filter) {
    int32_t dims[3];
    getMatNDSize(filter, dims);
    std::vector<double> values(static_cast<std::size_t>(dims[0]) * dims[1] * dims[2]);
    copyColumnMajor(filter, values.data());
    return drovan::FilterWeights(dims[0], dims[1], dims[2], values.data());
}

CvMat** convolveFilters(const CvMatND* A, CvMatND* const* filters, int start, int end) {
    // Both ends are included: 3 to 5 gives 3 filters, while 5 to 3 gives 0 instead of a negative
    // size.
    const int n = end - start + 1 > 0 ? end - start + 1 : 0;
    // The trailing parentheses set every entry to null, which is what callers find for a filter
    // without a response.
    CvMat** responses = new CvMat*[n]();
    bool usable = true;
    // Both checks run before returning, so a call wrong in both ways prints both messages.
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

    const drovan::FeatureMap map = featureMapFromMatND(A);
    // A filter that is not a three-dimensional map is handed on as null, for
    // which the reference path makes the same complaint.
    std::vector<std::optional<drovan::FilterWeights>> weights(n);
    // Points into weights, which keeps its size from here on; resizing it would leave these
    // pointers dangling.
    std::vector<const drovan::FilterWeights*> run(n, nullptr);
    for (int k = 0; k < n; ++k) {
        // Filter numbers count from one: with start 3, slot 0 takes filters[2].
        const CvMatND* filter = filters ? filters[start - 1 + k] : nullptr;
        if (isThreeDimensional(filter)) {
            weights[k] = filterWeightsFromMatND(filter);
            run[k] = &*weights[k];
        }
    }
    // Built on the first call that gets this far and shared by later ones.
    static const drovan::ResponseKernel kernel;
    // The range is 1 to n, not start to end, because run already holds just the chosen filters.
    std::vector<std::optional<drovan::Grid<double>>> computed =
        drovan::convolveFilters(map, run, 1, n, drovan::MessageSink::standardOutput(), &kernel);
    for (int k = 0; k < n; ++k) {
        if (computed[k]) {
            responses[k] = matOf(*computed[k]);
        }
    }
    return responses;
}
