/*
 * Turns a model record into the plan that scoring and backtracking follow: values, the stores that
 * hold them, steps and the waves they can run in. A value is one state of a symbol's maps and a
 * store is the memory behind it, so an in-place transform makes a new value in an old store.
 * Terminals get their values first, then each ordered symbol adds its steps, reading whatever
 * value its children have at that moment. Once the steps are fixed, shapes, waves and needed
 * levels are derived from them, in that order, because each pass reads what earlier ones wrote.
 */
#include "grammar/prepared_model.h"

#include "grammar/symbol_order.h"

#include <algorithm>
#include <cstring>
#include <utility>

namespace drovan {

// An entry d stands for the candidate levels moved d octaves finer. With 10 levels per octave and
// 40 levels, d = 0 covers levels 10 to 39, d = 1 covers 0 to 29 and d = 2 covers 0 to 19. The
// products are taken in long long so that they cannot overflow int.
bool LevelNeed::at(int level, int levelsPerOctave, int numlevels) const {
    for (int d : octaves) {
        const long long finest = static_cast<long long>(levelsPerOctave) * (1 - d);
        const long long end = static_cast<long long>(numlevels) - static_cast<long long>(levelsPerOctave) * d;
        if (level >= finest && level < end) {
            return true;
        }
    }
    return false;
}

// Merges the octaves of other, each moved by shift, and tells whether anything new came in.
// propagateNeeds repeats its passes until this answer is false throughout, so a repeated octave
// must not count as growth.
bool LevelNeed::include(const LevelNeed& other, int shift) {
    bool grew = false;
    for (int d : other.octaves) {
        const int shifted = d + shift;
        if (shifted > kMostOctaves) {
            // The cap also bounds the set: without it, symbols that read each other through a
            // positive shift would add octaves forever and propagateNeeds would not end.
            continue;  // at no level of any pyramid
        }
        // Inserting at the lower bound keeps the list sorted and free of duplicates; the next
        // search relies on that order.
        const auto place = std::lower_bound(octaves.begin(), octaves.end(), shifted);
        if (place == octaves.end() || *place != shifted) {
            octaves.insert(place, shifted);
            grew = true;
        }
    }
    return grew;
}

namespace {

// Has static lifetime because rulesOf returns a reference to it for symbols without a rule set.
const std::vector<RuleRecord> kNoRules;

// Working state for one preparation. It keeps references to the record and to the result, so both
// must outlive it, and run is meant for a single call, since the passes append to the result.
class Preparation {
public:
    Preparation(const ModelRecord& model, PreparedModel* out) : model_(model), out_(*out) {}

    // The order matters: createTerminals needs hasWeights_ from prepareFilters, the steps need the
    // terminals' values, and the later passes need the complete step list. Entries of the order
    // that are not symbols of the table are skipped, as they would index outside it.
    void run(const ProblemReport& problems) {
        copySettings();
        prepareFilters();
        createTerminals();
        const SymbolOrder order = orderSymbols(model_, problems);
        for (int32_t s : order.list) {
            if (isSymbol(s)) {
                addSymbolSteps(s);
            }
        }
        finishSymbolShapes();
        groupIntoWaves();
        markStoresOfWindows();
        propagateNeeds();
        out_.startReachableFromItself = derivationReturnsToStart();
    }

private:
    // ---------------------------------------------------------------------
    // Tables of the record, read defensively: a record built by hand may
    // hold indices outside its tables.

    int symbolCount() const { return model_.symbols ? static_cast<int>(model_.symbols->size()) : 0; }

    bool isSymbol(int s) const { return s >= 0 && s < symbolCount(); }

    const std::vector<RuleRecord>& rulesOf(int s) const {
        if (!model_.rules || s < 0 || static_cast<size_t>(s) >= model_.rules->size()) {
            return kNoRules;
        }
        return (*model_.rules)[s];
    }

    // Number of deformation rules anywhere in the model whose child is s.
    int deformationParents(int s) const {
        // Counts rules, not symbols: two deformation rules of one symbol with the same child give
        // 2, and the child is then not transformed in place. Only the first right-hand entry
        // counts, the same one that addDeformationStep reads.
        int parents = 0;
        if (model_.rules) {
            for (const std::vector<RuleRecord>& set : *model_.rules) {
                for (const RuleRecord& rule : set) {
                    if (rule.type != 'S' && rule.rhs && !rule.rhs->empty() && (*rule.rhs)[0] == s) {
                        ++parents;
                    }
                }
            }
        }
        return parents;
    }

    // ---------------------------------------------------------------------

    void copySettings() {
        out_.className = model_.className;
        out_.thresh = model_.thresh;
        out_.sbin = model_.sbin;
        // The interval counts the levels between two octaves, so an interval of 9 gives 10 levels
        // per octave.
        out_.levelsPerOctave = model_.interval + 1;
        out_.hasPadding = model_.maxsize && model_.maxsize->size() >= 2;
        if (out_.hasPadding) {
            out_.pady = (*model_.maxsize)[0];
            out_.padx = (*model_.maxsize)[1];
        }
        out_.start = model_.start;
        out_.startValid = isSymbol(model_.start);
        out_.numsymbols = model_.numsymbols;
        out_.numfilters = model_.numfilters;
        out_.symbols.resize(static_cast<size_t>(symbolCount()));
        // -1 means that the symbol has no maps; it stays so until a terminal or a step gives it a
        // value.
        symbolValue_.assign(static_cast<size_t>(symbolCount()), -1);
        ruleValues_.assign(static_cast<size_t>(symbolCount()), std::vector<int>());
    }

    void prepareFilters() {
        if (!model_.filters) {
            return;
        }
        for (const FilterRecord& record : *model_.filters) {
            // A filter without weights still takes a slot, so that filter indices stay those of
            // the record; hasWeights_ tells the placeholder from a real filter.
            out_.filters.push_back(record.w ? FilterWeights(*record.w) : FilterWeights());
            hasWeights_.push_back(record.w.has_value());
        }
    }

    // Registers one more state of the given store and returns its index. If value 3 lives in store
    // 2 and is transformed in place, the new value has another index, but its valueStore entry is
    // 2 as well.
    int newValue(int store) {
        out_.valueStore.push_back(store);
        return static_cast<int>(out_.valueStore.size()) - 1;
    }

    int newValueInNewStore() { return newValue(out_.storeCount++); }

    // Every terminal of the table holds its response maps before any rule
    // is applied.
    void createTerminals() {
        for (int s = 0; s < symbolCount(); ++s) {
            const SymbolRecord& symbol = (*model_.symbols)[s];
            if (symbol.type != 'T') {
                continue;
            }
            Terminal terminal;
            terminal.symbol = s;
            terminal.value = newValueInNewStore();
            // Filter numbers in the record are 1-based, so 0 becomes -1 and fails the range check.
            // A terminal without usable weights keeps the default filter but still has a value and
            // a store, so steps can read it like any other.
            const int f = symbol.filter - 1;
            if (f >= 0 && static_cast<size_t>(f) < out_.filters.size() && hasWeights_[static_cast<size_t>(f)]) {
                terminal.filter = f;
            }
            symbolValue_[s] = terminal.value;
            out_.terminals.push_back(terminal);
        }
    }

    // ---------------------------------------------------------------------
    // Steps

    void addSymbolSteps(int s) {
        const std::vector<RuleRecord>& rules = rulesOf(s);
        std::vector<int> ruleValues;
        for (size_t r = 0; r < rules.size(); ++r) {
            const RuleRecord& rule = rules[r];
            // Any type other than 'S' is handled as a deformation rule, as in deformationParents.
            // One entry is pushed per rule, -1 for a rule without maps, so that positions match
            // rule numbers in describeRules.
            ruleValues.push_back(rule.type == 'S' ? addStructuralStep(s, static_cast<int>(r), rule)
                                                  : addDeformationStep(s, static_cast<int>(r), rule));
        }
        ruleValues_[static_cast<size_t>(s)] = ruleValues;
        out_.symbols[static_cast<size_t>(s)].evaluated = true;
        addSymbolMaxStep(s, ruleValues);
    }

    // Builds the term for right-hand entry j, which the caller keeps in range. A child outside the
    // table or an unusable anchor yields the default term. Otherwise the term records the child's
    // current value, so a later in-place transform of that child does not change what this step
    // samples.
    StructuralTerm termOf(const RuleRecord& rule, size_t j) const {
        StructuralTerm term;
        const int child = (*rule.rhs)[j];
        if (!isSymbol(child) || !rule.anchor || j >= rule.anchor->size()) {
            return term;
        }
        const FileArray<int32_t>& values = (*rule.anchor)[j].values;
        // The third anchor value is the octave shift. Refusing negative shifts means that needs
        // move only towards finer levels, which keeps the octave sets finite.
        if (!values || values->size() < 3 || (*values)[2] < 0 || (*values)[2] > kMaxAnchorOctaves) {
            return term;
        }
        term.ax = (*values)[0];
        term.ay = (*values)[1];
        term.ds = (*values)[2];
        term.value = symbolValue_[child];
        // A child without maps at this point gets kNone rather than the default term, since its
        // anchor is good and propagateThrough still follows it to the child's final value.
        term.kind = term.value < 0 ? StructuralTerm::kNone : StructuralTerm::kSample;
        return term;
    }

    int addStructuralStep(int s, int r, const RuleRecord& rule) {
        Step step;
        step.kind = Step::kStructural;
        step.symbol = s;
        step.rule = r;
        step.offset = rule.offsetW;
        for (size_t j = 0; rule.rhs && j < rule.rhs->size(); ++j) {
            step.terms.push_back(termOf(rule, j));
        }
        // A structural rule gets a value and a store of its own even with no right-hand side, so
        // unlike a deformation rule it never reports -1.
        step.output = newValueInNewStore();
        out_.steps.push_back(std::move(step));
        return out_.steps.back().output;
    }

    // A child without maps leaves the rule without maps. A child that is the
    // right-hand side of this deformation rule only is transformed in place:
    // every later reader sees its transformed maps. A child of several
    // deformation rules keeps its maps, and each rule has its own
    // transformed copy, so nothing is transformed twice.
    int addDeformationStep(int s, int r, const RuleRecord& rule) {
        const int child = (rule.rhs && !rule.rhs->empty()) ? (*rule.rhs)[0] : -1;
        if (!isSymbol(child) || symbolValue_[child] < 0) {
            return -1;
        }
        Step step;
        step.kind = Step::kDeformation;
        step.symbol = s;
        step.rule = r;
        step.offset = rule.offsetW;
        step.cost = DeformationCost{rule.defW[0], rule.defW[1], rule.defW[2], rule.defW[3]};
        step.source = symbolValue_[child];
        step.inPlace = deformationParents(child) == 1;
        // In place, the output is a new value in the source's store, which lets groupIntoWaves see
        // the overwrite and put it after earlier readers of that store.
        step.output = step.inPlace ? newValue(out_.valueStore[step.source]) : newValueInNewStore();
        step.choice = out_.choiceCount++;
        if (step.inPlace) {
            // Symbols handled from here on read the transformed maps, while terms added earlier
            // keep the old value.
            symbolValue_[child] = step.output;
        }
        out_.steps.push_back(std::move(step));
        return out_.steps.back().output;
    }

    // The symbol's maps: a copy of its first rule's, then the element-wise
    // maximum with every further rule that has maps. A symbol whose first
    // rule has no maps has none. When only one rule has maps and nothing
    // will transform the symbol in place, the symbol shares that rule's
    // maps: a copy would hold the same numbers.
    void addSymbolMaxStep(int s, const std::vector<int>& ruleValues) {
        // The first rule decides: values {-1, 5} leave the symbol without maps, while {5, -1, 7}
        // give the maximum over 5 and 7.
        if (ruleValues.empty() || ruleValues[0] < 0) {
            symbolValue_[s] = -1;
            return;
        }
        std::vector<int> inputs;
        for (int value : ruleValues) {
            if (value >= 0) {
                inputs.push_back(value);
            }
        }
        // With a single input and exactly one deformation parent a copy is still made, because the
        // later in-place transform would otherwise overwrite the rule's own maps.
        if (inputs.size() == 1 && deformationParents(s) != 1) {
            symbolValue_[s] = inputs[0];
            return;
        }
        Step step;
        step.kind = Step::kSymbolMax;
        step.symbol = s;
        step.inputs = std::move(inputs);
        step.output = newValueInNewStore();
        symbolValue_[s] = step.output;
        out_.steps.push_back(std::move(step));
    }

    // The rules of s as backtracking follows them; every symbol's rules are
    // described, evaluated or not.
    void describeRules(int s) {
        const std::vector<RuleRecord>& rules = rulesOf(s);
        const std::vector<int>& values = ruleValues_[static_cast<size_t>(s)];
        SymbolShape& shape = out_.symbols[static_cast<size_t>(s)];
        for (size_t r = 0; r < rules.size(); ++r) {
            const RuleRecord& rule = rules[r];
            RuleShape rs;
            rs.type = rule.type;
            if (rule.rhs) {
                rs.rhs = *rule.rhs;
            }
            for (size_t j = 0; j < rs.rhs.size(); ++j) {
                // One anchor is pushed per right-hand entry, empty when missing or shorter than
                // three values, so anchors and rhs can be indexed together.
                std::optional<std::array<int32_t, 3>> anchor;
                if (rule.anchor && j < rule.anchor->size()) {
                    const FileArray<int32_t>& anchorValues = (*rule.anchor)[j].values;
                    if (anchorValues && anchorValues->size() >= 3) {
                        anchor = std::array<int32_t, 3>{(*anchorValues)[0], (*anchorValues)[1], (*anchorValues)[2]};
                    }
                }
                rs.anchors.push_back(anchor);
            }
            if (rule.detwindow) {
                const std::vector<int32_t>& window = *rule.detwindow;
                // A short window is filled with zeros: {6} becomes {6, 0}.
                rs.detwindow = {window.size() > 0 ? window[0] : 0, window.size() > 1 ? window[1] : 0};
            }
            // A symbol that was never evaluated has no rule values here, and its rules keep the
            // default value.
            if (r < values.size()) {
                rs.value = values[r];
            }
            shape.rules.push_back(std::move(rs));
        }
    }

    // Runs after the last step was added, so symbolValue_ now holds each symbol's final value,
    // in-place transforms included. Rules must be described first, because the choices are then
    // written into them by rule number.
    void finishSymbolShapes() {
        for (int s = 0; s < symbolCount(); ++s) {
            describeRules(s);
        }
        for (const Step& step : out_.steps) {
            if (step.kind == Step::kDeformation) {
                out_.symbols[static_cast<size_t>(step.symbol)].rules[static_cast<size_t>(step.rule)].choice =
                    step.choice;
            }
        }
        for (int s = 0; s < symbolCount(); ++s) {
            const SymbolRecord& symbol = (*model_.symbols)[s];
            SymbolShape& shape = out_.symbols[s];
            shape.type = symbol.type;
            shape.value = symbolValue_[s];
            const int f = symbol.filter - 1;
            // Checked against both the stated filter count and the table's real size, as the two
            // may differ in a record. Weights are not required here, unlike for a terminal's
            // filter.
            if (f >= 0 && f < model_.numfilters && model_.filters && static_cast<size_t>(f) < model_.filters->size()) {
                shape.filter = f;
                const FileArray<int32_t>& size = (*model_.filters)[f].size;
                if (size && size->size() >= 2) {
                    shape.filterSize = {(*size)[0], (*size)[1]};
                    shape.hasFilterSize = true;
                }
            }
        }
        if (out_.startValid) {
            out_.startValue = symbolValue_[out_.start];
        }
    }

    // ---------------------------------------------------------------------
    // Waves: a step goes into the first wave after every earlier step that
    // writes a store it reads or writes, or reads a store it writes. Wave 0
    // is the convolution, which writes the terminals' stores.

    std::vector<int> storesRead(const Step& step) const {
        // Lists the stores behind the values a step takes as input; a negative value names no
        // store and is skipped. A store may appear twice, which does no harm to the maxima taken
        // by the caller.
        std::vector<int> stores;
        auto add = [&](int value) {
            if (value >= 0) {
                stores.push_back(out_.valueStore[value]);
            }
        };
        for (const StructuralTerm& term : step.terms) {
            if (term.kind == StructuralTerm::kSample) {
                add(term.value);
            }
        }
        add(step.source);
        for (int value : step.inputs) {
            add(value);
        }
        return stores;
    }

    // Suppose a terminal writes store 0 in wave 0. A structural step that reads store 0 and writes
    // store 1 lands in wave 1. An in-place transform of store 0 that comes next finds lastRead 1
    // and lands in wave 2, so it cannot overwrite maps still being sampled. Steps that only read
    // the same store may share a wave.
    void groupIntoWaves() {
        std::vector<int> lastWrite(static_cast<size_t>(out_.storeCount), -1);
        std::vector<int> lastRead(static_cast<size_t>(out_.storeCount), -1);
        for (const Terminal& terminal : out_.terminals) {
            lastWrite[out_.valueStore[terminal.value]] = 0;
        }
        for (size_t k = 0; k < out_.steps.size(); ++k) {
            const Step& step = out_.steps[k];
            const std::vector<int> reads = storesRead(step);
            const int written = out_.valueStore[step.output];
            // Waits for the earlier writers and readers of the output store; the loop below adds
            // the wait for the writers of each input.
            int wave = std::max(lastWrite[written], lastRead[written]) + 1;
            for (int store : reads) {
                wave = std::max(wave, lastWrite[store] + 1);
            }
            // A step with a fresh store and no inputs comes out as 0, which belongs to the
            // convolution, so it is moved to 1.
            wave = std::max(wave, 1);
            lastWrite[written] = wave;
            for (int store : reads) {
                lastRead[store] = std::max(lastRead[store], wave);
            }
            if (out_.waves.size() < static_cast<size_t>(wave)) {
                out_.waves.resize(static_cast<size_t>(wave));
            }
            // The list leaves out the convolution, so wave 1 is stored at index 0.
            out_.waves[static_cast<size_t>(wave - 1)].push_back(static_cast<int>(k));
        }
        out_.lastReadingWave = lastRead;
        for (int& wave : out_.lastReadingWave) {
            // A store that no step reads still has -1 here and is given wave 0.
            wave = std::max(wave, 0);
        }
    }

    // The stores the candidates and their windows are read from.
    void markStoresOfWindows() {
        out_.keptForWindows.assign(static_cast<size_t>(out_.storeCount), false);
        if (out_.startValue < 0) {
            return;
        }
        // Both the start symbol's final maps and those of its single rules are kept, since the
        // maximum alone does not hold the values of the other rules.
        out_.keptForWindows[static_cast<size_t>(out_.valueStore[static_cast<size_t>(out_.startValue)])] = true;
        for (const RuleShape& rule : out_.symbols[static_cast<size_t>(out_.start)].rules) {
            if (rule.value >= 0) {
                out_.keptForWindows[static_cast<size_t>(out_.valueStore[static_cast<size_t>(rule.value)])] = true;
            }
        }
    }

    // ---------------------------------------------------------------------
    // Needs: the start symbol's final maps at the levels with candidates,
    // and everything scoring or backtracking reads to get them.

    void propagateNeeds() {
        std::vector<LevelNeed> need(out_.valueStore.size());
        if (out_.startValue >= 0) {
            // Octave shift 0 is the range of candidate levels, from one octave above the finest
            // level to the end of the pyramid.
            need[static_cast<size_t>(out_.startValue)].octaves = {0};
        }
        // Going backwards meets most readers before the steps that feed them. One pass may not be
        // enough, because a structural step also needs a child's final value, which a later step
        // can produce. The sets only grow and are capped, so the loop ends.
        for (bool grew = true; grew;) {
            grew = false;
            for (auto step = out_.steps.rbegin(); step != out_.steps.rend(); ++step) {
                grew |= propagateThrough(*step, need);
            }
        }
        out_.storeNeed.assign(static_cast<size_t>(out_.storeCount), LevelNeed());
        for (size_t value = 0; value < need.size(); ++value) {
            // Values that share a store are merged: if one is needed at octave 0 and its
            // transformed successor at octave 1, the store is needed at both.
            out_.storeNeed[static_cast<size_t>(out_.valueStore[value])].include(need[value], 0);
        }
        // A transform runs wherever its store is computed, so its choices
        // are kept there too.
        out_.choiceNeed.assign(static_cast<size_t>(out_.choiceCount), LevelNeed());
        for (const Step& step : out_.steps) {
            if (step.kind == Step::kDeformation) {
                out_.choiceNeed[static_cast<size_t>(step.choice)] =
                    out_.storeNeed[static_cast<size_t>(out_.valueStore[static_cast<size_t>(step.output)])];
            }
        }
    }

    bool propagateThrough(const Step& step, std::vector<LevelNeed>& need) const {
        const LevelNeed& wanted = need[static_cast<size_t>(step.output)];
        if (!wanted.any()) {
            return false;
        }
        // A copy is needed because include may grow the very entry that wanted refers to, when a
        // symbol leads back to itself, and inserting into a list while walking it is undefined.
        const LevelNeed copy = wanted;
        bool grew = false;
        switch (step.kind) {
        case Step::kStructural:
            for (size_t j = 0; j < step.terms.size(); ++j) {
                const StructuralTerm& term = step.terms[j];
                if (term.kind == StructuralTerm::kFloor) {
                    continue;
                }
                if (term.kind == StructuralTerm::kSample) {
                    // The shift moves the need to the child's levels: with 10 levels per octave, a
                    // parent at level 10 and ds = 1 reads the child at level 0. The |= always
                    // makes the call, where a short-circuiting || would skip it.
                    grew |= need[static_cast<size_t>(term.value)].include(copy, term.ds);
                }
                // Backtracking reads the child's maps as scoring left them,
                // which may be a later value than the one scoring sampled.
                const int child = out_.symbols[step.symbol].rules[static_cast<size_t>(step.rule)].rhs[j];
                const int final = symbolValue_[child];
                if (final >= 0) {
                    grew |= need[static_cast<size_t>(final)].include(copy, term.ds);
                }
            }
            break;
        case Step::kDeformation:
            grew |= need[static_cast<size_t>(step.source)].include(copy, 0);
            break;
        case Step::kSymbolMax:
            for (int value : step.inputs) {
                grew |= need[static_cast<size_t>(value)].include(copy, 0);
            }
            break;
        }
        return grew;
    }

    // Whether a derivation from the start symbol can reach it again, along
    // the edges backtracking follows.
    bool derivationReturnsToStart() const {
        if (!out_.startValid) {
            return false;
        }
        // Marks symbols already queued, so loops that do not pass through the start symbol still
        // end. The start symbol needs no mark, as meeting it again returns at once.
        std::vector<bool> seen(static_cast<size_t>(symbolCount()), false);
        std::vector<int> pending{out_.start};
        while (!pending.empty()) {
            const int s = pending.back();
            pending.pop_back();
            for (const RuleRecord& rule : rulesOf(s)) {
                if (!rule.rhs) {
                    continue;
                }
                // A deformation rule leads to its first child only, a structural rule to its whole
                // right-hand side.
                const size_t followed = rule.type == 'S' ? rule.rhs->size() : std::min<size_t>(1, rule.rhs->size());
                for (size_t j = 0; j < followed; ++j) {
                    const int child = (*rule.rhs)[j];
                    if (child == out_.start) {
                        return true;
                    }
                    if (isSymbol(child) && !seen[static_cast<size_t>(child)]) {
                        seen[static_cast<size_t>(child)] = true;
                        pending.push_back(child);
                    }
                }
            }
        }
        return false;
    }

    const ModelRecord& model_;
    PreparedModel& out_;
    std::vector<bool> hasWeights_;               // per filter: the file holds its weights
    // Changes while steps are added, so its meaning depends on when it is read: the current state
    // during that phase, the final one afterwards.
    std::vector<int> symbolValue_;               // the current value of each symbol's maps
    std::vector<std::vector<int>> ruleValues_;   // per evaluated symbol, the value of each rule
};

}  // namespace

std::shared_ptr<const PreparedModel> prepareModel(const ModelRecord& model, const ProblemReport& problems) {
    // Filled while still mutable, then returned as a pointer to const, so holders can share the
    // plan without changing it.
    auto prepared = std::make_shared<PreparedModel>();
    Preparation(model, prepared.get()).run(problems);
    return prepared;
}

}  // namespace drovan
