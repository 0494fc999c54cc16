/*
 * Lets backtracking read score and choice maps where they lie in the workspace, through views that
 * hold pointers and copy no cells. Each route first lays out empty views per level, then points
 * them at the maps the workspace holds. One route does this for every symbol and level in a single
 * call; the other keeps its layout between calls and repoints the start symbol alone. The views
 * therefore last only as long as the workspace's maps stay in place.
 */
#include "grammar/extraction_maps.h"

#include "grammar/scoring.h"

namespace drovan {

namespace {

// Rows are one element apart and columns size.rows apart: in a map of 5 rows, cell (2, 3) is
// element 2 + 3*5 = 17.
MapView<double> columnMajorView(const double* data, const LevelSize& size) {
    return MapView<double>{data, size.rows, size.cols, 1, size.rows};
}

// Room for a view per level of every map a value or choice of the grammar
// has; a symbol or rule without a value (a rule without a choice) has none.
DerivationMaps layOut(const PreparedModel& model, int levels) {
    // A symbol or rule without a value gets a vector of no elements, so pointSymbol has to test
    // the same conditions before it indexes by level.
    const auto perLevel = [&](bool has) { return std::vector<MapView<double>>(has ? levels : 0); };
    DerivationMaps maps;
    for (const SymbolShape& symbol : model.symbols) {
        maps.symbol.push_back(perLevel(symbol.value >= 0));
        std::vector<std::vector<MapView<double>>> rules;
        std::vector<std::vector<ChoiceView>> choices;
        for (const RuleShape& rule : symbol.rules) {
            rules.push_back(perLevel(rule.value >= 0));
            choices.emplace_back(rule.choice >= 0 ? levels : 0);
        }
        maps.rule.push_back(std::move(rules));
        maps.choice.push_back(std::move(choices));
    }
    return maps;
}

// Points the views of symbol s at level l at what the workspace holds
// there, or at nothing when clear is set.
void pointSymbol(const PreparedModel& model, const Workspace& workspace, size_t s, int l, bool clear,
                 DerivationMaps& maps) {
    const LevelSize& size = workspace.levelSize(l);
    const auto pointValue = [&](int value, std::vector<MapView<double>>& views) {
        if (value < 0) {
            return;
        }
        const int store = model.valueStore[static_cast<size_t>(value)];
        // The default view has null data, so covers() refuses every position at a level that is
        // cleared or not held.
        views[static_cast<size_t>(l)] = !clear && workspace.holds(store, l)
                                            ? columnMajorView(workspace.store(store, l), size)
                                            : MapView<double>();
    };
    const SymbolShape& symbol = model.symbols[s];
    pointValue(symbol.value, maps.symbol[s]);
    for (size_t r = 0; r < symbol.rules.size(); ++r) {
        const RuleShape& rule = symbol.rules[r];
        pointValue(rule.value, maps.rule[s][r]);
        if (rule.choice < 0) {
            continue;
        }
        ChoiceView view;
        if (!clear && workspace.holdsChoice(rule.choice, l)) {
            // One map holds both coordinates: with 5 rows, index 17 gives column 17 / 5 = 3 and
            // row 17 % 5 = 2. The rows view stays empty, since covers() skips it when combinedRows
            // is positive.
            view.columns = MapView<int32_t>{workspace.choice(rule.choice, l), size.rows, size.cols, 1, size.rows};
            view.combinedRows = size.rows;
        }
        maps.choice[s][r][static_cast<size_t>(l)] = view;
    }
}

}  // namespace

DerivationMaps derivationMaps(const PreparedModel& model, const Workspace& workspace) {
    DerivationMaps maps = layOut(model, workspace.numlevels());
    for (int l = 0; l < workspace.numlevels(); ++l) {
        for (size_t s = 0; s < model.symbols.size(); ++s) {
            pointSymbol(model, workspace, s, l, false, maps);
        }
    }
    return maps;
}

const DerivationMaps& GroupViews::of(const PreparedModel& model, const Workspace& workspace,
                                     const std::vector<int>& levels) {
    // The initial -1 forces a layout on the first call. A fresh layout points at nothing, so the
    // remembered levels are dropped; they might also exceed the new level count.
    if (numlevels_ != workspace.numlevels()) {
        maps_ = layOut(model, workspace.numlevels());
        numlevels_ = workspace.numlevels();
        levels_.clear();
    }
    const size_t start = static_cast<size_t>(model.start);
    // A negative start turns into a huge size_t and is caught here too.
    if (start >= model.symbols.size()) {
        return maps_;
    }
    // Clearing has to come before pointing: going from levels {0, 1} to {1, 2}, level 1 is blanked
    // and then pointed again, where the reverse order would leave it empty.
    for (int l : levels_) {
        pointSymbol(model, workspace, start, l, true, maps_);
    }
    for (int l : levels) {
        pointSymbol(model, workspace, start, l, false, maps_);
    }
    levels_ = levels;
    return maps_;
}

}  // namespace drovan
