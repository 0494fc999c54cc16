// The convolution on OpenCV C-type maps, for the scoring code that still
// holds its pyramid and filters as CvMatND: converts them and runs
// convolveFilters of grammar/convolution.h, one thread per filter, with the
// widest vector kernel on its threads. It goes once every caller works on
// FeatureMap and FilterWeights.
#ifndef DROVAN_GRAMMAR_LEGACY_CONVOLUTION_H
#define DROVAN_GRAMMAR_LEGACY_CONVOLUTION_H

#include "grammar/filter_weights.h"
#include "numeric/feature_map.h"

#include <opencv2/core/core_c.h>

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
CvMat** convolveFilters(const CvMatND* A, CvMatND* const* filters, int start, int end);

// requires: map is a one-channel three-dimensional matrix.
// ensures: a new column-major copy (element (i, j, k) at k*d0*d1 + j*d0 + i).
double* mapToDoubles(const CvMatND* map);

// requires: map is a one-channel three-dimensional matrix.
// ensures: the same cells, element (y, x, p) = map(y, x, p).
drovan::FeatureMap featureMapFromMatND(const CvMatND* map);

// requires: filter is a one-channel three-dimensional matrix.
// ensures: the same weights, element (r, c, p) = filter(r, c, p).
drovan::FilterWeights filterWeightsFromMatND(const CvMatND* filter);

#endif
