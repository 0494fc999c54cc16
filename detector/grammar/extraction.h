// Backtracking of scored start-symbol placements into boxes (the exported
// entry point, getDetections, is declared in drovan.h).
#ifndef DROVAN_GRAMMAR_EXTRACTION_H
#define DROVAN_GRAMMAR_EXTRACTION_H

#include "drovan.h"

#include <cstdint>

// One placement of a symbol on the work stack. x and y are virtual
// coordinates: the map position plus the border cells that the levels
// between this symbol and the start symbol lack, (2^ds - 1) * pad.
struct BacktrackEntry {
    int32_t symbol;
    int32_t x;
    int32_t y;
    int32_t level;   // 0-based
    int32_t ds;      // resolution doublings from the start symbol
    double score;
    int32_t depth;   // rule applications from the start symbol
};

// Work state of getDetections. It lives in storage shared by every call, so
// only one call may run at a time. The stack starts with room for numsymbols
// entries and grows when a derivation reaches symbols more than once.
struct ExtractionState {
    const Model* model;
    const RuleSet* rules;
    int32_t interval;
    int32_t start;
    BacktrackEntry* stack;
    int32_t capacity;
    int32_t top;
};

// Image box of a placement of h x w cells at virtual (x, y) with ds
// doublings on a level of the given pyramid scale. One cell spans
// sbin / levelScale pixels (double precision); corners are rounded half to
// even.
// ensures: box = {x1 + 1, y1 + 1, x2 + 1, y2 + 1}, 1-based and inclusive.
void placementBox(int x, int y, int ds, int h, int w, int padx, int pady, int sbin, float levelScale,
                  double box[4]);

#endif
