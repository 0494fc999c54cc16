/*
 * Computes filter responses by direct summation and writes them out as the terminals' maps.
 * convolveByThreads walks the levels, gives the floor score to terminals whose filter does not
 * fit, and hands the other filters to convolveFilters as one batch. That call gives each usable
 * filter its own grid, job and thread; convolveJob fills the grid, which moves into the result
 * once its thread is joined. The threads share only data they read and write only to their own
 * grid, so no lock is needed.
 */
#include "reference/convolution.h"

#include "grammar/convolution_kernels.h"
#include "grammar/scoring.h"

#include <pthread.h>

#include <algorithm>

namespace drovan {

namespace {

// The plain form of one plane's sum for the response element whose feature
// column starts at `feature`.
double planeSum(const double* feature, int a0, const double* filter, int b0, int b1) {
    double val = 0;
    for (int c = 0; c < b1; ++c) {
        // Both arrays are column-major, but feature columns lie a0 (the map's height) apart and
        // weight columns b0 (the filter's height) apart.
        const double* column = feature + static_cast<std::size_t>(c) * a0;
        const double* weights = filter + static_cast<std::size_t>(c) * b0;
        // Floating-point sums depend on their order, so the direction is part of the result: short
        // columns are added from the last row up, taller ones from the first row down. Reversing
        // either can change the low bits of a response.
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
    // A null filter returns at once, because the checks below read through the pointer.
    if (!filter) {
        problems(Problem::kFilterPlanesDiffer);
        return false;
    }
    bool usable = true;
    if (filter->planes() != map.planes) {
        problems(Problem::kFilterPlanesDiffer);
        usable = false;
    }
    // A filter exactly as tall as the map still fits: 10 map rows and 10 filter rows leave 10 - 10
    // + 1 = 1 response row.
    if (responseRows(map, *filter) < 1 || responseCols(map, *filter) < 1) {
        problems(Problem::kFilterLargerThanMap);
        usable = false;
    }
    return usable;
}

}  // namespace

void* convolveJob(void* arg) {
    const FilterJob* job = static_cast<const FilterJob*>(arg);
    if (job->kernel) {
        job->kernel->convolve(*job->map, *job->filter, 0, job->response->cols, job->response->data(),
                              static_cast<std::size_t>(job->response->rows));
        // pthread_exit does not return, so the plain loop below never adds a second response on
        // top of the kernel's.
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
        // Each plane starts again at the first element and adds to what earlier planes left there;
        // element then advances column by column, in step with x and y.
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
    // The count is clamped because it sizes the result before the range is checked: start 3, end 5
    // gives 3 entries, while start 5, end 3 gives -1 and so 0.
    const int n = end - start + 1 > 0 ? end - start + 1 : 0;
    std::vector<std::optional<Grid<double>>> responses(n);
    // When end is cast, the first two tests have already ensured end >= start >= 1, so no negative
    // value can wrap to a huge one.
    if (start - 1 < 0 || start > end || static_cast<std::size_t>(end) > filters.size()) {
        problems(Problem::kFilterRunOutsideFilters);
        return responses;
    }
    // These vectors must not be resized once a thread runs: the threads hold pointers into jobs
    // and grids.
    std::vector<Grid<double>> grids(n);
    std::vector<FilterJob> jobs(n);
    std::vector<pthread_t> threads(n);
    std::vector<char> started(n, 0);
    const auto joinStarted = [&] {
        for (int k = 0; k < n; ++k) {
            if (started[k]) {
                // The grid is moved only after the join, when its thread has stopped writing.
                // Clearing the flag keeps a thread from being joined twice.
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
            // The job is complete before pthread_create, since the new thread may read it
            // immediately.
            jobs[k] = FilterJob{&A, filter, kernel, &grids[k]};
            if (pthread_create(&threads[k], nullptr, convolveJob, &jobs[k]) != 0) {
                problems(Problem::kThreadNotStarted);
                // Frees the grid that no thread will fill; responses[k] stays empty, which tells
                // the caller there is no response.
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

void convolveByThreads(const PreparedModel& model, Workspace& workspace, const ProblemReport& problems) {
    for (int l = 0; l < workspace.numlevels(); ++l) {
        const FeatureMap& features = workspace.features(l);
        std::vector<const FilterWeights*> filters;
        std::vector<const Terminal*> owners;
        for (const Terminal& terminal : model.terminals) {
            if (const FilterWeights* w = fittingFilter(model, terminal, features)) {
                // filters and owners grow together, so response k belongs to owners[k].
                filters.push_back(w);
                owners.push_back(&terminal);
            } else {
                const int store = model.valueStore[static_cast<size_t>(terminal.value)];
                fillWithFloor(workspace.produce(store, l), workspace.levelSize(l));
            }
        }
        std::vector<std::optional<Grid<double>>> responses;
        // An empty batch would be the run 1 to 0, which convolveFilters reports as a problem, so
        // it is not called.
        if (!filters.empty()) {
            responses = convolveFilters(features, filters, 1, static_cast<int>(filters.size()), problems);
        }
        const LevelSize& size = workspace.levelSize(l);
        for (size_t k = 0; k < owners.size(); ++k) {
            double* map = workspace.produce(model.valueStore[static_cast<size_t>(owners[k]->value)], l);
            if (!responses[k]) {
                // The filter's thread could not start: it has no response.
                fillWithFloor(map, size);
                continue;
            }
            const Grid<double>& response = *responses[k];
            // Copied column by column because the map can be taller than the response: with 8 map
            // rows and 5 response rows, column 2 starts at element 16 of the map, not 10.
            for (int x = 0; x < response.cols; ++x) {
                std::copy(response.column(x), response.column(x) + response.rows,
                          map + static_cast<std::size_t>(x) * size.rows);
            }
            fillAroundResponse(map, size, response.rows, response.cols);
        }
        workspace.releaseFeatures(l);
    }
}

}  // namespace drovan
