#include "grammar/extraction.h"

#include "numeric/byte_count.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace drovan {

namespace {

// Scores within this distance of a rule's value count as produced by it.
const double kRuleTolerance = 0.005;

// Accumulated doublings beyond this would overflow the virtual coordinates.
const int kMaxDoublings = 30;

// Bound on the entries one derivation may process, per symbol of the model.
// Grammars without cycles reach each symbol along few paths; only a cyclic
// grammar whose rules branch comes near it.
const long long kEntriesPerSymbol = 1024;

constexpr int kInfoRows = 9;

// One placement of a symbol on the work stack. x and y are virtual
// coordinates: the map position plus the border cells that the levels
// between this symbol and the start symbol lack, (2^ds - 1) * pad.
struct BacktrackEntry {
    int32_t symbol;
    int32_t x;
    int32_t y;
    int32_t level;  // 0-based
    int32_t ds;     // resolution doublings from the start symbol
    double score;
    int32_t depth;  // rule applications from the start symbol
};

long long borderShift(int ds, int pad) { return ((1LL << ds) - 1) * pad; }

const MapView<double>* levelMap(const std::vector<MapView<double>>& perLevel, int level) {
    return (level >= 0 && static_cast<size_t>(level) < perLevel.size() && perLevel[level].data) ? &perLevel[level]
                                                                                                 : nullptr;
}

const ChoiceView* levelChoice(const std::vector<ChoiceView>& perLevel, int level) {
    return (level >= 0 && static_cast<size_t>(level) < perLevel.size() && perLevel[level].columns.data)
               ? &perLevel[level]
               : nullptr;
}

bool inside(const MapView<double>* map, long long y, long long x) { return map && map->covers(y, x); }

// One candidate's derivation: the work stack and where its results go.
class Derivation {
public:
    Derivation(const DerivationInput& input, DerivationTables* tables, bool withBoxesAndInfo, int row)
        : in_(input),
          model_(*input.model),
          maps_(*input.maps),
          tables_(*tables),
          detailed_(withBoxesAndInfo),
          row_(row) {}

    void run(int x, int y, int l, double score) {
        const int symbols = std::max(1, model_.numsymbols);
        const long long maxEntries = kEntriesPerSymbol * symbols;
        // Only boxes and info look below the start symbol; the start
        // symbol's own record is final unless the derivation comes back.
        const bool startOnly = !detailed_ && !model_.startReachableFromItself;
        stack_.reserve(static_cast<size_t>(symbols));
        stack_.push_back({model_.start, x, y, l, 0, score, 0});
        for (long long processed = 0; !stack_.empty() && processed < maxEntries; ++processed) {
            const BacktrackEntry e = stack_.back();
            stack_.pop_back();
            setInfo(0, e.symbol, 1);
            setInfo(8, e.symbol, e.score);
            if (model_.symbols[static_cast<size_t>(e.symbol)].type == 'T') {
                recordTerminal(e);
            } else if (e.depth < symbols) {
                expandNonTerminal(e);
            }
            if (startOnly) {
                break;
            }
        }
    }

private:
    void setInfo(int k, int s, double value) {
        if (detailed_ && s < tables_.infoSymbols) {
            tables_.info[(static_cast<size_t>(k) * tables_.infoSymbols + s) * tables_.count + row_] = value;
        }
    }

    void setDets(int column, double value) { tables_.dets[static_cast<size_t>(row_) * 6 + column] = value; }

    void setBoxes(int column, double value) {
        if (detailed_) {
            tables_.boxes[static_cast<size_t>(row_) * tables_.boxColumns + column] = value;
        }
    }

    // The first rule of s whose map at (l, ya, xa) lies within the tolerance
    // of score. A deformation rule's child keeps untransformed rule maps
    // while its own map was transformed, so its score may match none: then
    // the rule with the nearest value (the earlier one on a tie) is taken,
    // which is the rule that gave the child's best untransformed score. -1
    // when no rule map covers the position.
    int chooseRule(int s, int l, long long ya, long long xa, double score) const {
        int nearest = -1;
        double nearestGap = 0.0;
        const std::vector<std::vector<MapView<double>>>& rules = maps_.rule[static_cast<size_t>(s)];
        const size_t count = model_.symbols[static_cast<size_t>(s)].rules.size();
        for (size_t r = 0; r < count; ++r) {
            const MapView<double>* map = r < rules.size() ? levelMap(rules[r], l) : nullptr;
            if (!inside(map, ya, xa)) {
                continue;
            }
            const double v = map->at(static_cast<int>(ya), static_cast<int>(xa));
            if (v - kRuleTolerance <= score && score <= v + kRuleTolerance) {
                return static_cast<int>(r);
            }
            const double gap = std::fabs(v - score);
            if (nearest < 0 || gap < nearestGap) {
                nearest = static_cast<int>(r);
                nearestGap = gap;
            }
        }
        return nearest;
    }

    void recordTerminal(const BacktrackEntry& e) {
        setInfo(1, e.symbol, -1);
        setInfo(2, e.symbol, e.x + 1);
        setInfo(3, e.symbol, e.y + 1);
        setInfo(4, e.symbol, e.level + 1);
        setInfo(5, e.symbol, e.ds);
        const SymbolShape& shape = model_.symbols[static_cast<size_t>(e.symbol)];
        if (!detailed_ || shape.filter < 0 || !shape.hasFilterSize) {
            return;
        }
        double box[4];
        placementBox(e.x, e.y, e.ds, shape.filterSize[0], shape.filterSize[1], in_.padx, in_.pady, model_.sbin,
                     in_.scales[e.level], box);
        for (int k = 0; k < 4; ++k) {
            setBoxes(4 * shape.filter + k, box[k]);
        }
    }

    void recordStart(const BacktrackEntry& e, const RuleShape& rule, int r) {
        double box[4];
        placementBox(e.x, e.y, e.ds, rule.detwindow[0], rule.detwindow[1], in_.padx, in_.pady, model_.sbin,
                     in_.scales[e.level], box);
        for (int k = 0; k < 4; ++k) {
            setDets(k, box[k]);
        }
        setDets(4, r + 1);
        setDets(5, e.score);
        setBoxes(tables_.boxColumns - 2, r + 1);
        setBoxes(tables_.boxColumns - 1, e.score);
        setInfo(2, e.symbol, e.x + 1);
        setInfo(3, e.symbol, e.y + 1);
        setInfo(4, e.symbol, e.level + 1);
        setInfo(5, e.symbol, e.ds);
    }

    bool isSymbol(int s) const { return s >= 0 && static_cast<size_t>(s) < model_.symbols.size(); }

    // Pushes the right-hand symbols of a structural rule at their anchors. A
    // child at a level that does not exist, or whose level got no term from
    // it during scoring, is not followed; a child placed outside its map is
    // pushed with the floor score that scoring gave that term.
    void pushStructuralChildren(const BacktrackEntry& e, const RuleShape& rule) {
        for (size_t j = 0; j < rule.rhs.size(); ++j) {
            const int c = rule.rhs[j];
            if (!isSymbol(c) || !rule.anchors[j]) {
                continue;
            }
            const std::array<int32_t, 3>& anchor = *rule.anchors[j];
            const int dsj = anchor[2];
            const int ds = e.ds + dsj;
            const int level = e.level - model_.levelsPerOctave * dsj;
            const MapView<double>* map = levelMap(maps_.symbol[static_cast<size_t>(c)], level);
            if (dsj < 0 || ds > kMaxDoublings || !map) {
                continue;
            }
            const long long cx = (static_cast<long long>(e.x) << dsj) + anchor[0];
            const long long cy = (static_cast<long long>(e.y) << dsj) + anchor[1];
            if (cx < INT32_MIN || cx > INT32_MAX || cy < INT32_MIN || cy > INT32_MAX) {
                continue;
            }
            const long long ya = cy - borderShift(ds, in_.pady);
            const long long xa = cx - borderShift(ds, in_.padx);
            const double score =
                inside(map, ya, xa) ? map->at(static_cast<int>(ya), static_cast<int>(xa)) : kFloorScore;
            stack_.push_back({c, static_cast<int32_t>(cx), static_cast<int32_t>(cy), level, ds, score, e.depth + 1});
        }
    }

    // Follows a deformation rule to the child position that the distance
    // transform chose; the child's score is the rule's (transformed) map
    // there. A position outside the rule's maps is not followed.
    void pushDeformedChild(const BacktrackEntry& e, int r, const RuleShape& rule, long long ya, long long xa) {
        const int c = rule.rhs.empty() ? -1 : rule.rhs[0];
        const std::vector<std::vector<ChoiceView>>& choices = maps_.choice[static_cast<size_t>(e.symbol)];
        const std::vector<std::vector<MapView<double>>>& ruleMaps = maps_.rule[static_cast<size_t>(e.symbol)];
        const ChoiceView* choice =
            static_cast<size_t>(r) < choices.size() ? levelChoice(choices[static_cast<size_t>(r)], e.level) : nullptr;
        const MapView<double>* map =
            static_cast<size_t>(r) < ruleMaps.size() ? levelMap(ruleMaps[static_cast<size_t>(r)], e.level) : nullptr;
        if (!isSymbol(c) || !choice || !choice->covers(ya, xa)) {
            return;
        }
        const int ix = choice->column(static_cast<int>(ya), static_cast<int>(xa));
        const int iy = choice->row(static_cast<int>(ya), static_cast<int>(xa));
        if (!inside(map, iy, ix)) {
            return;
        }
        const int32_t cx = static_cast<int32_t>(ix + borderShift(e.ds, in_.padx));
        const int32_t cy = static_cast<int32_t>(iy + borderShift(e.ds, in_.pady));
        stack_.push_back({c, cx, cy, e.level, e.ds, map->at(iy, ix), e.depth + 1});
        setInfo(2, e.symbol, cx + 1);
        setInfo(3, e.symbol, cy + 1);
        setInfo(6, e.symbol, e.x + 1);
        setInfo(7, e.symbol, e.y + 1);
    }

    void expandNonTerminal(const BacktrackEntry& e) {
        const long long ya = e.y - borderShift(e.ds, in_.pady);
        const long long xa = e.x - borderShift(e.ds, in_.padx);
        const int r = chooseRule(e.symbol, e.level, ya, xa, e.score);
        setInfo(1, e.symbol, r);
        if (r < 0) {
            return;
        }
        const RuleShape& rule = model_.symbols[static_cast<size_t>(e.symbol)].rules[static_cast<size_t>(r)];
        if (e.symbol == model_.start) {
            recordStart(e, rule, r);
        }
        if (rule.type == 'S') {
            pushStructuralChildren(e, rule);
        } else {
            pushDeformedChild(e, r, rule, ya, xa);
        }
    }

    const DerivationInput& in_;
    const PreparedModel& model_;
    const DerivationMaps& maps_;
    DerivationTables& tables_;
    const bool detailed_;
    const int row_;
    std::vector<BacktrackEntry> stack_;
};

}  // namespace

void placementBox(int x, int y, int ds, int h, int w, int padx, int pady, int sbin, float levelScale,
                  double box[4]) {
    const double scale = static_cast<double>(sbin) / static_cast<double>(levelScale);
    const double x1 = std::rint(static_cast<double>(x - (1LL << ds) * padx) * scale);
    const double y1 = std::rint(static_cast<double>(y - (1LL << ds) * pady) * scale);
    const double x2 = std::rint(w * scale + x1 - 1);
    const double y2 = std::rint(h * scale + y1 - 1);
    box[0] = x1 + 1;
    box[1] = y1 + 1;
    box[2] = x2 + 1;
    box[3] = y2 + 1;
}

std::size_t derivationTableBytes(const PreparedModel& model, std::size_t n, bool withBoxesAndInfo) {
    std::size_t perCandidate = 6;
    if (withBoxesAndInfo) {
        perCandidate += 4 * static_cast<std::size_t>(std::max(0, model.numfilters)) + 2;
        perCandidate += kInfoRows * static_cast<std::size_t>(std::max(1, model.numsymbols));
    }
    return (ByteCount::of(n, sizeof(double)) * perCandidate).value();
}

void backtrackCandidates(const DerivationInput& input, const Candidates& candidates, bool withBoxesAndInfo,
                         const Parallelism& parallel, DerivationTables* tables) {
    const PreparedModel& model = *input.model;
    const int n = candidates.count();
    tables->count = n;
    tables->dets.assign(static_cast<size_t>(n) * 6, 0.0);
    tables->boxColumns = 4 * std::max(0, model.numfilters) + 2;
    tables->infoSymbols = std::max(1, model.numsymbols);
    tables->boxes.clear();
    tables->info.clear();
    if (withBoxesAndInfo) {
        tables->boxes.assign(static_cast<size_t>(n) * tables->boxColumns, 0.0);
        tables->info.assign(static_cast<size_t>(kInfoRows) * tables->infoSymbols * n, 0.0);
    }
    if (!model.startValid) {
        return;
    }
    // Each candidate writes its own row and slice only.
    parallel.forEach(n, [&](int i) {
        Derivation(input, tables, withBoxesAndInfo, i)
            .run(candidates.X[i] - 1, candidates.Y[i] - 1, candidates.L[i] - 1, candidates.S[i]);
    });
}

}  // namespace drovan
