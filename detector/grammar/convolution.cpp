#include "grammar/convolution.h"

#include <pthread.h>

#include <stdexcept>

namespace drovan {

namespace {

using KernelFunction = void (*)(const kernels::KernelTask&);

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

// The plain form of one plane's sum for the response element whose feature
// column starts at `feature`.
double planeSum(const double* feature, int a0, const double* filter, int b0, int b1) {
    double val = 0;
    for (int c = 0; c < b1; ++c) {
        const double* column = feature + static_cast<std::size_t>(c) * a0;
        const double* weights = filter + static_cast<std::size_t>(c) * b0;
        if (b0 <= kernels::kBottomUpMaxHeight) {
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

// Checks one filter against the map, reporting every complaint that applies.
bool isUsableFilter(const FilterWeights* filter, const FeatureMap& map, const ProblemReport& problems) {
    if (!filter) {
        problems(Problem::kFilterPlanesDiffer);
        return false;
    }
    bool usable = true;
    if (filter->planes() != map.planes) {
        problems(Problem::kFilterPlanesDiffer);
        usable = false;
    }
    if (responseRows(map, *filter) < 1 || responseCols(map, *filter) < 1) {
        problems(Problem::kFilterLargerThanMap);
        usable = false;
    }
    return usable;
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

ResponseKernel::ResponseKernel(KernelWidth width) : width_(checkedWidth(width)), run_(kernelFunction(width)) {}

void ResponseKernel::convolve(const FeatureMap& map, const FilterWeights& filter, int x0, int x1, double* response,
                              std::size_t columnStride) const {
    requireUsableCall(map, filter, x0, x1, columnStride);
    const int rows = responseRows(map, filter);
    if (filter.rows() == 0 || filter.cols() == 0 || filter.planes() == 0) {
        writeZeros(rows, x0, x1, response, columnStride);
        return;
    }
    if (x0 == x1) {
        return;
    }
    run_(kernels::KernelTask{map.values.data(), map.rows, map.cols, map.planes, filter.kernelOrder(), filter.rows(),
                             filter.cols(), rows, x0, x1, response, columnStride});
}

Grid<double> ResponseKernel::convolve(const FeatureMap& map, const FilterWeights& filter) const {
    requireFittingFilter(map, filter);
    Grid<double> response(responseRows(map, filter), responseCols(map, filter));
    convolve(map, filter, 0, response.cols, response.data(), static_cast<std::size_t>(response.rows));
    return response;
}

void* convolveJob(void* arg) {
    const FilterJob* job = static_cast<const FilterJob*>(arg);
    if (job->kernel) {
        job->kernel->convolve(*job->map, *job->filter, 0, job->response->cols, job->response->data(),
                              static_cast<std::size_t>(job->response->rows));
        pthread_exit(nullptr);
    }
    const int a0 = job->map->rows;
    const int b0 = job->filter->rows();
    const int b1 = job->filter->cols();
    const int rows = job->response->rows;
    const int columns = job->response->cols;
    for (int f = 0; f < job->map->planes; ++f) {
        const double* feature = job->map->plane(f);
        const double* filter = job->filter->columnMajor() + f * job->filter->planeSize();
        double* element = job->response->data();
        for (int x = 0; x < columns; ++x) {
            for (int y = 0; y < rows; ++y, ++element) {
                *element += planeSum(feature + static_cast<std::size_t>(x) * a0 + y, a0, filter, b0, b1);
            }
        }
    }
    pthread_exit(nullptr);
}

std::vector<std::optional<Grid<double>>> convolveFilters(const FeatureMap& A,
                                                         const std::vector<const FilterWeights*>& filters,
                                                         int start, int end, const ProblemReport& problems,
                                                         const ResponseKernel* kernel) {
    const int n = end - start + 1 > 0 ? end - start + 1 : 0;
    std::vector<std::optional<Grid<double>>> responses(n);
    if (start - 1 < 0 || start > end || static_cast<std::size_t>(end) > filters.size()) {
        problems(Problem::kFilterRunOutsideFilters);
        return responses;
    }
    std::vector<Grid<double>> grids(n);
    std::vector<FilterJob> jobs(n);
    std::vector<pthread_t> threads(n);
    std::vector<char> started(n, 0);
    const auto joinStarted = [&] {
        for (int k = 0; k < n; ++k) {
            if (started[k]) {
                pthread_join(threads[k], nullptr);
                started[k] = 0;
                responses[k] = std::move(grids[k]);
            }
        }
    };
    try {
        for (int k = 0; k < n; ++k) {
            const FilterWeights* filter = filters[start - 1 + k];
            if (!isUsableFilter(filter, A, problems)) {
                continue;
            }
            grids[k] = Grid<double>(responseRows(A, *filter), responseCols(A, *filter));
            grids[k].fill(0.0);
            jobs[k] = FilterJob{&A, filter, kernel, &grids[k]};
            if (pthread_create(&threads[k], nullptr, convolveJob, &jobs[k]) != 0) {
                problems(Problem::kThreadNotStarted);
                grids[k] = Grid<double>();
                continue;
            }
            started[k] = 1;
        }
    } catch (...) {
        // A response that cannot be allocated: the threads already running
        // still use the jobs and grids, so they end before those go.
        joinStarted();
        throw;
    }
    joinStarted();
    return responses;
}

}  // namespace drovan
