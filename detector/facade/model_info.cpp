// A loaded model described in the file's own terms.
#include "drovan/model_info.hpp"

#include "facade/detector_internals.h"

#include <cstddef>

namespace drovan {

namespace {

// File indices are 1-based; the record keeps rule indices 0-based.
int numbered(int32_t zeroBased) { return zeroBased + 1; }

// Values after the second are ignored, while a shorter array counts as no pair at all instead of
// being padded.
std::optional<std::array<int, 2>> pairOf(const FileArray<int32_t>& values) {
    if (!values || values->size() < 2) {
        return std::nullopt;
    }
    return std::array<int, 2>{(*values)[0], (*values)[1]};
}

// entry is the position in the rule's right-hand side. A table that is too short, or an anchor
// with fewer than three values, gives nullopt for that position only.
std::optional<std::array<int, 3>> anchorOf(const RuleRecord& rule, std::size_t entry) {
    if (!rule.anchor || entry >= rule.anchor->size()) {
        return std::nullopt;
    }
    const FileArray<int32_t>& values = (*rule.anchor)[entry].values;
    if (!values || values->size() < 3) {
        return std::nullopt;
    }
    return std::array<int, 3>{(*values)[0], (*values)[1], (*values)[2]};
}

// number is the 1-based number the caller derived from the position. Without weights the sizes
// keep FilterInfo's initial values and weights stays empty, which the JSON writer takes as size
// unknown.
FilterInfo filterInfo(const FilterRecord& filter, int number) {
    FilterInfo info;
    info.number = number;
    if (filter.w) {
        info.rows = filter.w->dims[0];
        info.cols = filter.w->dims[1];
        info.planes = filter.w->dims[2];
        info.weights = filter.w->values;
    }
    info.flip = filter.flip;
    info.symbol = filter.symbol;
    return info;
}

// Turns one rule into file terms. With rhs {4, 6} and a single usable anchor, the result has rhs
// {5, 7} and anchors {that anchor, nullopt}: one slot is added per entry so that both lists share
// an index. A rule without an anchor table leaves anchors empty.
RuleInfo ruleInfo(const RuleRecord& rule) {
    RuleInfo info;
    info.type = rule.type;
    info.offset = rule.offsetW;
    if (rule.rhs) {
        for (std::size_t j = 0; j < rule.rhs->size(); ++j) {
            info.rhs.push_back(numbered((*rule.rhs)[j]));
            if (rule.anchor) {
                info.anchors.push_back(anchorOf(rule, j));
            }
        }
    }
    // The reader keeps the coefficients of a symbol's single rule only.
    if (rule.kind == 1 && rule.type != 'S') {
        info.deformation = rule.defW;
    }
    // Only the rules of the start symbol need a window; the others hold 0 x 0.
    const std::optional<std::array<int, 2>> window = pairOf(rule.detwindow);
    // A zero in either dimension drops the window, so 0 x 5 is treated like 0 x 0.
    if (window && (*window)[0] != 0 && (*window)[1] != 0) {
        info.detectionWindow = window;
    }
    return info;
}

// The result points into model.symbols and is valid only while that vector does not grow. describe
// therefore adds all symbols before any lookup.
const SymbolInfo* symbolNumbered(const ModelDescription& model, int number) {
    if (number < 1 || static_cast<std::size_t>(number) > model.symbols.size()) {
        return nullptr;
    }
    return &model.symbols[static_cast<std::size_t>(number) - 1];
}

// ensures: the filter number of a terminal symbol whose filter exists, or 0.
int terminalFilter(const ModelDescription& model, const SymbolInfo* symbol) {
    if (!symbol || symbol->type != 'T' || symbol->filter < 1 ||
        static_cast<std::size_t>(symbol->filter) > model.filters.size()) {
        // Filter numbers start at 1, which leaves 0 free to mean none.
        return 0;
    }
    return symbol->filter;
}

bool isDeformationOverOne(const RuleInfo& rule) {
    return rule.type != 'S' && rule.deformation && rule.rhs.size() == 1;
}

// Finds the filter behind one right-hand entry, either directly or through a single deformation
// step. Say the entry is symbol 9, not a terminal, whose only rule is a deformation over symbol 4,
// and symbol 4 is a terminal with filter 3: the placement gets filter 3 and that rule's
// deformation and offset. Deeper or branching symbols leave filter at 0.
Placement placementOf(const ModelDescription& model, const RuleInfo& rule, std::size_t entry) {
    Placement placement;
    placement.symbol = rule.rhs[entry];
    if (entry < rule.anchors.size()) {
        placement.anchor = rule.anchors[entry];
    }
    const SymbolInfo* symbol = symbolNumbered(model, placement.symbol);
    placement.filter = terminalFilter(model, symbol);
    if (placement.filter == 0 && symbol && symbol->type != 'T' && symbol->rules.size() == 1 &&
        isDeformationOverOne(symbol->rules[0])) {
        const RuleInfo& deformation = symbol->rules[0];
        placement.filter = terminalFilter(model, symbolNumbered(model, deformation.rhs[0]));
        // Set only once the filter is found, so a deformable placement has a filter number other
        // than 0.
        if (placement.filter != 0) {
            placement.deformable = true;
            placement.deformation = *deformation.deformation;
            placement.deformationOffset = deformation.offset;
        }
    }
    return placement;
}

bool isStar(const ComponentInfo& component) {
    if (component.type != 'S' || component.placements.empty()) {
        return false;
    }
    for (const Placement& placement : component.placements) {
        if (placement.filter == 0 || !placement.anchor) {
            return false;
        }
    }
    // The loop has already returned for a missing anchor, so reading the first one is allowed. Its
    // third value, the scale step, has to be 0.
    return (*component.placements[0].anchor)[2] == 0;
}

// Makes one component from each rule of the start symbol, with placements in right-hand order; the
// first is later written as the root. Without a valid start symbol there are no components.
void describeComponents(ModelDescription* model) {
    const SymbolInfo* start = symbolNumbered(*model, model->startSymbol);
    if (!start) {
        return;
    }
    for (std::size_t k = 0; k < start->rules.size(); ++k) {
        const RuleInfo& rule = start->rules[k];
        ComponentInfo component;
        component.number = static_cast<int>(k) + 1;
        component.type = rule.type;
        component.offset = rule.offset;
        component.detectionWindow = rule.detectionWindow;
        for (std::size_t j = 0; j < rule.rhs.size(); ++j) {
            component.placements.push_back(placementOf(*model, rule, j));
        }
        model->components.push_back(std::move(component));
    }
    // Starting from non-empty keeps a model without components from counting as a plain mixture;
    // after that, one component that is not a star is enough to clear the flag.
    model->plainMixture = !model->components.empty();
    for (const ComponentInfo& component : model->components) {
        model->plainMixture = model->plainMixture && isStar(component);
    }
}

}  // namespace

ModelDescription describe(const Detector& detector) {
    const ModelRecord& record = DetectorInternals::record(detector);
    ModelDescription model;
    model.className = record.className;
    model.year = record.year;
    model.note = record.note;
    model.cellSize = record.sbin;
    // Undoes the shift of the stored value, which is one less than the file's; a default of -1
    // shows as 0.
    model.interval = record.interval + 1;
    model.threshold = record.thresh;
    if (record.filters) {
        for (std::size_t f = 0; f < record.filters->size(); ++f) {
            model.filters.push_back(filterInfo((*record.filters)[f], static_cast<int>(f) + 1));
        }
    }
    if (record.symbols) {
        for (std::size_t s = 0; s < record.symbols->size(); ++s) {
            const SymbolRecord& symbol = (*record.symbols)[s];
            SymbolInfo info;
            info.number = static_cast<int>(s) + 1;
            info.type = symbol.type;
            info.filter = symbol.type == 'T' && symbol.filter > 0 ? symbol.filter : 0;
            // The rule table is matched to symbols by position and may be shorter; symbols past
            // its end get no rules.
            if (record.rules && s < record.rules->size()) {
                for (const RuleRecord& rule : (*record.rules)[s]) {
                    info.rules.push_back(ruleInfo(rule));
                }
            }
            model.symbols.push_back(std::move(info));
        }
    }
    // Counted from the record, not from the symbols above, so rule sets beyond the last symbol are
    // included.
    if (record.rules) {
        for (const std::vector<RuleRecord>& rules : *record.rules) {
            model.ruleCount += static_cast<int>(rules.size());
        }
    }
    model.startSymbol = record.start >= 0 ? numbered(record.start) : 0;
    // Has to come after the filters, symbols and start symbol are filled, because placements are
    // resolved by looking numbers up in them.
    describeComponents(&model);
    return model;
}

}  // namespace drovan
