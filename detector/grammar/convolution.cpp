#include "grammar/convolution.h"

namespace drovan {

namespace {

constexpr int kBottomUpMaxHeight = 20;

double correlateElement(const double* feature, int a0, const double* filter, int b0, int b1) {
    const bool bottomUp = b0 <= kBottomUpMaxHeight;
    double val = 0;
    for (int c = 0; c < b1; ++c) {
        const double* column = feature + static_cast<size_t>(c) * a0;
        const double* weights = filter + static_cast<size_t>(c) * b0;
        if (bottomUp) {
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

}  // namespace

void correlateColumns(const FeatureMap& map, const FilterWeights& filter, double* out, std::ptrdiff_t ld, int x0,
                      int x1) {
    const int rows = map.rows - filter.rows + 1;
    for (int x = x0; x < x1; ++x) {
        for (int y = 0; y < rows; ++y) {
            double response = 0;
            for (int p = 0; p < map.planes; ++p) {
                response += correlateElement(map.plane(p) + static_cast<size_t>(x) * map.rows + y, map.rows,
                                             filter.values.data() + static_cast<size_t>(p) * filter.rows * filter.cols,
                                             filter.rows, filter.cols);
            }
            out[x * ld + y] = response;
        }
    }
}

std::vector<Grid<double>> convolveFilters(const FeatureMap& A, const std::vector<const FilterWeights*>& filters,
                                          int start, int end, const MessageSink&) {
    std::vector<Grid<double>> responses;
    for (int k = start - 1; k < end; ++k) {
        const FilterWeights& w = *filters[static_cast<size_t>(k)];
        Grid<double> response(A.rows - w.rows + 1, A.cols - w.cols + 1);
        correlateColumns(A, w, response.data(), response.rows, 0, response.cols);
        responses.push_back(std::move(response));
    }
    return responses;
}

}  // namespace drovan
