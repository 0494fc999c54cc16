// What a loaded model holds, in words and in pictures: its settings, its
// filters, and each component (each rule of the start symbol) as a root
// filter with parts placed at anchors and pulled back by deformation costs.
//
//     const drovan::Detector person("person_final.mat");
//     const drovan::ModelDescription model = drovan::describe(person);
//     std::cout << model.components.size() << " components\n";
//     cv::imwrite("person.png", drovan::drawModel(person).image);
//
// Numbers are the file's, in its own conventions: symbols, filters, rules and
// components are numbered from 1, sizes are {height, width} in feature cells,
// an anchor is {x, y, scale step} in cells of its own level (a scale step of
// 1 puts the part at twice the resolution of its parent).
#ifndef DROVAN_MODEL_INFO_HPP
#define DROVAN_MODEL_INFO_HPP

#include "drovan/detector.hpp"

#include <opencv2/core/mat.hpp>
#include <opencv2/core/types.hpp>

#include <array>
#include <optional>
#include <string>
#include <vector>

namespace drovan {

// One linear filter: weights over rows x cols feature cells of planes
// values each, column-major as in the file: (r, c, p) at
// weights[(p * cols + c) * rows + r]. A filter whose file entry has no
// weights has no cells.
struct FilterInfo {
    int number = 0;  // 1-based
    int rows = 0;
    int cols = 0;
    int planes = 0;
    std::vector<double> weights;
    bool flip = false;  // the mirrored twin of another filter
    int symbol = 0;     // the terminal symbol that uses it, as the file states it

    double at(int r, int c, int p) const { return weights[(static_cast<std::size_t>(p) * cols + c) * rows + r]; }
};

// One entry of a component: a right-hand symbol of the component's rule,
// where the rule anchors it, and the filter it stands for when it is a filter
// (a terminal symbol) or a deformable filter (a symbol whose only rule is a
// deformation rule over a terminal).
struct Placement {
    int symbol = 0;                          // 1-based
    std::optional<std::array<int, 3>> anchor;  // {x, y, scale step}; none when the rule has none for it
    int filter = 0;                          // 1-based; 0 when the entry is not a filter
    bool deformable = false;
    // Deformable entries: the cost of placing the filter dx cells to the
    // right of and dy cells below its anchor, deformation[0]*dx*dx -
    // deformation[1]*dx + deformation[2]*dy*dy - deformation[3]*dy, and the
    // offset the deformation rule adds.
    std::array<double, 4> deformation{0, 0, 0, 0};
    float deformationOffset = 0.0f;
};

// One component: one rule of the start symbol, numbered as detections'
// component. Its first placement is the root, the others are its parts.
struct ComponentInfo {
    int number = 0;
    char type = '\0';  // 'S' for a structural rule
    float offset = 0.0f;
    std::optional<std::array<int, 2>> detectionWindow;  // {height, width} in cells
    std::vector<Placement> placements;
};

// One rule of the grammar, in the file's terms.
struct RuleInfo {
    char type = '\0';  // 'S' structural; anything else deformation
    float offset = 0.0f;
    std::vector<int> rhs;  // 1-based symbols
    // Structural rules: one anchor per right-hand symbol, when the file gives it.
    std::vector<std::optional<std::array<int, 3>>> anchors;
    std::optional<std::array<double, 4>> deformation;  // deformation rules
    std::optional<std::array<int, 2>> detectionWindow;
};

// One symbol of the grammar with the rules that rewrite it.
struct SymbolInfo {
    int number = 0;    // 1-based
    char type = '\0';  // 'T' terminal, 'N' non-terminal
    int filter = 0;    // terminals: 1-based filter number; 0 when none
    std::vector<RuleInfo> rules;
};

struct ModelDescription {
    std::string className;
    std::string year;
    std::string note;
    int cellSize = 0;          // pixels per feature cell (sbin)
    int interval = 0;          // pyramid levels per octave, the file's value
    float threshold = 0.0f;
    int startSymbol = 0;       // 1-based; 0 when the file has none
    std::vector<FilterInfo> filters;
    std::vector<SymbolInfo> symbols;
    int ruleCount = 0;         // rules of all symbols
    std::vector<ComponentInfo> components;
    // True when every component is a root filter at scale step 0 followed by
    // filters or deformable filters: a mixture of star models, which the
    // components say in full. Any other grammar is best read as a tree of
    // its symbols (see modelInfoJson).
    bool plainMixture = false;
};

// ensures: what detector's model file holds, as the reader loaded it.
// throws: std::bad_alloc only.
DROVAN_API ModelDescription describe(const Detector& detector);

// ensures: model as one JSON object, the text of spotmodel info --json and
//          of Python's Detector.info(): "class", "year", "note",
//          "cell_size", "interval", "threshold", "filters", "symbols",
//          "rules" (counts), "plain_mixture", "components" (per component:
//          "component", "offset", "detection_window", "root" and "parts",
//          each with "symbol", "filter", "size", "anchor", "scale_step",
//          "deformation", "deformation_offset", null where they do not
//          apply) and "grammar": null for a plain mixture, otherwise the
//          start symbol as a tree of symbols and rules, a symbol met again
//          marked "repeated" instead of shown twice and the tree cut, marked
//          "deeper", 64 symbols down. Text that is not UTF-8 has its bad
//          bytes replaced by U+FFFD.
DROVAN_API std::string modelInfoJson(const ModelDescription& model);

// Where the pieces of one component lie in a model picture, in pixels of
// the picture.
struct ComponentPicture {
    int component = 0;
    cv::Rect band;             // the component's whole band, title included
    int rootCell = 0;          // pixels per root cell in the two root panels
    cv::Rect positiveRoot;     // the root's positive weights
    cv::Rect negativeRoot;     // the root's negative weights
    cv::Rect partsOnRoot;      // the root at twice the resolution with the parts on it
    std::vector<cv::Rect> parts;         // per part, its rectangle on partsOnRoot
    std::vector<cv::Rect> deformations;  // per part, its deformation cost
};

struct ModelPicture {
    cv::Mat image;  // 8-bit BGR
    std::vector<ComponentPicture> components;
};

// requires: component is empty (every component, one band below the other)
//           or a component number from 1 to model.components.size().
// ensures: the model's picture: per component a band with a title (class and
//          component), the root drawn as gradient-orientation glyphs, each
//          cell a square with a stroke along the edge direction of each of
//          the 9 orientations, as bright as the sum of that orientation's
//          positive weights in the contrast-sensitive and -insensitive
//          planes; the same for the negative weights beside it; the root at
//          twice the resolution with each part's positive glyphs and
//          rectangle at its anchor; and each part's deformation cost over
//          displacements of up to half its size, brighter where dearer.
//          Each filter is drawn on its own scale: its strongest orientation
//          weight, of either sign, is white. The same model always gives
//          the same pixels.
// throws: Error when component is out of range, when the model has no
//         component to draw, or when the picture would exceed 25 million
//         pixels.
DROVAN_API ModelPicture drawModel(const ModelDescription& model, std::optional<int> component = std::nullopt);

// ensures: drawModel(describe(detector), component).
// throws: as drawModel.
DROVAN_API ModelPicture drawModel(const Detector& detector, std::optional<int> component = std::nullopt);

}  // namespace drovan

#endif
