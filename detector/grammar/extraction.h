// Backtracking of scored start-symbol placements into boxes.
#ifndef DROVAN_GRAMMAR_EXTRACTION_H
#define DROVAN_GRAMMAR_EXTRACTION_H

#include "grammar/prepared_model.h"
#include "numeric/parallel.h"
#include "numeric/pixel_box.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

namespace drovan {

// A score map or choice map as backtracking reads it, whoever holds it:
// element (y, x) at data[y*rowStep + x*colStep].
template <typename T>
struct MapView {
    const T* data = nullptr;
    int rows = 0;
    int cols = 0;
    std::ptrdiff_t rowStep = 0;
    std::ptrdiff_t colStep = 0;

    bool covers(long long y, long long x) const { return data && y >= 0 && y < rows && x >= 0 && x < cols; }
    T at(int y, int x) const { return data[y * rowStep + x * colStep]; }
};

// The choice of a deformation rule at one level: the chosen source column
// and row of every cell, held either as two maps or as one map of
// column-major indices into an R-row map.
struct ChoiceView {
    MapView<int32_t> columns;  // or the combined index when combinedRows > 0
    MapView<int32_t> rows;
    int combinedRows = 0;

    bool covers(long long y, long long x) const {
        return columns.covers(y, x) && (combinedRows > 0 || rows.covers(y, x));
    }
    int column(int y, int x) const {
        return combinedRows > 0 ? columns.at(y, x) / combinedRows : columns.at(y, x);
    }
    int row(int y, int x) const { return combinedRows > 0 ? columns.at(y, x) % combinedRows : rows.at(y, x); }
};

// Every map backtracking reads, per level: a level without an entry, or
// with a view without data, has no map.
struct DerivationMaps {
    std::vector<std::vector<MapView<double>>> symbol;               // [symbol][level]
    std::vector<std::vector<std::vector<MapView<double>>>> rule;    // [symbol][rule][level]
    std::vector<std::vector<std::vector<ChoiceView>>> choice;       // [symbol][rule][level]
};

// What backtracking reads of the grammar and of the scored pyramid.
struct DerivationInput {
    const PreparedModel* model = nullptr;  // the grammar's shapes and settings
    const DerivationMaps* maps = nullptr;
    int padx = 0;
    int pady = 0;
    const float* scales = nullptr;  // one per level of the scored pyramid
    int numlevels = 0;
};

// Start-symbol placements that extraction backtracks, best score first;
// columns, rows and levels zero-based.
struct Candidates {
    std::vector<int32_t> x;      // column of the level's map
    std::vector<int32_t> y;      // row of the level's map
    std::vector<int32_t> level;  // pyramid level
    std::vector<double> score;
    int count() const { return static_cast<int>(score.size()); }
};

// A position in a symbol's virtual coordinates: the map position plus the
// border cells that the levels between the symbol and the start symbol
// lack, (2^ds - 1) * pad each way.
struct VirtualCell {
    int32_t x = 0;
    int32_t y = 0;
};

// A pyramid level (zero-based) and the resolution doublings from the start
// symbol down to a symbol.
struct LevelAndDoublings {
    int32_t level = 0;
    int32_t ds = 0;
};

// What one candidate's derivation records of one symbol. A field left
// empty was not written; a symbol reached more than once keeps what the
// visits wrote, the later visit over the earlier.
struct SymbolDerivation {
    bool reached = false;
    double score = 0;  // the score of the symbol at its last visit
    // The rule that produced the score, zero-based; -1 for a terminal and
    // when no rule's map covers the position. Empty when the symbol was
    // reached but not expanded (a derivation deeper than the grammar has
    // symbols).
    std::optional<int32_t> rule;
    // A terminal's or the start symbol's placement; for a deformation rule,
    // the displaced position of its child.
    std::optional<VirtualCell> position;
    std::optional<LevelAndDoublings> placement;  // terminals and the start symbol
    std::optional<VirtualCell> anchor;           // deformation rules: the placement before displacement
};

bool operator==(const SymbolDerivation& a, const SymbolDerivation& b);
inline bool operator!=(const SymbolDerivation& a, const SymbolDerivation& b) { return !(a == b); }

// One backtracked candidate. A candidate whose score no rule of the start
// symbol gives has no window: component -1, score 0 and the box of the
// pixel before the image's corner, {-1, -1, -1, -1}.
struct DerivationRow {
    PixelBox box;             // the detection window, zero-based
    double score = 0;         // the start symbol's score
    int32_t component = -1;   // the start symbol's rule, zero-based
    int32_t level = 0;        // the candidate's placement, zero-based
    int32_t x = 0;
    int32_t y = 0;

    bool derived() const { return component >= 0; }
};

bool operator==(const DerivationRow& a, const DerivationRow& b);
inline bool operator!=(const DerivationRow& a, const DerivationRow& b) { return !(a == b); }

// The rows of extraction, one per candidate in the candidates' order, and,
// when asked for, the boxes of the filters and the records of the symbols
// that each derivation used.
struct Derivations {
    std::vector<DerivationRow> rows;
    int filters = 0;  // filter boxes per row: the model's filters
    int symbols = 0;  // symbol records per row: the grammar's symbols
    std::vector<std::optional<PixelBox>> filterBoxes;  // [row * filters + f]; empty: filter f unused
    std::vector<SymbolDerivation> symbolRecords;       // [row * symbols + s]

    int count() const { return static_cast<int>(rows.size()); }
    const std::optional<PixelBox>& filterBox(int row, int f) const {
        return filterBoxes[static_cast<std::size_t>(row) * filters + f];
    }
    const SymbolDerivation& symbol(int row, int s) const {
        return symbolRecords[static_cast<std::size_t>(row) * symbols + s];
    }
};

// ensures: the window and score of every row, in the rows' order.
std::vector<ScoredBox> scoredWindows(const Derivations& derivations);

// Bytes of the derivations of n candidates, the filter boxes and symbol
// records included when asked for; the largest value when the count does
// not fit the address space.
std::size_t derivationTableBytes(const PreparedModel& model, std::size_t n, bool withBoxesAndInfo);

// Image box of a placement of h x w cells at virtual (x, y) with ds
// doublings on a level of the given pyramid scale. One cell spans
// sbin / levelScale pixels (double precision); corners are rounded half to
// even.
PixelBox placementBox(int x, int y, int ds, int h, int w, int padx, int pady, int sbin, float levelScale);

// Backtracks every candidate through the maps.
// requires: the candidates' levels lie in [0, numlevels).
// ensures: derivations->count() == candidates.count(); row i (and, when
//          withBoxesAndInfo, the filter boxes and symbol records of row i)
//          describes candidate i. Candidates are independent and run side
//          by side.
//          Without the filter boxes and symbol records, and when the
//          derivation cannot return to the start symbol, only the start
//          symbol's rule is looked up.
void backtrackCandidates(const DerivationInput& input, const Candidates& candidates, bool withBoxesAndInfo,
                         const Parallelism& parallel, Derivations* derivations);

}  // namespace drovan

#endif
