/*
 * Turns derivations into three double tables with one-based indices: a row per derivation in dets
 * and in boxes, and a symbol-by-derivation slice per field in info. Each table starts zeroed and
 * only present values are written, so a zero stands for an absent filter box, position, placement
 * or anchor. Table sizes come from the model, while the loops stop at the smaller of the model's
 * and the derivations' counts.
 */
#include "facade/legacy/derivation_tables.h"

#include <algorithm>

namespace drovan {

namespace {

constexpr int kInfoRows = 9;

// Widens before adding, so the largest int32_t does not overflow.
double oneBased(int32_t index) { return static_cast<double>(index) + 1; }

void setRow(CvMat* table, int row, int first, const std::array<double, 4>& values) {
    // step counts bytes, so the row offset is applied before the cast to double. Nothing checks
    // bounds: first + 4 must not exceed the table's columns.
    double* out = reinterpret_cast<double*>(table->data.ptr + static_cast<size_t>(row) * table->step);
    std::copy(values.begin(), values.end(), out + first);
}

void setValue(CvMat* table, int row, int column, double value) {
    reinterpret_cast<double*>(table->data.ptr + static_cast<size_t>(row) * table->step)[column] = value;
}

// Rows 0 to 8 of info for one symbol of one derivation.
std::array<double, kInfoRows> infoColumn(const SymbolDerivation& record) {
    std::array<double, kInfoRows> column{};
    column[0] = record.reached ? 1 : 0;
    column[1] = record.rule.value_or(0);
    if (record.position) {
        column[2] = oneBased(record.position->x);
        column[3] = oneBased(record.position->y);
    }
    if (record.placement) {
        column[4] = oneBased(record.placement->level);
        // Stored unshifted, unlike the level beside it.
        column[5] = record.placement->ds;
    }
    if (record.anchor) {
        column[6] = oneBased(record.anchor->x);
        column[7] = oneBased(record.anchor->y);
    }
    column[8] = record.score;
    return column;
}

CvMat* zeroTable(int rows, int cols) {
    CvMat* table = cvCreateMat(rows, cols, CV_64FC1);
    cvSetZero(table);
    return table;
}

}  // namespace

std::array<double, 4> oneBasedCorners(const PixelBox& box) {
    return {box.x1 + 1, box.y1 + 1, box.x2 + 1, box.y2 + 1};
}

LegacyDerivationTables legacyDerivationTables(const PreparedModel& model, const Derivations& derivations) {
    const int n = derivations.count();
    const int filters = std::max(0, model.numfilters);
    const int symbols = std::max(1, model.numsymbols);
    // Four corners per filter, then component and score: 2 filters give 10 columns, filter 1 in
    // columns 4 to 7, component in 8, score in 9.
    const int boxColumns = 4 * filters + 2;
    LegacyDerivationTables tables;
    tables.dets = zeroTable(n, 6);
    tables.boxes = zeroTable(n, boxColumns);
    const int infoSize[3] = {kInfoRows, symbols, n};
    tables.info = cvCreateMatND(3, infoSize, CV_64FC1);
    cvSetZero(tables.info);
    double* info = reinterpret_cast<double*>(tables.info->data.ptr);
    for (int i = 0; i < n; ++i) {
        const DerivationRow& row = derivations.rows[static_cast<size_t>(i)];
        setRow(tables.dets, i, 0, oneBasedCorners(row.box));
        setValue(tables.dets, i, 4, oneBased(row.component));
        setValue(tables.dets, i, 5, row.score);
        for (int f = 0; f < std::min(filters, derivations.filters); ++f) {
            if (const std::optional<PixelBox>& box = derivations.filterBox(i, f)) {
                setRow(tables.boxes, i, 4 * f, oneBasedCorners(*box));
            }
        }
        setValue(tables.boxes, i, boxColumns - 2, oneBased(row.component));
        setValue(tables.boxes, i, boxColumns - 1, row.score);
        for (int s = 0; s < std::min(symbols, derivations.symbols); ++s) {
            const std::array<double, kInfoRows> column = infoColumn(derivations.symbol(i, s));
            for (int k = 0; k < kInfoRows; ++k) {
                // The last dimension varies fastest: with 5 symbols and 3 derivations, k = 2, s =
                // 1, i = 2 lands at (2 * 5 + 1) * 3 + 2 = 35.
                info[(static_cast<size_t>(k) * symbols + s) * n + i] = column[static_cast<size_t>(k)];
            }
        }
    }
    return tables;
}

}  // namespace drovan
