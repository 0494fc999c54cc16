#include "grammar/scoring.h"

#include "features/geometry.h"
#include "grammar/convolution.h"
#include "numeric/arrays.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>

namespace drovan {

namespace {

struct PaddedShape {
    int rows;
    int cols;
    int planes;
};

// The filter of a terminal when it can be applied to a map of this shape.
const FilterWeights* fittingFilter(const PreparedModel& model, const Terminal& terminal, const PaddedShape& map) {
    if (terminal.filter < 0) {
        return nullptr;
    }
    const FilterWeights& w = model.filters[static_cast<size_t>(terminal.filter)];
    if (w.planes() != map.planes || w.rows() > map.rows || w.cols() > map.cols) {
        return nullptr;
    }
    return &w;
}

LevelSize levelSizeOf(const PreparedModel& model, const PaddedShape& map) {
    LevelSize size{0, 0};
    for (const Terminal& terminal : model.terminals) {
        if (const FilterWeights* w = fittingFilter(model, terminal, map)) {
            size.rows = std::max(size.rows, map.rows - w->rows() + 1);
            size.cols = std::max(size.cols, map.cols - w->cols() + 1);
        }
    }
    if (size.rows == 0 || size.cols == 0) {
        size = LevelSize{1, 1};
    }
    return size;
}

void fill(double* values, std::size_t count, double value) { std::fill(values, values + count, value); }

// ---------------------------------------------------------------------------
// Convolution

struct ConvolutionTask {
    int terminal;
    int level;
    double cost;
};

// A large level's convolution is done in pieces of whole response columns,
// and the detection's stop condition is checked between them, so that a
// stop waits for one piece (a few milliseconds), not for a whole filter at
// the largest level (a third of a second on a loaded machine). Each response
// element is the same sum whatever the columns a call covers; a piece is
// wide enough that reading the filter's width again at its left edge costs
// nothing measurable. A detection that cannot be stopped convolves in one
// call.
constexpr double kPieceMultiplyAdds = double(1 << 25);
constexpr int kMinPieceColumns = 32;

int pieceColumns(int responseRows, const FilterWeights& w) {
    const double perColumn = static_cast<double>(responseRows) * w.rows() * w.cols() * w.planes();
    return std::max(kMinPieceColumns, static_cast<int>(kPieceMultiplyAdds / std::max(1.0, perColumn)));
}

void applyTerminal(const PreparedModel& model, Workspace& workspace, const ResponseKernel& kernel,
                   const Terminal& terminal, int l, const StopCondition& stop) {
    const FeatureMap& features = workspace.features(l);
    const LevelSize& size = workspace.levelSize(l);
    double* map = workspace.produce(model.valueStore[static_cast<size_t>(terminal.value)], l);
    const FilterWeights* w = fittingFilter(model, terminal, PaddedShape{features.rows, features.cols, features.planes});
    if (!w) {
        fill(map, size.cells(), kFloorScore);
        return;
    }
    const int rows = responseRows(features, *w);
    const int cols = responseCols(features, *w);
    const int piece = stop.canBeMet() ? pieceColumns(rows, *w) : std::max(cols, 1);
    for (int x0 = 0; x0 < cols; x0 += piece) {
        if (x0 > 0) {
            stop.throwIfMet();
        }
        kernel.convolve(features, *w, x0, std::min(cols, x0 + piece), map, static_cast<std::size_t>(size.rows));
    }
    fillAroundResponse(map, size, rows, cols);
}

// Every (terminal, level) pair the detection needs, as one queue, the
// costliest first; a level's features are released by the last of its
// pairs to finish.
void convolveFast(const PreparedModel& model, Workspace& workspace, const ResponseKernel& kernel,
                  const Parallelism& parallel) {
    const int levels = workspace.numlevels();
    std::vector<ConvolutionTask> tasks;
    std::unique_ptr<std::atomic<int>[]> pending(new std::atomic<int>[static_cast<size_t>(levels)]);
    for (int l = 0; l < levels; ++l) {
        int count = 0;
        const FeatureMap& features = workspace.features(l);
        for (size_t t = 0; t < model.terminals.size(); ++t) {
            const Terminal& terminal = model.terminals[t];
            if (!workspace.computes(model, model.valueStore[static_cast<size_t>(terminal.value)], l)) {
                continue;
            }
            const FilterWeights* w =
                fittingFilter(model, terminal, PaddedShape{features.rows, features.cols, features.planes});
            const double cells = static_cast<double>(workspace.levelSize(l).cells());
            const double cost = w ? cells * static_cast<double>(w->planeSize()) * w->planes() : cells;
            tasks.push_back(ConvolutionTask{static_cast<int>(t), l, cost});
            ++count;
        }
        pending[static_cast<size_t>(l)] = count;
        if (count == 0) {
            workspace.releaseFeatures(l);
        }
    }
    std::stable_sort(tasks.begin(), tasks.end(),
                     [](const ConvolutionTask& a, const ConvolutionTask& b) { return a.cost > b.cost; });
    parallel.forEach(static_cast<int>(tasks.size()), [&](int k) {
        const ConvolutionTask& task = tasks[static_cast<size_t>(k)];
        applyTerminal(model, workspace, kernel, model.terminals[static_cast<size_t>(task.terminal)], task.level,
                      parallel.stop());
        if (--pending[static_cast<size_t>(task.level)] == 0) {
            workspace.releaseFeatures(task.level);
        }
    });
}

// ---------------------------------------------------------------------------
// Grammar steps, one level at a time

// A right-hand term of a structural rule as one level reads it: the floor
// score everywhere, or the child map K sampled every step cells from
// (y0, x0), the floor score where a sample falls outside K.
struct LevelTerm {
    const double* K = nullptr;  // null: the floor score everywhere
    LevelSize childSize{0, 0};
    long long y0 = 0, x0 = 0, step = 1;
};

void addTermToColumn(double* column, int rows, const LevelTerm& term, int x) {
    const long long col = term.x0 + term.step * x;
    if (!term.K || col < 0 || col >= term.childSize.cols) {
        for (int y = 0; y < rows; ++y) {
            column[y] += kFloorScore;
        }
        return;
    }
    const double* childColumn = term.K + static_cast<std::size_t>(col) * term.childSize.rows;
    for (int y = 0; y < rows; ++y) {
        const long long row = term.y0 + term.step * y;
        column[y] += (row >= 0 && row < term.childSize.rows) ? childColumn[row] : kFloorScore;
    }
}

// The rule's offset plus, for every right-hand symbol, its map ds octaves
// finer sampled at the anchor. Seen from a level 2^ds times finer, the
// border of the parent level spans 2^ds times as many cells, so the child
// map lacks (2^ds - 1) * pad cells of it on each side: sampling starts that
// far before the anchor. Column by column, each column taking every term
// in turn while it stays in the first-level cache: each cell gets the
// offset and then the terms' values added in the rule's order, as term by
// term over the whole map would add them, in one pass over the map.
void applyStructural(const PreparedModel& model, Workspace& workspace, const Step& step, int L) {
    const LevelSize& size = workspace.levelSize(L);
    double* out = workspace.produce(model.valueStore[static_cast<size_t>(step.output)], L);
    std::vector<LevelTerm> terms;
    for (const StructuralTerm& term : step.terms) {
        if (term.kind == StructuralTerm::kFloor) {
            terms.push_back(LevelTerm{});
            continue;
        }
        const int d = model.levelsPerOctave * term.ds;
        if (term.kind == StructuralTerm::kNone || L < d) {
            continue;
        }
        const long long step2 = 1LL << term.ds;
        const int childStore = model.valueStore[static_cast<size_t>(term.value)];
        terms.push_back(LevelTerm{workspace.store(childStore, L - d), workspace.levelSize(L - d),
                                  term.ay - (step2 - 1) * workspace.pady(), term.ax - (step2 - 1) * workspace.padx(),
                                  step2});
    }
    for (int x = 0; x < size.cols; ++x) {
        double* column = out + static_cast<std::size_t>(x) * size.rows;
        fill(column, static_cast<std::size_t>(size.rows), static_cast<double>(step.offset));
        for (const LevelTerm& term : terms) {
            addTermToColumn(column, size.rows, term, x);
        }
    }
}

void applyDeformation(const PreparedModel& model, Workspace& workspace, const Step& step, int l,
                      VectorTarget target) {
    const LevelSize& size = workspace.levelSize(l);
    const double* source = workspace.store(model.valueStore[static_cast<size_t>(step.source)], l);
    double* out = workspace.produce(model.valueStore[static_cast<size_t>(step.output)], l);
    transformMap(source, out, size.rows, size.cols, step.cost, static_cast<double>(step.offset),
                 workspace.windowsOnly() ? nullptr : workspace.produceChoice(step.choice, l), target);
}

void applySymbolMax(const PreparedModel& model, Workspace& workspace, const Step& step, int l) {
    const std::size_t cells = workspace.levelSize(l).cells();
    double* out = workspace.produce(model.valueStore[static_cast<size_t>(step.output)], l);
    const double* first = workspace.store(model.valueStore[static_cast<size_t>(step.inputs[0])], l);
    std::copy(first, first + cells, out);
    for (size_t i = 1; i < step.inputs.size(); ++i) {
        const double* other = workspace.store(model.valueStore[static_cast<size_t>(step.inputs[i])], l);
        for (std::size_t k = 0; k < cells; ++k) {
            out[k] = out[k] < other[k] ? other[k] : out[k];
        }
    }
}

}  // namespace

void applyStep(const PreparedModel& model, Workspace& workspace, const Step& step, int l, VectorTarget target) {
    switch (step.kind) {
    case Step::kStructural:
        applyStructural(model, workspace, step, l);
        break;
    case Step::kDeformation:
        applyDeformation(model, workspace, step, l, target);
        break;
    case Step::kSymbolMax:
        applySymbolMax(model, workspace, step, l);
        break;
    }
}

namespace {

double stepCost(const Step& step, const LevelSize& size) {
    const double cells = static_cast<double>(size.cells());
    switch (step.kind) {
    case Step::kStructural:
        return cells * static_cast<double>(step.terms.size() + 1);
    case Step::kDeformation:
        return cells * 8.0;
    case Step::kSymbolMax:
        return cells * static_cast<double>(step.inputs.size());
    }
    return cells;
}

struct StepTask {
    int step;
    int level;
    double cost;
};

// The steps of one wave share no store, so all their (step, level) pairs
// run side by side, the costliest first.
void applyWave(const PreparedModel& model, Workspace& workspace, const std::vector<int>& wave,
               const Parallelism& parallel, VectorTarget target) {
    std::vector<StepTask> tasks;
    for (int k : wave) {
        const Step& step = model.steps[static_cast<size_t>(k)];
        const int store = model.valueStore[static_cast<size_t>(step.output)];
        for (int l = 0; l < workspace.numlevels(); ++l) {
            if (workspace.computes(model, store, l)) {
                tasks.push_back(StepTask{k, l, stepCost(step, workspace.levelSize(l))});
            }
        }
    }
    std::stable_sort(tasks.begin(), tasks.end(), [](const StepTask& a, const StepTask& b) { return a.cost > b.cost; });
    parallel.forEach(static_cast<int>(tasks.size()), [&](int t) {
        const StepTask& task = tasks[static_cast<size_t>(t)];
        applyStep(model, workspace, model.steps[static_cast<size_t>(task.step)], task.level, target);
    });
}

// Stores that no later wave reads and no window's backtracking needs.
void releaseStoresReadUpTo(const PreparedModel& model, Workspace& workspace, int wave) {
    for (int s = 0; s < model.storeCount; ++s) {
        if (model.lastReadingWave[static_cast<size_t>(s)] == wave && !model.keptForWindows[static_cast<size_t>(s)]) {
            workspace.release(s);
        }
    }
}

const double* startMap(const PreparedModel& model, const Workspace& workspace, int l) {
    if (model.startValue < 0) {
        return nullptr;
    }
    const int store = model.valueStore[static_cast<size_t>(model.startValue)];
    return workspace.holds(store, l) ? workspace.store(store, l) : nullptr;
}

// Detections report their scores as floats. Finite weights can still sum
// beyond the float range (or to an infinity, or NaN from infinities of both
// signs); such a position is no detection, as no record could hold its score.
bool fitsFloatScore(double score) { return std::fabs(score) <= std::numeric_limits<float>::max(); }

template <typename Visit>
void forEachLevelCandidate(const PreparedModel& model, const Workspace& workspace, double thresh, int l,
                           Visit visit) {
    const double* map = l >= model.levelsPerOctave ? startMap(model, workspace, l) : nullptr;
    if (!map) {
        return;
    }
    const LevelSize& size = workspace.levelSize(l);
    for (int x = 0; x < size.cols; ++x) {
        const double* column = map + static_cast<std::size_t>(x) * size.rows;
        for (int y = 0; y < size.rows; ++y) {
            if (column[y] > thresh && fitsFloatScore(column[y])) {
                visit(x, y, l, column[y]);
            }
        }
    }
}

template <typename Visit>
void forEachCandidate(const PreparedModel& model, const Workspace& workspace, double thresh, Visit visit) {
    for (int l = std::max(0, model.levelsPerOctave); l < workspace.numlevels(); ++l) {
        forEachLevelCandidate(model, workspace, thresh, l, visit);
    }
}

MapView<double> columnMajorView(const double* data, const LevelSize& size) {
    return MapView<double>{data, size.rows, size.cols, 1, size.rows};
}

}  // namespace

const FilterWeights* fittingFilter(const PreparedModel& model, const Terminal& terminal, const FeatureMap& map) {
    return fittingFilter(model, terminal, PaddedShape{map.rows, map.cols, map.planes});
}

void fillWithFloor(double* map, const LevelSize& size) { fill(map, size.cells(), kFloorScore); }

void fillAroundResponse(double* map, const LevelSize& size, int responseRows, int responseCols) {
    for (int x = 0; x < responseCols; ++x) {
        fill(map + static_cast<std::size_t>(x) * size.rows + responseRows,
             static_cast<std::size_t>(size.rows - responseRows), kFloorScore);
    }
    fill(map + static_cast<std::size_t>(responseCols) * size.rows,
         static_cast<std::size_t>(size.cols - responseCols) * size.rows, kFloorScore);
}

std::vector<LevelSize> levelSizes(const PreparedModel& model, const std::vector<FeatureMap>& features) {
    std::vector<LevelSize> sizes;
    for (const FeatureMap& map : features) {
        sizes.push_back(levelSizeOf(model, PaddedShape{map.rows, map.cols, map.planes}));
    }
    return sizes;
}

std::vector<LevelSize> levelSizes(const PreparedModel& model, const std::vector<LevelSize>& paddedLevels) {
    std::vector<LevelSize> sizes;
    for (const LevelSize& level : paddedLevels) {
        sizes.push_back(levelSizeOf(model, PaddedShape{level.rows, level.cols, kFeaturePlanes}));
    }
    return sizes;
}

void convolveTerminals(const PreparedModel& model, Workspace& workspace, VectorTarget target,
                       const Parallelism& parallel) {
    convolveFast(model, workspace, ResponseKernel(target), parallel);
}

void applyGrammarInWaves(const PreparedModel& model, Workspace& workspace, VectorTarget target,
                         const Parallelism& parallel) {
    for (size_t w = 0; w < model.waves.size(); ++w) {
        applyWave(model, workspace, model.waves[w], parallel, target);
        if (workspace.windowsOnly()) {
            releaseStoresReadUpTo(model, workspace, static_cast<int>(w) + 1);
        }
    }
}

std::size_t countCandidates(const PreparedModel& model, const Workspace& workspace, double thresh) {
    std::size_t count = 0;
    forEachCandidate(model, workspace, thresh, [&](int, int, int, double) { ++count; });
    return count;
}

Candidates collectCandidates(const PreparedModel& model, const Workspace& workspace, double thresh) {
    std::vector<int32_t> X, Y, L;
    std::vector<double> S;
    forEachCandidate(model, workspace, thresh, [&](int x, int y, int l, double v) {
        X.push_back(x);
        Y.push_back(y);
        L.push_back(l);
        S.push_back(v);
    });
    Candidates found;
    const int n = static_cast<int>(S.size());
    found.score = S;
    int32_t* perm = nullptr;
    shellSort(found.score.data(), n, 1, &perm);
    std::unique_ptr<int32_t[]> order(perm);
    found.x.resize(static_cast<size_t>(n));
    found.y.resize(static_cast<size_t>(n));
    found.level.resize(static_cast<size_t>(n));
    for (int k = 0; k < n; ++k) {
        found.x[static_cast<size_t>(k)] = X[static_cast<size_t>(order[k])];
        found.y[static_cast<size_t>(k)] = Y[static_cast<size_t>(order[k])];
        found.level[static_cast<size_t>(k)] = L[static_cast<size_t>(order[k])];
    }
    return found;
}

std::size_t countLevelCandidates(const PreparedModel& model, const Workspace& workspace, double thresh, int l) {
    std::size_t count = 0;
    forEachLevelCandidate(model, workspace, thresh, l, [&](int, int, int, double) { ++count; });
    return count;
}

void appendLevelCandidates(const PreparedModel& model, const Workspace& workspace, double thresh, int l,
                           Candidates* found) {
    forEachLevelCandidate(model, workspace, thresh, l, [&](int x, int y, int level, double v) {
        found->x.push_back(x);
        found->y.push_back(y);
        found->level.push_back(level);
        found->score.push_back(v);
    });
}

DerivationMaps derivationMaps(const PreparedModel& model, const Workspace& workspace) {
    const int levels = workspace.numlevels();
    auto viewsOf = [&](int value) {
        std::vector<MapView<double>> views;
        if (value < 0) {
            return views;
        }
        const int store = model.valueStore[static_cast<size_t>(value)];
        views.resize(static_cast<size_t>(levels));
        for (int l = 0; l < levels; ++l) {
            if (workspace.holds(store, l)) {
                views[static_cast<size_t>(l)] = columnMajorView(workspace.store(store, l), workspace.levelSize(l));
            }
        }
        return views;
    };
    DerivationMaps maps;
    for (const SymbolShape& symbol : model.symbols) {
        maps.symbol.push_back(viewsOf(symbol.value));
        std::vector<std::vector<MapView<double>>> rules;
        std::vector<std::vector<ChoiceView>> choices;
        for (const RuleShape& rule : symbol.rules) {
            rules.push_back(viewsOf(rule.value));
            std::vector<ChoiceView> perLevel;
            if (rule.choice >= 0) {
                perLevel.resize(static_cast<size_t>(levels));
                for (int l = 0; l < levels; ++l) {
                    if (workspace.holdsChoice(rule.choice, l)) {
                        const LevelSize& size = workspace.levelSize(l);
                        perLevel[static_cast<size_t>(l)].columns =
                            MapView<int32_t>{workspace.choice(rule.choice, l), size.rows, size.cols, 1, size.rows};
                        perLevel[static_cast<size_t>(l)].combinedRows = size.rows;
                    }
                }
            }
            choices.push_back(std::move(perLevel));
        }
        maps.rule.push_back(std::move(rules));
        maps.choice.push_back(std::move(choices));
    }
    return maps;
}

}  // namespace drovan
