// Builds small grammar models in memory as model records, the form the
// reader fills and a detection is prepared from. Tests of scoring and
// extraction use them to set up grammars and score maps whose results can be
// worked out by hand; they need nothing of drovan.h.
//
// Indices follow the record's conventions (model/model_record.h): symbols
// and rules 0-based, a terminal's filter and a filter's symbol 1-based.
#ifndef DROVAN_TESTS_RECORD_BUILDER_H
#define DROVAN_TESTS_RECORD_BUILDER_H

#include "model/model_record.h"

#include <cstdint>
#include <initializer_list>
#include <vector>

namespace testrecord {

// An empty grammar of the given size: every symbol a non-terminal without
// rules, every filter without weights. interval is the file's value (levels
// per octave); the record keeps it minus 1.
inline drovan::ModelRecord grammarRecord(int symbols, int filters, int levelsPerOctave, int sbin) {
    drovan::ModelRecord m;
    m.symbols.emplace(static_cast<size_t>(symbols));
    m.rules.emplace(static_cast<size_t>(symbols));
    m.filters.emplace(static_cast<size_t>(filters));
    m.numsymbols = symbols;
    m.numfilters = filters;
    m.interval = levelsPerOctave - 1;
    m.sbin = sbin;
    m.start = 0;
    for (int s = 0; s < symbols; ++s) {
        drovan::SymbolRecord& symbol = (*m.symbols)[static_cast<size_t>(s)];
        symbol.type = 'N';
        symbol.i = s;
    }
    return m;
}

inline drovan::SymbolRecord& symbolOf(drovan::ModelRecord& m, int s) { return m.symbols->at(static_cast<size_t>(s)); }

inline std::vector<drovan::RuleRecord>& rulesOf(drovan::ModelRecord& m, int s) {
    return m.rules->at(static_cast<size_t>(s));
}

// Symbol s becomes the terminal of filter f (0-based) of h x w cells with the
// given plane count; the weights start at zero.
inline void setTerminal(drovan::ModelRecord& m, int s, int f, int h, int w, int planes = 32) {
    drovan::SymbolRecord& symbol = symbolOf(m, s);
    symbol.type = 'T';
    symbol.filter = f + 1;
    drovan::FilterRecord& filter = m.filters->at(static_cast<size_t>(f));
    filter.size = std::vector<int32_t>{h, w};
    filter.symbol = s + 1;
    drovan::Array3 weights;
    weights.dims = {h, w, planes};
    weights.values.assign(static_cast<size_t>(h) * w * planes, 0.0);
    filter.w = weights;
}

inline void setWeight(drovan::ModelRecord& m, int f, int row, int col, int plane, double value) {
    m.filters->at(static_cast<size_t>(f)).w->at(row, col, plane) = value;
}

// Gives symbol s count rules at their defaults, numbered in order.
inline std::vector<drovan::RuleRecord>& addRules(drovan::ModelRecord& m, int s, int count) {
    std::vector<drovan::RuleRecord>& rules = rulesOf(m, s);
    rules.assign(static_cast<size_t>(count), drovan::RuleRecord());
    for (int r = 0; r < count; ++r) {
        drovan::RuleRecord& rule = rules[static_cast<size_t>(r)];
        rule.lhs = s;
        rule.i = r;
        rule.kind = count == 1 ? 1 : 2;
    }
    return rules;
}

struct AnchorAt {
    int ax, ay, ds;
};

inline void makeStructural(drovan::RuleRecord& rule, std::initializer_list<int32_t> rhs,
                           std::initializer_list<AnchorAt> anchors, float offset, int windowHeight,
                           int windowWidth) {
    rule.type = 'S';
    rule.kind = 2;
    rule.rhs = std::vector<int32_t>(rhs);
    rule.anchor.emplace();
    for (const AnchorAt& a : anchors) {
        rule.anchor->push_back(drovan::AnchorRecord{std::vector<int32_t>{a.ax, a.ay, a.ds}});
    }
    rule.offsetW = offset;
    rule.detwindow = std::vector<int32_t>{windowHeight, windowWidth};
}

inline void makeDeformation(drovan::RuleRecord& rule, int32_t child, double ax, double bx, double ay, double by,
                            float offset) {
    rule.type = 'D';
    rule.rhs = std::vector<int32_t>{child};
    rule.defW = {ax, bx, ay, by};
    rule.offsetW = offset;
    rule.detwindow = std::vector<int32_t>{0, 0};
}

}  // namespace testrecord

#endif
