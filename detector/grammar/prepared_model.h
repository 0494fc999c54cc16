// A model prepared for detection: built once from its record and never
// changed, so that any number of detections may read it at the same time.
//
// Scoring evaluates the grammar as a list of steps in symbol order (each
// rule of a symbol, then the symbol's maximum over its rules). Every map a
// step produces is a value; values live in stores, and a deformation rule
// whose child has no other deformation parent transforms the child's store
// in place, as the child's value changes for every later reader. Steps that
// share no store with each other run side by side in one wave; a store
// written by a step is read or written by no other step of its wave, so a
// wave-by-wave run gives exactly the results of the run in symbol order.
#ifndef DROVAN_GRAMMAR_PREPARED_MODEL_H
#define DROVAN_GRAMMAR_PREPARED_MODEL_H

#include "grammar/distance_transform.h"
#include "grammar/filter_weights.h"
#include "model/model_record.h"
#include "numeric/aligned_array.h"
#include "numeric/problems.h"

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace drovan {

// Value of score-map positions without meaning.
constexpr double kFloorScore = -2147483648.0;

// Anchors beyond this many octaves would overflow the sampling step; no
// pyramid has that many levels.
constexpr int kMaxAnchorOctaves = 30;

// Which levels of a detection need a value: level l when l + I*d lies in
// [I, numlevels) for some d in octaves (I the levels per octave), that is
// when some start-symbol position at a level with candidates depends on it
// d octaves finer. Levels without candidates need nothing.
struct LevelNeed {
    // Each octave halves the image, so the pyramid of an image whose sides
    // fit in an int has fewer levels than this many octaves: a need that
    // many octaves down holds at no level. The bound also ends the
    // propagation of needs round a cycle of rules that descend octaves.
    static constexpr int kMostOctaves = 40;

    std::vector<int> octaves;  // increasing, without repeats, at most kMostOctaves

    bool any() const { return !octaves.empty(); }
    bool at(int level, int levelsPerOctave, int numlevels) const;
    // ensures: octaves also holds every entry of other shifted by shift, up
    //          to kMostOctaves. Returns true when that added anything.
    bool include(const LevelNeed& other, int shift);
};

// One right-hand entry of a structural rule.
struct StructuralTerm {
    enum Kind {
        kFloor,   // no valid symbol or anchor: the floor score everywhere
        kNone,    // the child has no maps: nothing is added
        kSample,  // the child's value sampled at the anchor
    };
    Kind kind = kFloor;
    int value = -1;  // kSample: the child's value when the rule is applied
    int ax = 0;
    int ay = 0;
    int ds = 0;
};

struct Step {
    enum Kind { kStructural, kDeformation, kSymbolMax };
    Kind kind = kStructural;
    int symbol = -1;
    int rule = -1;    // index in the symbol's rules; -1 for kSymbolMax
    int output = -1;  // the value produced; -1 when the step has no maps
    // kStructural
    float offset = 0.0f;
    std::vector<StructuralTerm> terms;
    // kDeformation: source is the child's value, transformed into output
    // (in the same store when inPlace); choice indexes the choice maps.
    int source = -1;
    bool inPlace = false;
    DeformationCost cost{0, 0, 0, 0};
    int choice = -1;
    // kSymbolMax: the rule values, the first one copied (or, when output is
    // that very value, shared), then the element-wise maximum with the rest.
    std::vector<int> inputs;
};

// A terminal symbol: its map at every level is its filter's response padded
// with the floor score to the level's map size, or the floor score alone
// where the filter does not fit.
struct Terminal {
    int symbol = -1;
    int value = -1;
    int filter = -1;  // index into PreparedModel::filters; -1: no filter with weights
};

// What backtracking needs of a rule.
struct RuleShape {
    char type = '\0';
    std::vector<int32_t> rhs;
    // Per right-hand entry: {x offset, y offset, scale step} when the rule
    // holds a usable anchor for it.
    std::vector<std::optional<std::array<int32_t, 3>>> anchors;
    std::array<int32_t, 2> detwindow{0, 0};  // {height, width}; 0 x 0 when absent
    int value = -1;   // the rule's map; -1 when it has none
    int choice = -1;  // deformation rules with maps: their choice maps
};

struct SymbolShape {
    char type = '\0';
    int filter = -1;  // terminals: 0-based filter number when it lies in 0 .. numfilters-1 and the table
    std::array<int32_t, 2> filterSize{0, 0};
    bool hasFilterSize = false;
    int value = -1;   // the symbol's final map; -1 when it has none
    bool evaluated = false;  // non-terminals: reached from start, so its rules were applied
    std::vector<RuleShape> rules;
};

struct PreparedModel {
    std::string className;
    float thresh = -1.0f;
    int sbin = -1;
    int levelsPerOctave = 0;  // the file's interval
    bool hasPadding = false;  // maxsize present
    int padx = 0;
    int pady = 0;
    int start = -1;
    bool startValid = false;
    int numsymbols = -1;
    int numfilters = -1;

    std::vector<FilterWeights> filters;  // per filter of the model; no cells when the file has no weights
    std::vector<Terminal> terminals;     // in symbol order
    std::vector<Step> steps;             // in evaluation order
    std::vector<std::vector<int>> waves; // step indices; waves run one after the other
    std::vector<int> valueStore;         // store of every value
    int storeCount = 0;
    int choiceCount = 0;
    std::vector<LevelNeed> storeNeed;    // per store: where scoring or backtracking reads it
    std::vector<LevelNeed> choiceNeed;   // per choice map
    // Per store, the last wave (counted from 1) whose steps read it; 0 when
    // no step does. A detection that only needs each candidate's window
    // releases a store after that wave, unless keptForWindows says the
    // window's own backtracking reads it (the start symbol's maps and those
    // of its rules).
    std::vector<int> lastReadingWave;
    std::vector<bool> keptForWindows;
    int startValue = -1;                 // the start symbol's final map; -1 when none
    std::vector<SymbolShape> symbols;    // per symbol of the table
    // Backtracking may stop at the start symbol unless the derivation can
    // come back to it.
    bool startReachableFromItself = false;

    // ensures: whether a detection that needs only the candidates' windows
    //          may do without the choice maps and release stores early.
    bool windowsAlone() const { return !startReachableFromItself; }
};

// ensures: the prepared form of model. Problems a detection would report
//          (a cycle in the grammar) go to problems, once per preparation.
//          Invalid indices, missing tables and unusable filters are kept as
//          detection treats them: floor-score maps, terms or symbols without
//          maps, entries not followed.
std::shared_ptr<const PreparedModel> prepareModel(const ModelRecord& model, const ProblemReport& problems);

}  // namespace drovan

#endif
