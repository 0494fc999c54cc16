// A model description as JSON, the one form that spotmodel and Python share.
#include "drovan/model_info.hpp"

#include <nlohmann/json.hpp>

#include <charconv>
#include <cstdlib>
#include <set>

namespace drovan {

namespace {

using Json = nlohmann::ordered_json;

// A single-precision value as its shortest decimal form (-0.528783, not the
// double -0.52878302335739136 that widening it gives), so that it reads as
// the file's number.
Json floatNumber(float value) {
    // to_chars writes no terminator, so one byte is held back for the '\0' that strtod needs.
    // Infinities and NaN survive the round trip, and the final dump writes them as null.
    char text[32];
    const std::to_chars_result written = std::to_chars(text, text + sizeof text - 1, value);
    *written.ptr = '\0';
    return Json(std::strtod(text, nullptr));
}

// A zero character means no type was set and becomes null, not a string holding a NUL.
Json text(char c) { return c == '\0' ? Json(nullptr) : Json(std::string(1, c)); }

// Absent values are written as null, so the key is still there for readers.
template <typename T, std::size_t N>
Json optionalArray(const std::optional<std::array<T, N>>& values) {
    return values ? Json(*values) : Json(nullptr);
}

const FilterInfo* filterNumbered(const ModelDescription& model, int number) {
    if (number < 1 || static_cast<std::size_t>(number) > model.filters.size()) {
        return nullptr;
    }
    return &model.filters[static_cast<std::size_t>(number) - 1];
}

// Gives null for number 0, for a number out of range and for a filter without weights, so a reader
// never takes 0 x 0 for a real size.
Json filterSize(const ModelDescription& model, int number) {
    const FilterInfo* filter = filterNumbered(model, number);
    if (!filter || filter->weights.empty()) {
        return nullptr;
    }
    return Json::array({filter->rows, filter->cols});
}

// Writes the same keys for every placement, with null where something is missing. The anchor's
// three values are split: the first two go to "anchor", the third to "scale_step". A null offset
// marks a rigid placement, which a 0 could not, since a deformable one may have offset 0.
Json placementJson(const ModelDescription& model, const Placement& placement) {
    Json json;
    json["symbol"] = placement.symbol;
    json["filter"] = placement.filter != 0 ? Json(placement.filter) : Json(nullptr);
    json["size"] = filterSize(model, placement.filter);
    if (placement.anchor) {
        json["anchor"] = Json::array({(*placement.anchor)[0], (*placement.anchor)[1]});
        json["scale_step"] = (*placement.anchor)[2];
    } else {
        json["anchor"] = nullptr;
        json["scale_step"] = nullptr;
    }
    json["deformation"] = placement.deformable ? Json(placement.deformation) : Json(nullptr);
    json["deformation_offset"] = placement.deformable ? floatNumber(placement.deformationOffset) : Json(nullptr);
    return json;
}

Json componentJson(const ModelDescription& model, const ComponentInfo& component) {
    Json json;
    json["component"] = component.number;
    json["type"] = text(component.type);
    json["offset"] = floatNumber(component.offset);
    json["detection_window"] = optionalArray(component.detectionWindow);
    json["root"] = component.placements.empty() ? Json(nullptr) : placementJson(model, component.placements[0]);
    Json parts = Json::array();
    // Starts at 1 because placement 0 is the root. A component with only a root gets an empty
    // array here, not null.
    for (std::size_t j = 1; j < component.placements.size(); ++j) {
        parts.push_back(placementJson(model, component.placements[j]));
    }
    json["parts"] = std::move(parts);
    return json;
}

// The grammar below a symbol. Every symbol is shown in full once, where the
// walk from the start symbol first meets it; a grammar may share a symbol
// between rules, and a cycle would never end. Below kDeepest levels a chain
// of symbols is cut ("deeper"), so that no file can exhaust the stack.
class GrammarTree {
public:
    static constexpr int kDeepest = 64;

    // Keeps a reference, so the description has to outlive the tree.
    explicit GrammarTree(const ModelDescription& model) : model_(model) {}

    // Calls rule for each rule of the symbol, and rule calls back here for each child. An object
    // ends with "rules" when shown in full, otherwise with "missing", "deeper" or "repeated" to
    // say why the walk stopped.
    Json symbol(int number, int depth = 0) {
        Json json;
        json["symbol"] = number;
        if (number < 1 || static_cast<std::size_t>(number) > model_.symbols.size()) {
            json["missing"] = true;
            return json;
        }
        const SymbolInfo& symbol = model_.symbols[static_cast<std::size_t>(number) - 1];
        json["type"] = text(symbol.type);
        if (symbol.type == 'T') {
            json["filter"] = symbol.filter != 0 ? Json(symbol.filter) : Json(nullptr);
            json["size"] = filterSize(model_, symbol.filter);
        }
        // Tested before the symbol is marked as shown: one that is cut here can still appear in
        // full if the walk meets it again at a lower depth.
        if (depth >= kDeepest) {
            json["deeper"] = true;
            return json;
        }
        // Marked before its rules are walked, which is what stops a cycle: if symbol 3 leads back
        // to 3, the inner one is only "repeated". Its type, filter and size are already written by
        // then.
        if (!shown_.insert(number).second) {
            json["repeated"] = true;
            return json;
        }
        Json rules = Json::array();
        for (std::size_t k = 0; k < symbol.rules.size(); ++k) {
            rules.push_back(rule(symbol.rules[k], static_cast<int>(k) + 1, depth));
        }
        json["rules"] = std::move(rules);
        return json;
    }

private:
    Json rule(const RuleInfo& rule, int number, int depth) {
        Json json;
        json["rule"] = number;
        json["type"] = text(rule.type);
        json["offset"] = floatNumber(rule.offset);
        json["detection_window"] = optionalArray(rule.detectionWindow);
        json["deformation"] = optionalArray(rule.deformation);
        Json children = Json::array();
        for (std::size_t j = 0; j < rule.rhs.size(); ++j) {
            Json child = symbol(rule.rhs[j], depth + 1);
            // Without an anchor table the key is left out altogether; with one, an unusable entry
            // shows as null.
            if (j < rule.anchors.size()) {
                child["anchor"] = optionalArray(rule.anchors[j]);
            }
            children.push_back(std::move(child));
        }
        json["children"] = std::move(children);
        return json;
    }

    const ModelDescription& model_;
    // Shared by the whole walk, so a second walk on the same object would report symbols from the
    // first as repeated.
    std::set<int> shown_;
};

}  // namespace

// Builds the document in a fixed key order, which ordered_json keeps. The grammar tree is added
// only when there is a start symbol and the components alone do not describe the model, that is,
// when it is not a plain mixture.
std::string modelInfoJson(const ModelDescription& model) {
    Json json;
    json["class"] = model.className;
    json["year"] = model.year;
    json["note"] = model.note;
    json["cell_size"] = model.cellSize;
    json["interval"] = model.interval;
    json["threshold"] = floatNumber(model.threshold);
    json["filters"] = model.filters.size();
    json["symbols"] = model.symbols.size();
    json["rules"] = model.ruleCount;
    json["start_symbol"] = model.startSymbol != 0 ? Json(model.startSymbol) : Json(nullptr);
    json["plain_mixture"] = model.plainMixture;
    Json components = Json::array();
    for (const ComponentInfo& component : model.components) {
        components.push_back(componentJson(model, component));
    }
    json["components"] = std::move(components);
    json["grammar"] = model.plainMixture || model.startSymbol == 0 ? Json(nullptr)
                                                                   : GrammarTree(model).symbol(model.startSymbol);
    // Indent -1 puts everything on one line. The replace handler matters for class, year and note,
    // which come from the file: bytes that are not valid UTF-8 become replacement characters,
    // where the default handler would throw.
    return json.dump(-1, ' ', false, Json::error_handler_t::replace);
}

}  // namespace drovan
