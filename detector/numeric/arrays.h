// Zero-filled matrix creation, copies between OpenCV matrices and plain
// column-major arrays, sub-matrix selection, index conversion, and the two
// Shell sorts whose exact procedure fixes the order of equal scores.
//
// Column-major order: element (r, c) of an R x K matrix lies at c*R + r;
// element (i, j, k) of a (d0, d1, d2) array at k*d0*d1 + j*d0 + i.
// Arrays returned here are allocated with new[] and belong to the caller.
#ifndef DROVAN_NUMERIC_ARRAYS_H
#define DROVAN_NUMERIC_ARRAYS_H

#include <opencv2/core/core_c.h>

#include <cstdint>

// ensures: *out = a new sizes[0] x sizes[1] matrix of type, all zero.
//          dims is not used (callers pass 2).
void createZeroMat(int dims, const int32_t* sizes, int type, CvMat** out);

// ensures: *out = a new dims-dimensional matrix of the given sizes, all zero.
void createZeroMatND(int dims, const int32_t* sizes, int type, CvMatND** out);

// ensures: out = {height, width, nChannels}.
void getImageSize(const IplImage* image, int32_t out[3]);
// ensures: out = sizes of dimensions 0, 1 and 2.
void getMatNDSize(const CvMatND* mat, int32_t out[3]);
// ensures: out = {rows, cols}.
void getMatSize(const CvMat* mat, int32_t out[2]);

// requires: mat is CV_64FC1; values holds rows*cols entries.
// ensures: values = mat in column-major order.
void matToDoubles(const CvMat* mat, double* values);
// requires: mat is CV_64FC1; values holds rows*cols entries, column-major.
void doublesToMat(CvMat* mat, const double* values);
// requires: mat is CV_32SC1; values holds rows*cols entries, column-major.
void intsToMat(CvMat* mat, const int32_t* values);

// requires: src has one channel; the indices lie inside src.
// ensures: a new matrix of src's type. When n >= rows and m >= cols, or
//          n <= 0, or m <= 0, a full copy of src (the index lists are not
//          read); otherwise the n x m matrix of src(rowIdx[i], colIdx[j]).
CvMat* selectSubMat(const CvMat* src, const int32_t* rowIdx, int n,
                    const int32_t* colIdx, int m);

// ensures: *rows and *cols are new arrays of count entries with
//          rows[k] = idx[k] % R and cols[k] = idx[k] / R.
void splitIndices(int R, int C, const int32_t* idx, int count, int32_t** rows,
                  int32_t** cols);

// Shell sort in place over the fixed gap table 33936 ... 1, ascending when
// descending is 0. Strict comparisons: equal values never pass each other in
// one pass, NaN never moves.
// ensures: when perm is not null, *perm is a new array (also for count 0)
//          telling for every sorted position the original index.
void shellSort(double* values, int count, int descending, int32_t** perm);
void shellSortInt(int32_t* values, int count, int descending, int32_t** perm);

// requires: positions are k distinct values in [0, n-1].
// ensures: *array is replaced by a new array of the n-k surviving entries in
//          their old order (null when n-k <= 0); the old array is freed;
//          positions comes back sorted in descending order.
void removeIndices(int32_t** array, int n, int32_t* positions, int k);

#endif
