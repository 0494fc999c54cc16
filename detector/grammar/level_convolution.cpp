#include "grammar/level_convolution.h"

#include "grammar/scoring.h"

#include <algorithm>

namespace drovan {

namespace {

// A piece is about this many multiply-adds (a millisecond of one core or
// less), so that a thread that takes one while the construction's loop
// ends keeps that loop's next one waiting for no longer than that.
constexpr double kPieceMultiplyAdds = double(1 << 22);
constexpr int kMinPieceColumns = 4;

int pieceColumns(int responseRows, const FilterWeights& w) {
    const double perColumn = static_cast<double>(responseRows) * w.rows() * w.cols() * w.planes();
    return std::max(kMinPieceColumns, static_cast<int>(kPieceMultiplyAdds / std::max(1.0, perColumn)));
}

}  // namespace

LevelConvolution::LevelConvolution(const PreparedModel& model, Workspace& workspace, VectorTarget target,
                                   std::vector<FeatureMap>& building)
    : model_(model),
      workspace_(workspace),
      kernel_(target),
      building_(&building),
      levelPieces_(new std::atomic<int>[static_cast<size_t>(workspace.numlevels())]) {
    for (int l = 0; l < workspace.numlevels(); ++l) {
        levelPieces_[static_cast<size_t>(l)] = 0;
    }
}

const FeatureMap& LevelConvolution::features(int l) const {
    return building_ ? (*building_)[static_cast<size_t>(l)] : workspace_.features(l);
}

void LevelConvolution::releaseFeatures(int l) {
    if (building_) {
        (*building_)[static_cast<size_t>(l)] = FeatureMap();
    } else {
        workspace_.releaseFeatures(l);
    }
}

void LevelConvolution::queueLevel(int l, std::vector<Piece>& pieces) {
    const FeatureMap& map = features(l);
    const LevelSize& size = workspace_.levelSize(l);
    int count = 0;
    for (const Terminal& terminal : model_.terminals) {
        const int store = model_.valueStore[static_cast<size_t>(terminal.value)];
        if (!workspace_.computes(model_, store, l)) {
            continue;
        }
        const FilterWeights* w = fittingFilter(model_, terminal, map);
        // Produced here, on one thread, so that the pieces only write.
        Pair& pair = pairs_.emplace_back();
        pair.map = workspace_.produce(store, l);
        const int pairIndex = static_cast<int>(pairs_.size()) - 1;
        if (!w) {
            pair.remaining = 1;
            pieces.push_back(Piece{l, pairIndex, nullptr, 0, 0, static_cast<double>(size.cells())});
            ++count;
            continue;
        }
        pair.responseRows = responseRows(map, *w);
        pair.responseCols = responseCols(map, *w);
        const int step = pieceColumns(pair.responseRows, *w);
        const double columnCost = static_cast<double>(pair.responseRows) * w->planeSize() * w->planes();
        int parts = 0;
        for (int x0 = 0; x0 < pair.responseCols; x0 += step) {
            const int x1 = std::min(pair.responseCols, x0 + step);
            pieces.push_back(Piece{l, pairIndex, w, x0, x1, columnCost * (x1 - x0)});
            ++parts;
        }
        pair.remaining = parts;
        count += parts;
    }
    levelPieces_[static_cast<size_t>(l)] = count;
    if (count == 0) {
        releaseFeatures(l);
    }
}

void LevelConvolution::levelsDone(const std::vector<int>& levels) {
    std::vector<Piece> pieces;
    for (int l : levels) {
        queueLevel(l, pieces);
    }
    // Level after level, the largest first, and the costliest pieces first
    // within a level: the threads then read the features of one or two
    // levels at a time, which the shared cache holds, where the costliest
    // pieces of every level at once (the first batch holds an octave of the
    // largest levels, several times that cache) would be read from memory
    // by each filter again.
    std::stable_sort(pieces.begin(), pieces.end(), [this](const Piece& a, const Piece& b) {
        if (a.level != b.level) {
            const std::size_t cellsA = workspace_.levelSize(a.level).cells();
            const std::size_t cellsB = workspace_.levelSize(b.level).cells();
            return cellsA != cellsB ? cellsA > cellsB : a.level < b.level;
        }
        return a.cost > b.cost;
    });
    pieces_.insert(pieces_.end(), pieces.begin(), pieces.end());
}

void LevelConvolution::run(const Piece& piece) {
    Pair& pair = pairs_[static_cast<size_t>(piece.pair)];
    const LevelSize& size = workspace_.levelSize(piece.level);
    if (!piece.filter) {
        fillWithFloor(pair.map, size);
    } else {
        kernel_.convolve(features(piece.level), *piece.filter, piece.x0, piece.x1, pair.map,
                         static_cast<std::size_t>(size.rows));
    }
    if (--pair.remaining == 0 && piece.filter) {
        fillAroundResponse(pair.map, size, pair.responseRows, pair.responseCols);
    }
    if (--levelPieces_[static_cast<size_t>(piece.level)] == 0) {
        releaseFeatures(piece.level);
    }
}

bool LevelConvolution::runOne() {
    const int queued = static_cast<int>(pieces_.size());
    int k = next_.load();
    do {
        if (k >= queued) {
            return false;
        }
    } while (!next_.compare_exchange_weak(k, k + 1));
    run(pieces_[static_cast<size_t>(k)]);
    return true;
}

void LevelConvolution::readFromWorkspace() { building_ = nullptr; }

void LevelConvolution::finish(const Parallelism& parallel) {
    const int first = next_.load();
    const int left = static_cast<int>(pieces_.size()) - first;
    next_ = static_cast<int>(pieces_.size());
    parallel.forEach(left, [&](int k) { run(pieces_[static_cast<size_t>(first + k)]); });
}

}  // namespace drovan
