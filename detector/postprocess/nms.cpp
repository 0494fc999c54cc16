#include "postprocess/nms.h"

#include "numeric/arrays.h"

#include <algorithm>
#include <cmath>
#include <memory>

namespace drovan {

namespace {

struct Boxes {
    std::vector<double> x1, y1, x2, y2, area;

    explicit Boxes(const std::vector<ScoredBox>& candidates) {
        for (const ScoredBox& c : candidates) {
            x1.push_back(c.box.x1);
            y1.push_back(c.box.y1);
            x2.push_back(c.box.x2);
            y2.push_back(c.box.y2);
            area.push_back((c.box.x2 - c.box.x1 + 1) * (c.box.y2 - c.box.y1 + 1));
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

// The boxes that can share a pixel with a given one. Box j covers the pixels
// from x1 to x2 + 1 (and y1 to y2 + 1), so two boxes interact only when
// those spans overlap; a box without extent interacts with nothing and is
// left out. Each box is listed in every bucket its span touches.
class BoxGrid {
public:
    explicit BoxGrid(const Boxes& boxes) : boxes_(boxes), seen_(boxes.x1.size(), 0) {
        double left = 0, top = 0, right = 0, bottom = 0, width = 0, height = 0;
        size_t counted = 0;
        for (size_t j = 0; j < boxes.x1.size(); ++j) {
            if (!hasExtent(j)) {
                continue;
            }
            left = counted ? std::min(left, boxes.x1[j]) : boxes.x1[j];
            top = counted ? std::min(top, boxes.y1[j]) : boxes.y1[j];
            right = counted ? std::max(right, boxes.x2[j] + 1) : boxes.x2[j] + 1;
            bottom = counted ? std::max(bottom, boxes.y2[j] + 1) : boxes.y2[j] + 1;
            width += boxes.x2[j] + 1 - boxes.x1[j];
            height += boxes.y2[j] + 1 - boxes.y1[j];
            ++counted;
        }
        if (counted == 0) {
            return;
        }
        // Buckets about the size of a typical box, at most kMaxBuckets a side;
        // boxes reaching to infinity all share one bucket.
        const bool finite = std::isfinite(left + top + right + bottom + width + height);
        left_ = finite ? left : 0;
        top_ = finite ? top : 0;
        cellWidth_ = finite ? std::max({width / counted, (right - left) / kMaxBuckets, 1.0}) : 1.0;
        cellHeight_ = finite ? std::max({height / counted, (bottom - top) / kMaxBuckets, 1.0}) : 1.0;
        columns_ = finite ? bucketOf(right, left_, cellWidth_) + 1 : 1;
        rows_ = finite ? bucketOf(bottom, top_, cellHeight_) + 1 : 1;
        singleBucket_ = !finite;
        buckets_.resize(static_cast<size_t>(columns_) * rows_);
        for (size_t j = 0; j < boxes.x1.size(); ++j) {
            if (hasExtent(j)) {
                forEachBucket(static_cast<int>(j),
                              [&](size_t bucket) { buckets_[bucket].push_back(static_cast<int32_t>(j)); });
            }
        }
    }

    // ensures: *near holds every box that may share a pixel with box i, each
    //          once, in no particular order.
    void boxesNear(int i, std::vector<int32_t>* near) const {
        near->clear();
        if (buckets_.empty() || !hasExtent(static_cast<size_t>(i))) {
            return;
        }
        ++stamp_;
        forEachBucket(i, [&](size_t bucket) {
            for (int32_t j : buckets_[bucket]) {
                if (seen_[static_cast<size_t>(j)] != stamp_) {
                    seen_[static_cast<size_t>(j)] = stamp_;
                    near->push_back(j);
                }
            }
        });
    }

private:
    static constexpr double kMaxBuckets = 512;

    bool hasExtent(size_t j) const {
        return boxes_.x2[j] + 1 - boxes_.x1[j] > 0 && boxes_.y2[j] + 1 - boxes_.y1[j] > 0;
    }

    static int bucketOf(double value, double origin, double cell) {
        return static_cast<int>(std::floor((value - origin) / cell));
    }

    // Calls visit with the index of every bucket box j's span touches.
    template <typename Visit>
    void forEachBucket(int j, Visit visit) const {
        if (singleBucket_) {
            visit(size_t{0});
            return;
        }
        const int c0 = std::max(0, bucketOf(boxes_.x1[j], left_, cellWidth_));
        const int c1 = std::min(columns_ - 1, bucketOf(boxes_.x2[j] + 1, left_, cellWidth_));
        const int r0 = std::max(0, bucketOf(boxes_.y1[j], top_, cellHeight_));
        const int r1 = std::min(rows_ - 1, bucketOf(boxes_.y2[j] + 1, top_, cellHeight_));
        for (int r = r0; r <= r1; ++r) {
            for (int c = c0; c <= c1; ++c) {
                visit(static_cast<size_t>(r) * columns_ + c);
            }
        }
    }

    const Boxes& boxes_;
    double left_ = 0;
    double top_ = 0;
    double cellWidth_ = 1;
    double cellHeight_ = 1;
    int columns_ = 0;
    int rows_ = 0;
    bool singleBucket_ = false;
    std::vector<std::vector<int32_t>> buckets_;
    mutable std::vector<uint32_t> seen_;
    mutable uint32_t stamp_ = 0;
};

// The rows in ascending order of score, as shellSort leaves them.
std::vector<int32_t> ascendingOrder(const std::vector<ScoredBox>& candidates) {
    std::vector<double> scores;
    for (const ScoredBox& c : candidates) {
        scores.push_back(c.score);
    }
    const int rows = static_cast<int>(candidates.size());
    int32_t* perm = nullptr;
    shellSort(scores.data(), rows, 0, &perm);
    std::unique_ptr<int32_t[]> owned(perm);
    return std::vector<int32_t>(perm, perm + rows);
}

}  // namespace

std::vector<int32_t> nonMaxSuppression(const std::vector<ScoredBox>& candidates, double overlap) {
    std::vector<int32_t> picks;
    if (candidates.empty()) {
        return picks;
    }
    const int rows = static_cast<int>(candidates.size());
    const Boxes boxes(candidates);
    const BoxGrid grid(boxes);
    const std::vector<int32_t> order = ascendingOrder(candidates);
    // A box leaves the running once it is picked or suppressed; the others
    // keep their places in the order, as removing the suppressed positions
    // one by one would leave them. Only boxes that share a pixel with the
    // pick can be suppressed by it, and the grid finds those.
    std::vector<char> done(static_cast<size_t>(rows), 0);
    std::vector<int32_t> near;
    for (auto position = order.rbegin(); position != order.rend(); ++position) {
        const int i = *position;
        if (done[static_cast<size_t>(i)]) {
            continue;
        }
        done[static_cast<size_t>(i)] = 1;
        picks.push_back(i);
        grid.boxesNear(i, &near);
        for (int32_t j : near) {
            if (!done[static_cast<size_t>(j)] && boxes.covers(i, j, overlap)) {
                done[static_cast<size_t>(j)] = 1;
            }
        }
    }
    return picks;
}

std::vector<int32_t> nonMaxSuppressionReference(const std::vector<ScoredBox>& candidates, double overlap) {
    std::vector<int32_t> picks;
    if (candidates.empty()) {
        return picks;
    }
    const int rows = static_cast<int>(candidates.size());
    const Boxes boxes(candidates);
    const std::vector<int32_t> ascending = ascendingOrder(candidates);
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
