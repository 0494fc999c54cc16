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

// requires: filters[start-1 .. end-1] are readable entries (null allowed).
// ensures: a new array of max(0, end-start+1) entries (the caller owns it and
//          every matrix in it); entry k is the response of filter start+k
//          (0-based start-1+k): a CV_64FC1 matrix of (a0-b0+1) x (a1-b1+1).
//          One thread per filter, all started before the first is joined,
//          joined in creation order. Each complaint is one line on standard
//          output. When A is not a one-channel three-dimensional map, or
//          start < 1 or start > end, every entry is null and no thread runs.
//          An entry is null when its filter is null, not three-dimensional,
//          has another plane count than A, is taller or wider than A, or its
//          thread could not be created; the other filters are still done.
CvMat** convolveFilters(const CvMatND* A, CvMatND* const* filters, int start,
                        int end);

// Thread entry.
// requires: job describes a usable filter (see convolveFilters) and
//           responseValues starts at zero.
// ensures: adds the response to job->responseValues, plane after plane; each
//          element sums its products column by column, a column from its last
//          row up for filters up to 20 rows tall and from row 0 down for
//          taller ones. Ends with pthread_exit(nullptr).
void* convolveJob(void* job);

// requires: map is a one-channel three-dimensional matrix.
// ensures: a new column-major copy (element (i, j, k) at k*d0*d1 + j*d0 + i).
double* mapToDoubles(const CvMatND* map);

#endif
