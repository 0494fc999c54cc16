#include "facade/legacy/record_conversion.h"

namespace drovan {

namespace {

template <typename T>
FileArray<T> arrayOf(const T* values, int32_t count) {
    if (!values || count < 0) {
        return std::nullopt;
    }
    return std::vector<T>(values, values + count);
}

std::optional<Array3> weightsOf(const CvMatND* w) {
    if (!w || w->dims != 3) {
        return std::nullopt;
    }
    Array3 a;
    a.dims = {w->dim[0].size, w->dim[1].size, w->dim[2].size};
    a.values.resize(static_cast<size_t>(a.dims[0]) * a.dims[1] * a.dims[2]);
    for (int p = 0; p < a.dims[2]; ++p) {
        for (int c = 0; c < a.dims[1]; ++c) {
            for (int r = 0; r < a.dims[0]; ++r) {
                a.at(r, c, p) = cvGetReal3D(w, r, c, p);
            }
        }
    }
    return a;
}

RuleRecord ruleOf(const Rule& rule) {
    RuleRecord r;
    r.kind = rule.kind;
    r.type = rule.type;
    r.lhs = rule.lhs;
    r.rhs = arrayOf(rule.rhs, rule.rhsCount);
    if (rule.detwindow) {
        r.detwindow = std::vector<int32_t>(rule.detwindow, rule.detwindow + 2);
    }
    r.i = rule.i;
    r.offsetW = rule.offset.w;
    r.offsetBlocklabel = rule.offset.blocklabel;
    if (rule.anchor && rule.anchorCount >= 0) {
        std::vector<AnchorRecord> anchors;
        for (int32_t k = 0; k < rule.anchorCount; ++k) {
            anchors.push_back(AnchorRecord{arrayOf(rule.anchor[k].values, rule.anchor[k].count)});
        }
        r.anchor = anchors;
    }
    for (int k = 0; k < 4; ++k) {
        r.defW[k] = rule.def.w[k];
    }
    r.defBlocklabel = rule.def.blocklabel;
    r.defFlip = rule.def.flip;
    r.defSymmetric = rule.def.symmetric;
    return r;
}

}  // namespace

ModelRecord fromLegacyModel(const Model& model) {
    ModelRecord record;
    record.className = model.className;
    record.year = model.year;
    record.note = model.note;
    if (model.filters && model.filtersCount >= 0) {
        std::vector<FilterRecord> filters;
        for (int32_t f = 0; f < model.filtersCount; ++f) {
            const Filter& filter = model.filters[f];
            FilterRecord r;
            r.w = weightsOf(filter.w);
            r.blocklabel = filter.blocklabel;
            r.symmetric = filter.symmetric;
            r.size = arrayOf(filter.size, filter.sizeCount);
            r.flip = filter.flip;
            r.symbol = filter.symbol;
            filters.push_back(std::move(r));
        }
        record.filters = std::move(filters);
    }
    if (model.rules && model.rulesCount >= 0) {
        std::vector<std::vector<RuleRecord>> rules;
        for (int32_t s = 0; s < model.rulesCount; ++s) {
            std::vector<RuleRecord> set;
            for (int32_t r = 0; model.rules[s].list && r < model.rules[s].count; ++r) {
                set.push_back(ruleOf(model.rules[s].list[r]));
            }
            rules.push_back(std::move(set));
        }
        record.rules = std::move(rules);
    }
    if (model.symbols && model.symbolsCount >= 0) {
        std::vector<SymbolRecord> symbols;
        for (int32_t s = 0; s < model.symbolsCount; ++s) {
            symbols.push_back(SymbolRecord{model.symbols[s].type, model.symbols[s].i, model.symbols[s].filter});
        }
        record.symbols = std::move(symbols);
    }
    record.numfilters = model.numfilters;
    record.numblocks = model.numblocks;
    record.numsymbols = model.numsymbols;
    record.start = model.start;
    if (model.maxsize) {
        record.maxsize = std::vector<int32_t>(model.maxsize, model.maxsize + 2);
    }
    if (model.minsize) {
        record.minsize = std::vector<int32_t>(model.minsize, model.minsize + 2);
    }
    record.interval = model.interval;
    record.sbin = model.sbin;
    record.thresh = model.thresh;
    return record;
}

}  // namespace drovan
