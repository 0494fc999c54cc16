// Valid cross-correlation of filters with one feature map, one POSIX thread
// per filter.
#ifndef DROVAN_GRAMMAR_CONVOLUTION_H
#define DROVAN_GRAMMAR_CONVOLUTION_H

#include <opencv2/core/core_c.h>

#include <cstdint>

// Work order of one convolution thread.
struct FilterJob {
    const double* featureValues;  // shared by every job of a call, read only
    double* filterValues;         // owned by the job
    double* responseValues;       // owned by the job
    CvMat* responseMatrix;        // handed to the caller
    int32_t featureDims[3];
    int32_t filterDims[3];
    int32_t responseDims[2];
};

// requires: A is a three-dimensional map; filters[start-1 .. end-1] are
//           three-dimensional filters with A's plane count, no larger than A.
// ensures: a new array of end-start+1 responses (CV_64FC1, (a0-b0+1) x
//          (a1-b1+1)); entry k belongs to filter start+k (0-based start-1+k).
//          The caller owns the array and the matrices.
CvMat** convolveFilters(const CvMatND* A, CvMatND* const* filters, int start,
                        int end);

// Thread entry: fills job->responseValues.
void* convolveJob(void* job);

// ensures: a new column-major copy of a three-dimensional matrix.
double* mapToDoubles(const CvMatND* map);

#endif
