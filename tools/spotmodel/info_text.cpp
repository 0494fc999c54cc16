/*
 * Lays out a model's JSON description as text for reading: the settings, one block per component
 * and, when there is one, the grammar as an indented tree. The tree comes from two functions that
 * call each other, a symbol printing its rules and a rule its child symbols. Model texts go
 * through one helper that makes them printable. Most absent values are expected as null under
 * their key, because looking up a missing key in a const Json is not allowed; keys that may be
 * missing are tested with contains first.
 */
#include "info_text.h"

#include <drovan/detector.hpp>
#include <nlohmann/json.hpp>

#include <sstream>

namespace spotmodel {

namespace {

using Json = nlohmann::ordered_json;

// A null or any other value that is not a text shows as "?".
std::string textOf(const Json& value) {
    return value.is_string() ? drovan::printable(value.get<std::string>()) : std::string("?");
}

// An array [6, 11] gives "6 x 11 cells"; anything else, such as null, gives "no weights".
std::string sizeText(const Json& size) {
    std::ostringstream out;
    if (size.is_array()) {
        out << size[0] << " x " << size[1] << " cells";
    } else {
        out << "no weights";
    }
    return out.str();
}

void numbers(std::ostream& out, const Json& values) {
    for (std::size_t k = 0; k < values.size(); ++k) {
        // Going through double gives the stream's six significant digits, so 0.0123456789 prints
        // as 0.0123457; the JSON value itself would print in full.
        out << (k ? " " : "") << values[k].get<double>();
    }
}

// One line for a root or a part. The filter, anchor and deformation are each tested by type, so a
// null leaves its piece out or, for the filter, says there is none.
void placementLine(std::ostream& out, const std::string& name, const Json& p) {
    out << "  " << name << ": symbol " << p["symbol"];
    if (p["filter"].is_number()) {
        out << ", filter " << p["filter"] << ", " << sizeText(p["size"]);
    } else {
        out << ", not a filter";
    }
    if (p["anchor"].is_array()) {
        out << ", anchor (" << p["anchor"][0] << ", " << p["anchor"][1] << "), scale step " << p["scale_step"];
    }
    if (p["deformation"].is_array()) {
        out << ", deformation ";
        numbers(out, p["deformation"]);
        out << ", offset " << p["deformation_offset"].get<double>();
    }
    out << "\n";
}

void componentBlock(std::ostream& out, const Json& c) {
    out << "\nComponent " << c["component"] << ": rule type " << textOf(c["type"]) << ", offset "
        << c["offset"].get<double>();
    if (c["detection_window"].is_array()) {
        out << ", detection window " << sizeText(c["detection_window"]);
    }
    out << "\n";
    // A component without a root still lists its parts.
    if (!c["root"].is_null()) {
        placementLine(out, "root", c["root"]);
    }
    int part = 0;
    for (const Json& p : c["parts"]) {
        // Parts are numbered from 1 in the order of the list.
        placementLine(out, "part " + std::to_string(++part), p);
    }
}

// Declared ahead because ruleTree and symbolTree call each other.
void symbolTree(std::ostream& out, const Json& node, const std::string& indent);

void ruleTree(std::ostream& out, const Json& rule, const std::string& indent) {
    out << indent << "rule " << rule["rule"] << ": type " << textOf(rule["type"]) << ", offset "
        << rule["offset"].get<double>();
    if (rule["detection_window"].is_array()) {
        out << ", detection window " << sizeText(rule["detection_window"]);
    }
    if (rule["deformation"].is_array()) {
        out << ", deformation ";
        numbers(out, rule["deformation"]);
    }
    out << "\n";
    for (const Json& child : rule["children"]) {
        // Each step down adds two spaces, so a symbol's grandchildren in the tree, the symbols
        // under its rules, stand four further in.
        symbolTree(out, child, indent + "  ");
    }
}

void symbolTree(std::ostream& out, const Json& node, const std::string& indent) {
    out << indent;
    // Three cases: no "anchor" key prints nothing, an array prints the placement, and any other
    // value prints "without anchor".
    if (node.contains("anchor")) {
        const Json& a = node["anchor"];
        if (a.is_array()) {
            out << "at (" << a[0] << ", " << a[1] << "), scale step " << a[2] << ": ";
        } else {
            out << "without anchor: ";
        }
    }
    out << "symbol " << node["symbol"];
    // Returns before "type" and "rules" are looked up, so a missing symbol's node needs neither.
    if (node.contains("missing")) {
        out << ", which the model does not have\n";
        return;
    }
    out << " (" << textOf(node["type"]) << ")";
    if (node.contains("filter")) {
        out << (node["filter"].is_number() ? ", filter " + node["filter"].dump() + ", " + sizeText(node["size"])
                                           : std::string(", no filter"));
    }
    // A symbol marked as repeated gets its heading but not its rules again, which keeps a shared
    // symbol from being written out in full at each use.
    if (node.contains("repeated")) {
        out << ", shown above\n";
        return;
    }
    // The description stops at this depth, so the line says that more follows and "rules" is not
    // read.
    if (node.contains("deeper")) {
        out << ", and deeper\n";
        return;
    }
    out << "\n";
    for (const Json& rule : node["rules"]) {
        ruleTree(out, rule, indent + "  ");
    }
}

}  // namespace

// json must hold the whole description. Text that is not JSON makes parse throw, and the exception
// goes on to the caller.
std::string infoText(const std::string& json) {
    const Json model = Json::parse(json);
    std::ostringstream out;
    out << "Class:       " << textOf(model["class"]) << "\n"
        << "Year:        " << textOf(model["year"]) << "\n"
        << "Note:        " << textOf(model["note"]) << "\n"
        << "Cell size:   " << model["cell_size"] << " pixels\n"
        << "Interval:    " << model["interval"] << " levels per octave\n"
        << "Threshold:   " << model["threshold"].get<double>() << "\n"
        << "Filters:     " << model["filters"] << "\n"
        << "Symbols:     " << model["symbols"] << "\n"
        << "Rules:       " << model["rules"] << "\n"
        << "Components:  " << model["components"].size()
        << (model["plain_mixture"].get<bool>() ? ", a mixture of star models" : ", a grammar (tree below)") << "\n";
    for (const Json& component : model["components"]) {
        componentBlock(out, component);
    }
    // A null grammar leaves the whole section out. Otherwise the tree starts at the start symbol,
    // indented by two spaces.
    if (!model["grammar"].is_null()) {
        out << "\nGrammar, from the start symbol:\n";
        symbolTree(out, model["grammar"], "  ");
    }
    return out.str();
}

}  // namespace spotmodel
