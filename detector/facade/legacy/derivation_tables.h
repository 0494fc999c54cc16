// The tables of getDetections, built from the rows of extraction: one-based
// corners, components, positions and levels in the column order of drovan.h.
#ifndef DROVAN_FACADE_LEGACY_DERIVATION_TABLES_H
#define DROVAN_FACADE_LEGACY_DERIVATION_TABLES_H

#include "drovan.h"
#include "grammar/extraction.h"

#include <array>

namespace drovan {

// ensures: x1 + 1, y1 + 1, x2 + 1, y2 + 1: the corners as the tables hold them.
std::array<double, 4> oneBasedCorners(const PixelBox& box);

// The three outputs of getDetections, owned by the caller.
struct LegacyDerivationTables {
    CvMat* dets = nullptr;
    CvMat* boxes = nullptr;
    CvMatND* info = nullptr;
};

// requires: derivations holds at least one row, with the filter boxes and
//           symbol records, backtracked with model.
// ensures: dets n x 6 (x1 y1 x2 y2 component score), boxes
//          n x (4 * numfilters + 2) (each filter's corners, 0 for an unused
//          filter, then component and score) and info 9 x numsymbols x n
//          (numfilters at least 0 and numsymbols at least 1 as the record
//          says them), CV_64FC1, every index and corner one-based; a row
//          without a window holds zeros, and so does every entry that no
//          derivation wrote.
LegacyDerivationTables legacyDerivationTables(const PreparedModel& model, const Derivations& derivations);

}  // namespace drovan

#endif
