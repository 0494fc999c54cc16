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

// Candidates a thread backtracks one after the other before it takes more:
// a whole derivation takes microseconds, a look-up of the start symbol's
// rule alone a fifth of one, less than handing a task to a thread.
const int kDerivationsPerTask = 32;
const int kStartLookupsPerTask = 1024;

// Whether a derivation looks up only the start symbol's rule: nothing below
// it is recorded, and the derivation cannot come back to it.
bool startOnly(const PreparedModel& model, bool withBoxesAndInfo) {
    return !withBoxesAndInfo && !model.startReachableFromItself;
}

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
    Derivation(const DerivationInput& input, Derivations* derivations, bool withBoxesAndInfo, int row)
        : in_(input),
          model_(*input.model),
          maps_(*input.maps),
          derivations_(*derivations),
          detailed_(withBoxesAndInfo),
          row_(row),
          result_(derivations->rows[static_cast<size_t>(row)]) {}

    void run(int x, int y, int l, double score) {
        const int symbols = std::max(1, model_.numsymbols);
        const long long maxEntries = kEntriesPerSymbol * symbols;
        // Only the filter boxes and symbol records look below the start
        // symbol; the start symbol's own row is final unless the derivation
        // comes back.
        const bool startOnly = drovan::startOnly(model_, detailed_);
        stack_.reserve(static_cast<size_t>(symbols));
        stack_.push_back({model_.start, x, y, l, 0, score, 0});
        for (long long processed = 0; !stack_.empty() && processed < maxEntries; ++processed) {
            const BacktrackEntry e = stack_.back();
            stack_.pop_back();
            if (SymbolDerivation* record = recordOf(e.symbol)) {
                record->reached = true;
                record->score = e.score;
            }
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
    // The record of symbol s in this candidate's derivation, when the
    // details are asked for.
    SymbolDerivation* recordOf(int s) {
        if (!detailed_ || s < 0 || s >= derivations_.symbols) {
            return nullptr;
        }
        return &derivations_.symbolRecords[static_cast<size_t>(row_) * derivations_.symbols + s];
    }

    void setPlacement(const BacktrackEntry& e) {
        if (SymbolDerivation* record = recordOf(e.symbol)) {
            record->position = VirtualCell{e.x, e.y};
            record->placement = LevelAndDoublings{e.level, e.ds};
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
        if (SymbolDerivation* record = recordOf(e.symbol)) {
            record->rule = -1;
        }
        setPlacement(e);
        const SymbolShape& shape = model_.symbols[static_cast<size_t>(e.symbol)];
        if (!detailed_ || shape.filter < 0 || shape.filter >= derivations_.filters || !shape.hasFilterSize) {
            return;
        }
        derivations_.filterBoxes[static_cast<size_t>(row_) * derivations_.filters + shape.filter] =
            placementBox(e.x, e.y, e.ds, shape.filterSize[0], shape.filterSize[1], in_.padx, in_.pady, model_.sbin,
                         in_.scales[e.level]);
    }

    void recordStart(const BacktrackEntry& e, const RuleShape& rule, int r) {
        result_.box = placementBox(e.x, e.y, e.ds, rule.detwindow[0], rule.detwindow[1], in_.padx, in_.pady,
                                   model_.sbin, in_.scales[e.level]);
        result_.component = r;
        result_.score = e.score;
        setPlacement(e);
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
        if (SymbolDerivation* record = recordOf(e.symbol)) {
            record->position = VirtualCell{cx, cy};
            record->anchor = VirtualCell{e.x, e.y};
        }
    }

    void expandNonTerminal(const BacktrackEntry& e) {
        const long long ya = e.y - borderShift(e.ds, in_.pady);
        const long long xa = e.x - borderShift(e.ds, in_.padx);
        const int r = chooseRule(e.symbol, e.level, ya, xa, e.score);
        if (SymbolDerivation* record = recordOf(e.symbol)) {
            record->rule = r;
        }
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
    Derivations& derivations_;
    const bool detailed_;
    const int row_;
    DerivationRow& result_;
    std::vector<BacktrackEntry> stack_;
};

}  // namespace

PixelBox placementBox(int x, int y, int ds, int h, int w, int padx, int pady, int sbin, float levelScale) {
    const double scale = static_cast<double>(sbin) / static_cast<double>(levelScale);
    PixelBox box;
    box.x1 = std::rint(static_cast<double>(x - (1LL << ds) * padx) * scale);
    box.y1 = std::rint(static_cast<double>(y - (1LL << ds) * pady) * scale);
    box.x2 = std::rint(w * scale + box.x1 - 1);
    box.y2 = std::rint(h * scale + box.y1 - 1);
    return box;
}

bool operator==(const SymbolDerivation& a, const SymbolDerivation& b) {
    const auto sameCell = [](const std::optional<VirtualCell>& p, const std::optional<VirtualCell>& q) {
        return p.has_value() == q.has_value() && (!p || (p->x == q->x && p->y == q->y));
    };
    const bool samePlacement = a.placement.has_value() == b.placement.has_value() &&
                               (!a.placement || (a.placement->level == b.placement->level &&
                                                 a.placement->ds == b.placement->ds));
    return a.reached == b.reached && a.score == b.score && a.rule == b.rule && sameCell(a.position, b.position) &&
           samePlacement && sameCell(a.anchor, b.anchor);
}

bool operator==(const DerivationRow& a, const DerivationRow& b) {
    return a.box == b.box && a.score == b.score && a.component == b.component && a.level == b.level &&
           a.x == b.x && a.y == b.y;
}

std::vector<ScoredBox> scoredWindows(const Derivations& derivations) {
    std::vector<ScoredBox> windows;
    windows.reserve(derivations.rows.size());
    for (const DerivationRow& row : derivations.rows) {
        windows.push_back(ScoredBox{row.box, row.score});
    }
    return windows;
}

std::size_t derivationTableBytes(const PreparedModel& model, std::size_t n, bool withBoxesAndInfo) {
    std::size_t perCandidate = sizeof(DerivationRow);
    if (withBoxesAndInfo) {
        perCandidate += model.filters.size() * sizeof(std::optional<PixelBox>);
        perCandidate += model.symbols.size() * sizeof(SymbolDerivation);
    }
    return (ByteCount::of(n, 1) * perCandidate).value();
}

void backtrackCandidates(const DerivationInput& input, const Candidates& candidates, bool withBoxesAndInfo,
                         const Parallelism& parallel, Derivations* derivations) {
    const PreparedModel& model = *input.model;
    const int n = candidates.count();
    derivations->rows.assign(static_cast<size_t>(n), DerivationRow{{-1, -1, -1, -1}});
    for (int i = 0; i < n; ++i) {
        DerivationRow& row = derivations->rows[static_cast<size_t>(i)];
        row.level = candidates.level[static_cast<size_t>(i)];
        row.x = candidates.x[static_cast<size_t>(i)];
        row.y = candidates.y[static_cast<size_t>(i)];
    }
    derivations->filters = static_cast<int>(model.filters.size());
    derivations->symbols = static_cast<int>(model.symbols.size());
    derivations->filterBoxes.clear();
    derivations->symbolRecords.clear();
    if (withBoxesAndInfo) {
        derivations->filterBoxes.assign(static_cast<size_t>(n) * derivations->filters, std::nullopt);
        derivations->symbolRecords.assign(static_cast<size_t>(n) * derivations->symbols, SymbolDerivation());
    }
    if (!model.startValid) {
        return;
    }
    // Each candidate writes its own row and records only. The threads take
    // blocks of candidates, so that no two write rows of one cache line.
    const int perTask = startOnly(model, withBoxesAndInfo) ? kStartLookupsPerTask : kDerivationsPerTask;
    const int blocks = (n + perTask - 1) / perTask;
    parallel.forEach(blocks, [&](int b) {
        const int end = std::min(n, (b + 1) * perTask);
        for (int i = b * perTask; i < end; ++i) {
            Derivation(input, derivations, withBoxesAndInfo, i)
                .run(candidates.x[i], candidates.y[i], candidates.level[i], candidates.score[i]);
        }
    });
}

}  // namespace drovan
