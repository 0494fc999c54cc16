// Valid cross-correlation of filters with one feature map: the response of a
// filter at (y, x) is the dot product of the filter with the cells under it
// when its top-left cell lies on cell (y, x).
//
// Every response element, on every path, is the same sum in the same order:
// over planes in increasing order, each plane's sum (starting at 0) added to
// the element (starting at 0) once it is complete; a plane's sum adds the
// products filter column after filter column, in increasing order, and
// within a column from the last row up for filters of at most 20 rows and
// from row 0 down for taller ones. All in double precision, every product
// rounded before it is added. The scores of the trained models were produced
// in this order, so it is kept bit for bit.
//
// ResponseKernel computes it with vector kernels for one filter and a range
// of response columns, written straight into the caller's arrays, for the
// engine's worker pool. The width (AVX-512, AVX2 or the SSE2 baseline) is
// the detection's vector target. The reference paths' convolution
// (reference/convolution.h), one POSIX thread per filter running the plain
// loop, is the oracle that the kernels are checked against.
#ifndef DROVAN_GRAMMAR_CONVOLUTION_H
#define DROVAN_GRAMMAR_CONVOLUTION_H

#include "grammar/convolution_kernels.h"
#include "grammar/filter_weights.h"
#include "numeric/cpu_target.h"
#include "numeric/feature_map.h"
#include "numeric/grid.h"

#include <cstddef>
#include <string>
#include <vector>

namespace drovan {

// The vector widths of the kernels, by the doubles one vector holds.
enum class KernelWidth { kBaseline = 2, kAvx2 = 4, kAvx512 = 8 };

// ensures: the width of the target's kernel, and the target of a width.
KernelWidth kernelWidthOf(VectorTarget target);
VectorTarget targetOf(KernelWidth width);

// ensures: "AVX-512", "AVX2" or "baseline (SSE2)".
std::string kernelWidthName(KernelWidth width);

// ensures: targetSupported(targetOf(width)).
bool kernelWidthSupported(KernelWidth width);

// ensures: every width that kernelWidthSupported accepts, widest first.
std::vector<KernelWidth> supportedKernelWidths();

// ensures: the response's size for a filter on a map: map.rows -
//          filter.rows + 1 rows and map.cols - filter.cols + 1 columns
//          (below 1 when the filter does not fit).
int responseRows(const FeatureMap& map, const FilterWeights& filter);
int responseCols(const FeatureMap& map, const FilterWeights& filter);

// One kernel width, checked once and then used for any number of calls, from
// any number of threads at once.
class ResponseKernel {
public:
    // ensures: the widest width that this processor runs.
    ResponseKernel();
    // ensures: the given width.
    // throws: std::invalid_argument naming the width when this processor
    //         does not run it.
    explicit ResponseKernel(KernelWidth width);
    // ensures: the target's width.
    // throws: as the constructor of a width.
    explicit ResponseKernel(VectorTarget target);

    KernelWidth width() const { return width_; }

    // requires: response addresses element (0, 0) of a column-major array
    //           whose column x starts at response + x * columnStride, with
    //           room for the response's rows in each column x0 <= x < x1.
    // ensures: element (y, x) at response[x * columnStride + y] holds the
    //          filter's response (in the order stated above) for every
    //          0 <= y < responseRows(map, filter) and x0 <= x < x1; nothing
    //          else of the array is written, and nothing outside the map and
    //          the filter is read.
    // throws: std::invalid_argument, before anything is written, when the
    //         plane counts differ, the filter does not fit the map, the
    //         columns are not 0 <= x0 <= x1 <= responseCols(map, filter), or
    //         columnStride is below the response's rows.
    void convolve(const FeatureMap& map, const FilterWeights& filter, int x0, int x1, double* response,
                  std::size_t columnStride) const;

    // ensures: the whole response as a new grid.
    // throws: as convolve.
    Grid<double> convolve(const FeatureMap& map, const FilterWeights& filter) const;

private:
    KernelWidth width_;
    void (*run_)(const kernels::KernelTask&);
};

}  // namespace drovan

#endif
