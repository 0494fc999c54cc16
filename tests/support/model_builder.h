// Builds small grammar models in memory, with the allocation conventions of
// the model record, so that Model::release frees everything they hold. Tests
// of scoring and extraction use them to set up grammars and score maps whose
// results can be worked out by hand.
#ifndef DROVAN_TESTS_MODEL_BUILDER_H
#define DROVAN_TESTS_MODEL_BUILDER_H

#include "drovan.h"

#include <opencv2/core/core_c.h>

#include <cstdint>
#include <initializer_list>
#include <vector>

namespace testmodel {

inline int32_t* ints(std::initializer_list<int32_t> values) {
    int32_t* out = new int32_t[values.size()];
    int k = 0;
    for (int32_t v : values) {
        out[k++] = v;
    }
    return out;
}

// A double matrix from its values listed row by row.
inline CvMat* matrix(int rows, int cols, const std::vector<double>& rowMajor) {
    CvMat* m = cvCreateMat(rows, cols, CV_64FC1);
    for (int y = 0; y < rows; ++y) {
        for (int x = 0; x < cols; ++x) {
            CV_MAT_ELEM(*m, double, y, x) = rowMajor[static_cast<size_t>(y) * cols + x];
        }
    }
    return m;
}

inline CvMat* filled(int rows, int cols, double value) {
    CvMat* m = cvCreateMat(rows, cols, CV_64FC1);
    cvSet(m, cvScalarAll(value));
    return m;
}

inline double at(const CvMat* m, int y, int x) {
    return CV_MAT_ELEM(*m, double, y, x);
}

// An empty grammar of the given size: every symbol a non-terminal without
// rules, every filter without weights. interval is the file's value (levels
// per octave); the record keeps it minus 1.
inline void initModel(Model& m, int symbols, int filters, int levelsPerOctave, int sbin) {
    m.symbols = new Symbol[symbols];
    m.symbolsCount = symbols;
    m.numsymbols = symbols;
    m.rules = new RuleSet[symbols];
    m.rulesCount = symbols;
    m.filters = new Filter[filters];
    m.filtersCount = filters;
    m.numfilters = filters;
    m.interval = levelsPerOctave - 1;
    m.sbin = sbin;
    m.start = 0;
    for (int s = 0; s < symbols; ++s) {
        m.symbols[s].type = 'N';
        m.symbols[s].i = s;
    }
}

// Symbol s becomes the terminal of filter f (0-based) of h x w cells with the
// given plane count; the weights start at zero.
inline void setTerminal(Model& m, int s, int f, int h, int w, int planes = 32) {
    m.symbols[s].type = 'T';
    m.symbols[s].filter = f + 1;
    Filter& filter = m.filters[f];
    filter.size = ints({h, w});
    filter.sizeCount = 2;
    filter.symbol = s + 1;
    const int sizes[3] = {h, w, planes};
    filter.w = cvCreateMatND(3, sizes, CV_64FC1);
    cvSetZero(filter.w);
}

inline void setWeight(Model& m, int f, int row, int col, int plane, double value) {
    cvSetReal3D(m.filters[f].w, row, col, plane, value);
}

// Gives symbol s count rules at their defaults, numbered in order.
inline Rule* addRules(Model& m, int s, int count) {
    RuleSet& set = m.rules[s];
    set.count = count;
    set.list = new Rule[count];
    for (int r = 0; r < count; ++r) {
        set.list[r].lhs = s;
        set.list[r].i = r;
        set.list[r].kind = count == 1 ? 1 : 2;
    }
    return set.list;
}

struct AnchorAt {
    int ax, ay, ds;
};

inline void makeStructural(Rule& rule, std::initializer_list<int32_t> rhs, std::initializer_list<AnchorAt> anchors,
                           float offset, int windowHeight, int windowWidth) {
    rule.type = 'S';
    rule.kind = 2;
    rule.rhs = ints(rhs);
    rule.rhsCount = static_cast<int32_t>(rhs.size());
    rule.anchor = new Anchor[anchors.size()];
    rule.anchorCount = static_cast<int32_t>(anchors.size());
    int j = 0;
    for (const AnchorAt& a : anchors) {
        rule.anchor[j].values = ints({a.ax, a.ay, a.ds});
        rule.anchor[j].count = 3;
        ++j;
    }
    rule.offset.w = offset;
    rule.detwindow = ints({windowHeight, windowWidth});
}

inline void makeDeformation(Rule& rule, int32_t child, double ax, double bx, double ay, double by, float offset) {
    rule.type = 'D';
    rule.rhs = ints({child});
    rule.rhsCount = 1;
    rule.def.w[0] = ax;
    rule.def.w[1] = bx;
    rule.def.w[2] = ay;
    rule.def.w[3] = by;
    rule.offset.w = offset;
    rule.detwindow = ints({0, 0});
}

// Hands the model the given maps, one per level, as a symbol's run-time maps.
inline void setSymbolMaps(Model& m, int s, std::initializer_list<CvMat*> maps) {
    Symbol& symbol = m.symbols[s];
    symbol.scoreCount = static_cast<int32_t>(maps.size());
    symbol.score = new CvMat*[maps.size()];
    int l = 0;
    for (CvMat* map : maps) {
        symbol.score[l++] = map;
    }
}

// Hands a rule its own per-level maps, as scoring does for structural rules.
inline void setRuleMaps(Rule& rule, std::initializer_list<CvMat*> maps) {
    rule.scoreCount = static_cast<int32_t>(maps.size());
    rule.score = new CvMat*[maps.size()];
    rule.ownsScore = true;
    int l = 0;
    for (CvMat* map : maps) {
        rule.score[l++] = map;
    }
}

// Zero templates of the given size at every level, as the filter responses
// leave them.
inline void setTemplates(Model& m, int levels, int rows, int cols) {
    m.scoreTemplatesCount = levels;
    m.setScoreTemplates(nullptr);
    for (int l = 0; l < levels; ++l) {
        m.scoreTemplates[l] = filled(rows, cols, 0.0);
    }
}

}  // namespace testmodel

#endif
