/*
 * Checks the arguments of a filter response and hands the work to the vector kernel of one width.
 * A ResponseKernel settles its width and function pointer at construction, so convolve repeats
 * only the size checks and then calls through the pointer. The grid overload allocates the result
 * and goes through the range overload. Both members are set only in the constructors, and convolve
 * is const and changes neither.
 */
#include "grammar/convolution.h"

#include <stdexcept>

namespace drovan {

namespace {

using KernelFunction = void (*)(const kernels::KernelTask&);

// The baseline case leaves the switch for the final return, so a value outside the enumerators
// also gets the baseline kernel.
KernelFunction kernelFunction(KernelWidth width) {
    switch (width) {
        case KernelWidth::kAvx512:
            return kernels::convolveColumnsAvx512;
        case KernelWidth::kAvx2:
            return kernels::convolveColumnsAvx2;
        case KernelWidth::kBaseline:
            break;
    }
    return kernels::convolveColumnsBaseline;
}

// Hands the width back so that the check can run inside a member initializer.
KernelWidth checkedWidth(KernelWidth width) {
    if (!kernelWidthSupported(width)) {
        throw std::invalid_argument("the " + kernelWidthName(width) +
                                    " convolution kernel needs instructions that this processor does not run");
    }
    return width;
}

void requireFittingFilter(const FeatureMap& map, const FilterWeights& filter) {
    if (filter.planes() != map.planes) {
        throw std::invalid_argument("the filter's plane count differs from the feature map's");
    }
    // A map of 10 rows and a filter of 12 give -1 response rows and are refused; a filter of 0
    // rows gives 11 and passes.
    if (responseRows(map, filter) < 1 || responseCols(map, filter) < 1) {
        throw std::invalid_argument("the filter does not fit the feature map");
    }
}

void requireUsableCall(const FeatureMap& map, const FilterWeights& filter, int x0, int x1,
                       std::size_t columnStride) {
    requireFittingFilter(map, filter);
    if (x0 < 0 || x0 > x1 || x1 > responseCols(map, filter)) {
        throw std::invalid_argument("response columns outside the response");
    }
    // The fit check above has ensured at least one response row, so the cast cannot turn a
    // negative count into a huge one.
    if (columnStride < static_cast<std::size_t>(responseRows(map, filter))) {
        throw std::invalid_argument("response columns shorter than the response");
    }
}

// A filter without rows, columns or planes adds no products: every element
// is 0.
void writeZeros(int rows, int x0, int x1, double* response, std::size_t columnStride) {
    for (int x = x0; x < x1; ++x) {
        for (int y = 0; y < rows; ++y) {
            response[static_cast<std::size_t>(x) * columnStride + y] = 0.0;
        }
    }
}

}  // namespace

std::string kernelWidthName(KernelWidth width) {
    switch (width) {
        case KernelWidth::kAvx512:
            return "AVX-512";
        case KernelWidth::kAvx2:
            return "AVX2";
        case KernelWidth::kBaseline:
            break;
    }
    return "baseline (SSE2)";
}

KernelWidth kernelWidthOf(VectorTarget target) {
    switch (target) {
        case VectorTarget::kAvx512:
            return KernelWidth::kAvx512;
        case VectorTarget::kAvx2:
            return KernelWidth::kAvx2;
        case VectorTarget::kBaseline:
            break;
    }
    return KernelWidth::kBaseline;
}

VectorTarget targetOf(KernelWidth width) {
    switch (width) {
        case KernelWidth::kAvx512:
            return VectorTarget::kAvx512;
        case KernelWidth::kAvx2:
            return VectorTarget::kAvx2;
        case KernelWidth::kBaseline:
            break;
    }
    return VectorTarget::kBaseline;
}

bool kernelWidthSupported(KernelWidth width) { return targetSupported(targetOf(width)); }

std::vector<KernelWidth> supportedKernelWidths() {
    std::vector<KernelWidth> widths;
    // Widest first matters: the default constructor takes the front element.
    for (KernelWidth width : {KernelWidth::kAvx512, KernelWidth::kAvx2, KernelWidth::kBaseline}) {
        if (kernelWidthSupported(width)) {
            widths.push_back(width);
        }
    }
    return widths;
}

int responseRows(const FeatureMap& map, const FilterWeights& filter) { return map.rows - filter.rows() + 1; }
int responseCols(const FeatureMap& map, const FilterWeights& filter) { return map.cols - filter.cols() + 1; }

ResponseKernel::ResponseKernel() : ResponseKernel(supportedKernelWidths().front()) {}

ResponseKernel::ResponseKernel(VectorTarget target) : ResponseKernel(kernelWidthOf(target)) {}

// width_ is declared before run_, so an unsupported width throws before a kernel is chosen.
ResponseKernel::ResponseKernel(KernelWidth width) : width_(checkedWidth(width)), run_(kernelFunction(width)) {}

void ResponseKernel::convolve(const FeatureMap& map, const FilterWeights& filter, int x0, int x1, double* response,
                              std::size_t columnStride) const {
    requireUsableCall(map, filter, x0, x1, columnStride);
    const int rows = responseRows(map, filter);
    // The kernels need at least one row, column and plane: with 0 filter columns convolveRange
    // would step by 0 and never end, and with 0 planes it would divide by a block size of 0.
    if (filter.rows() == 0 || filter.cols() == 0 || filter.planes() == 0) {
        writeZeros(rows, x0, x1, response, columnStride);
        return;
    }
    // An empty range is valid and writes nothing, but bad arguments have already thrown.
    if (x0 == x1) {
        return;
    }
    // The values follow the field order of KernelTask; many neighbours are ints, so a swapped pair
    // would still compile.
    run_(kernels::KernelTask{map.values.data(), map.rows, map.cols, map.planes, filter.kernelOrder(), filter.rows(),
                             filter.cols(), rows, x0, x1, response, columnStride});
}

Grid<double> ResponseKernel::convolve(const FeatureMap& map, const FilterWeights& filter) const {
    // Checked before the grid is built, because a filter that does not fit gives sizes below 1.
    requireFittingFilter(map, filter);
    Grid<double> response(responseRows(map, filter), responseCols(map, filter));
    convolve(map, filter, 0, response.cols, response.data(), static_cast<std::size_t>(response.rows));
    return response;
}

}  // namespace drovan
