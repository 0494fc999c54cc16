// Valid cross-correlation of filters with one feature map.
#ifndef DROVAN_GRAMMAR_CONVOLUTION_H
#define DROVAN_GRAMMAR_CONVOLUTION_H

#include "grammar/prepared_model.h"
#include "numeric/feature_map.h"
#include "numeric/grid.h"
#include "numeric/messages.h"

#include <cstddef>
#include <vector>

namespace drovan {

// requires: filter fits map (same plane count, no larger); 0 <= x0 <= x1 <=
//           map.cols - filter.cols + 1; out has room for x1 columns of ld
//           >= map.rows - filter.rows + 1 values.
// ensures: out[x*ld + y] = the response at (y, x) for every response row y
//          and x in [x0, x1); nothing else of out is written.
void correlateColumns(const FeatureMap& map, const FilterWeights& filter, double* out, std::ptrdiff_t ld, int x0,
                      int x1);

// ensures: entry k is the response of filters[start - 1 + k].
std::vector<Grid<double>> convolveFilters(const FeatureMap& A, const std::vector<const FilterWeights*>& filters,
                                          int start, int end, const MessageSink& messages);

}  // namespace drovan

#endif
