// The reference paths' convolution: one call per pyramid level, one POSIX
// thread per filter running the plain loop, every response element the sum
// in the order grammar/convolution.h states. It is the oracle of the worker
// pool's vector kernels, which it can also run on its threads.
#ifndef DROVAN_REFERENCE_CONVOLUTION_H
#define DROVAN_REFERENCE_CONVOLUTION_H

#include "grammar/convolution.h"
#include "grammar/filter_weights.h"
#include "grammar/prepared_model.h"
#include "grammar/workspace.h"
#include "numeric/feature_map.h"
#include "numeric/grid.h"
#include "numeric/problems.h"

#include <optional>
#include <vector>

namespace drovan {

// Work order of one convolution thread of convolveFilters.
struct FilterJob {
    const FeatureMap* map;         // shared by every job of a call, read only
    const FilterWeights* filter;   // read only
    const ResponseKernel* kernel;  // null: the plain loop
    Grid<double>* response;        // the job's response, starts at 0
};

// requires: filters[k] for start - 1 <= k < end is a filter or null.
// ensures: max(0, end - start + 1) entries; entry k is the response of
//          filter start + k (1-based), a grid of (A.rows - rows + 1) x
//          (A.cols - cols + 1). One POSIX thread per filter with default
//          attributes, all started before the first is joined, joined in
//          creation order; each computes its response with the plain loop,
//          or with kernel when one is given. Each problem is reported to
//          problems as it is met: when start < 1, start > end or end >
//          filters.size(), kFilterRunOutsideFilters, every entry is empty
//          and no thread runs; a filter that is null or has another plane
//          count than A gets kFilterPlanesDiffer, one taller or wider than A
//          kFilterLargerThanMap (both when both apply), one whose thread
//          cannot be started kThreadNotStarted; such a filter's entry is
//          empty, and the other filters are still done.
std::vector<std::optional<Grid<double>>> convolveFilters(const FeatureMap& A,
                                                         const std::vector<const FilterWeights*>& filters,
                                                         int start, int end, const ProblemReport& problems,
                                                         const ResponseKernel* kernel = nullptr);

// Thread entry of convolveFilters.
// requires: job describes a filter that fits the map, with the map's plane
//           count, and a response of the right size that holds zeros.
// ensures: the response, plane after plane; with the plain loop, each
//          plane's sums added to it in turn. Ends with pthread_exit(nullptr).
void* convolveJob(void* job);

// requires: workspace holds the padded pyramid and allocateMaps ran with
//           levelSizes of it.
// ensures: every terminal's map at every level, as the fast convolution
//          gives it: one convolveFilters call per level over the filters
//          that fit it, the floor score for a filter that does not fit or
//          whose thread could not start; each level's features are
//          released once its filters are applied.
void convolveByThreads(const PreparedModel& model, Workspace& workspace, const ProblemReport& problems);

}  // namespace drovan

#endif
