// Backtracking of scored start-symbol placements into boxes.
#ifndef DROVAN_GRAMMAR_EXTRACTION_H
#define DROVAN_GRAMMAR_EXTRACTION_H

#include "grammar/prepared_model.h"
#include "numeric/parallel.h"

#include <cstddef>
#include <cstdint>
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

// Start-symbol placements that extraction backtracks, best score first.
struct Candidates {
    std::vector<int32_t> X;  // column, 1-based
    std::vector<int32_t> Y;  // row, 1-based
    std::vector<int32_t> L;  // level, 1-based
    std::vector<double> S;   // score
    int count() const { return static_cast<int>(S.size()); }
};

// The outputs of extraction, row-major: dets n x 6 (x1 y1 x2 y2 component
// score), boxes n x (4*numfilters + 2), info (k, s, i) at (k*symbols + s)*n
// + i for 9 x symbols x n. boxes and info are filled only when asked for.
struct DerivationTables {
    int count = 0;
    std::vector<double> dets;
    int boxColumns = 0;
    std::vector<double> boxes;
    int infoSymbols = 0;
    std::vector<double> info;
};

// Bytes of the tables of n candidates, boxes and info included when asked
// for; the largest value when the count does not fit the address space.
std::size_t derivationTableBytes(const PreparedModel& model, std::size_t n, bool withBoxesAndInfo);

// Image box of a placement of h x w cells at virtual (x, y) with ds
// doublings on a level of the given pyramid scale. One cell spans
// sbin / levelScale pixels (double precision); corners are rounded half to
// even.
// ensures: box = {x1 + 1, y1 + 1, x2 + 1, y2 + 1}, 1-based and inclusive.
void placementBox(int x, int y, int ds, int h, int w, int padx, int pady, int sbin, float levelScale,
                  double box[4]);

// Backtracks every candidate through the maps.
// requires: the candidates' levels lie in [1, numlevels].
// ensures: tables->count == candidates.count(); row i of dets (and, when
//          withBoxesAndInfo, of boxes and slice i of info) describes
//          candidate i. Candidates are independent and run side by side.
//          Without boxes and info, and when the derivation cannot return to
//          the start symbol, only the start symbol's rule is looked up.
void backtrackCandidates(const DerivationInput& input, const Candidates& candidates, bool withBoxesAndInfo,
                         const Parallelism& parallel, DerivationTables* tables);

}  // namespace drovan

#endif
