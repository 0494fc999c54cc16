#include "postprocess/nms.h"

#include "numeric/arrays.h"

#include <algorithm>
#include <memory>

namespace drovan {

namespace {

constexpr int kColumns = 6;
constexpr int kScore = 5;

struct Boxes {
    std::vector<double> x1, y1, x2, y2, area;

    Boxes(const double* dets, int rows) {
        for (int r = 0; r < rows; ++r) {
            const double* row = dets + static_cast<size_t>(r) * kColumns;
            x1.push_back(row[0]);
            y1.push_back(row[1]);
            x2.push_back(row[2]);
            y2.push_back(row[3]);
            area.push_back((row[2] - row[0] + 1) * (row[3] - row[1] + 1));
        }
    }

    // The intersection is never wider or taller than box j, so when it is
    // not empty area[j] is positive: a box with no extent (or an inverted
    // one) neither suppresses nor is suppressed.
    bool covers(int i, int j, double overlap) const {
        const double w = std::min(x2[i], x2[j]) - std::max(x1[i], x1[j]) + 1;
        const double h = std::min(y2[i], y2[j]) - std::max(y1[i], y1[j]) + 1;
        return w > 0 && h > 0 && w * h / area[j] > overlap;
    }
};

// The rows in ascending order of score, as shellSort leaves them.
std::vector<int32_t> ascendingOrder(const double* dets, int rows) {
    std::vector<double> scores;
    for (int r = 0; r < rows; ++r) {
        scores.push_back(dets[static_cast<size_t>(r) * kColumns + kScore]);
    }
    int32_t* perm = nullptr;
    shellSort(scores.data(), rows, 0, &perm);
    std::unique_ptr<int32_t[]> owned(perm);
    return std::vector<int32_t>(perm, perm + rows);
}

}  // namespace

std::vector<int32_t> nonMaxSuppression(const double* dets, int rows, double overlap) {
    std::vector<int32_t> picks;
    if (!dets || rows < 1) {
        return picks;
    }
    const Boxes boxes(dets, rows);
    std::vector<int32_t> order = ascendingOrder(dets, rows);
    while (!order.empty()) {
        const int i = order.back();
        order.pop_back();
        picks.push_back(i);
        // Survivors keep their relative order, as removing the suppressed
        // positions one by one would leave them.
        order.erase(std::remove_if(order.begin(), order.end(), [&](int32_t j) { return boxes.covers(i, j, overlap); }),
                    order.end());
    }
    return picks;
}

std::vector<int32_t> nonMaxSuppressionReference(const double* dets, int rows, double overlap) {
    std::vector<int32_t> picks;
    if (!dets || rows < 1) {
        return picks;
    }
    const Boxes boxes(dets, rows);
    const std::vector<int32_t> ascending = ascendingOrder(dets, rows);
    int32_t* order = new int32_t[rows];
    std::copy(ascending.begin(), ascending.end(), order);
    std::vector<int32_t> suppressed(static_cast<size_t>(rows));
    int m = rows;
    while (m > 0) {
        const int i = order[m - 1];
        picks.push_back(i);
        int k = 0;
        suppressed[static_cast<size_t>(k++)] = m - 1;
        for (int p = 0; p < m - 1; ++p) {
            if (boxes.covers(i, order[p], overlap)) {
                suppressed[static_cast<size_t>(k++)] = p;
            }
        }
        removeIndices(&order, m, suppressed.data(), k);
        m -= k;
    }
    delete[] order;
    return picks;
}

}  // namespace drovan
