#include "grammar/extraction.h"

#include "grammar/scoring.h"
#include "numeric/arrays.h"

#include <algorithm>
#include <cmath>
#include <cstdint>

namespace {

// Scores within this distance of a rule's value count as produced by it.
const double kRuleTolerance = 0.005;

// Accumulated doublings beyond this would overflow the virtual coordinates.
const int kMaxDoublings = 30;

// Bound on the entries one derivation may process, per symbol of the model.
// Grammars without cycles reach each symbol along few paths; only a cyclic
// grammar whose rules branch comes near it.
const long long kEntriesPerSymbol = 1024;

// The shared work state of getDetections.
ExtractionState gState = {nullptr, nullptr, 0, 0, nullptr, 0, 0};

// Where one candidate's results go.
struct CandidateOutput {
    CvMat* dets;
    CvMat* boxes;
    CvMatND* info;
    int row;
    int padx;
    int pady;
    const float* scales;
};

int32_t intValue(const CvMat* map, int y, int x) {
    return reinterpret_cast<const int32_t*>(map->data.ptr + static_cast<size_t>(y) * map->step)[x];
}

bool inside(const CvMat* map, long long y, long long x) {
    return map && y >= 0 && y < map->rows && x >= 0 && x < map->cols;
}

// The map of level l in a per-level array, or null when there is none.
const CvMat* levelMap(CvMat* const* maps, int count, int l) {
    return (maps && l >= 0 && l < count) ? maps[l] : nullptr;
}

const RuleSet* ruleSetOf(int s) {
    return (gState.rules && s >= 0 && s < gState.model->rulesCount) ? &gState.rules[s] : nullptr;
}

long long borderShift(int ds, int pad) {
    return ((1LL << ds) - 1) * pad;
}

void setInfo(CandidateOutput& out, int k, int s, double value) {
    if (s < out.info->dim[1].size) {
        *reinterpret_cast<double*>(out.info->data.ptr + k * out.info->dim[0].step + s * out.info->dim[1].step +
                                   out.row * out.info->dim[2].step) = value;
    }
}

void setRow(CvMat* table, int row, int column, double value) {
    CV_MAT_ELEM(*table, double, row, column) = value;
}

void push(const BacktrackEntry& entry) {
    if (gState.top == gState.capacity) {
        const int32_t capacity = gState.capacity * 2;
        BacktrackEntry* grown = new BacktrackEntry[capacity];
        std::copy(gState.stack, gState.stack + gState.top, grown);
        delete[] gState.stack;
        gState.stack = grown;
        gState.capacity = capacity;
    }
    gState.stack[gState.top++] = entry;
}

// The first rule of s whose map at (l, ya, xa) lies within the tolerance of
// score. A deformation rule's child keeps untransformed rule maps while its
// own map was transformed, so its score may match none: then the rule with
// the nearest value (the earlier one on a tie) is taken, which is the rule
// that gave the child's best untransformed score. -1 when no rule map covers
// the position.
int chooseRule(const RuleSet& set, int l, long long ya, long long xa, double score) {
    int nearest = -1;
    double nearestGap = 0.0;
    for (int r = 0; r < set.count; ++r) {
        const Rule& rule = set.list[r];
        const CvMat* map = levelMap(rule.score, rule.scoreCount, l);
        if (!inside(map, ya, xa)) {
            continue;
        }
        const double v = mapValue(map, static_cast<int>(ya), static_cast<int>(xa));
        if (v - kRuleTolerance <= score && score <= v + kRuleTolerance) {
            return r;
        }
        const double gap = std::fabs(v - score);
        if (nearest < 0 || gap < nearestGap) {
            nearest = r;
            nearestGap = gap;
        }
    }
    return nearest;
}

void recordTerminal(const BacktrackEntry& e, CandidateOutput& out) {
    const Model* model = gState.model;
    setInfo(out, 1, e.symbol, -1);
    setInfo(out, 2, e.symbol, e.x + 1);
    setInfo(out, 3, e.symbol, e.y + 1);
    setInfo(out, 4, e.symbol, e.level + 1);
    setInfo(out, 5, e.symbol, e.ds);
    const int f = model->symbols[e.symbol].filter - 1;
    if (f < 0 || f >= model->numfilters || !model->filters || f >= model->filtersCount) {
        return;
    }
    const Filter& filter = model->filters[f];
    if (!filter.size || filter.sizeCount < 2) {
        return;
    }
    double box[4];
    placementBox(e.x, e.y, e.ds, filter.size[0], filter.size[1], out.padx, out.pady, model->sbin,
                 out.scales[e.level], box);
    for (int k = 0; k < 4; ++k) {
        setRow(out.boxes, out.row, 4 * f + k, box[k]);
    }
}

void recordStart(const BacktrackEntry& e, const Rule& rule, int r, CandidateOutput& out) {
    double box[4] = {0.0, 0.0, 0.0, 0.0};
    const int h = rule.detwindow ? rule.detwindow[0] : 0;
    const int w = rule.detwindow ? rule.detwindow[1] : 0;
    placementBox(e.x, e.y, e.ds, h, w, out.padx, out.pady, gState.model->sbin, out.scales[e.level], box);
    for (int k = 0; k < 4; ++k) {
        setRow(out.dets, out.row, k, box[k]);
    }
    setRow(out.dets, out.row, 4, r + 1);
    setRow(out.dets, out.row, 5, e.score);
    setRow(out.boxes, out.row, out.boxes->cols - 2, r + 1);
    setRow(out.boxes, out.row, out.boxes->cols - 1, e.score);
    setInfo(out, 2, e.symbol, e.x + 1);
    setInfo(out, 3, e.symbol, e.y + 1);
    setInfo(out, 4, e.symbol, e.level + 1);
    setInfo(out, 5, e.symbol, e.ds);
}

// Pushes the right-hand symbols of a structural rule at their anchors. A
// child at a level that does not exist, or whose level got no term from it
// during scoring, is not followed; a child placed outside its map is pushed
// with the floor score that scoring gave that term.
void pushStructuralChildren(const BacktrackEntry& e, const Rule& rule, const CandidateOutput& out) {
    const Model* model = gState.model;
    for (int j = 0; rule.rhs && j < rule.rhsCount; ++j) {
        const int c = rule.rhs[j];
        if (!isValidSymbol(model, c) || !rule.anchor || j >= rule.anchorCount) {
            continue;
        }
        const Anchor& anchor = rule.anchor[j];
        if (!anchor.values || anchor.count < 3) {
            continue;
        }
        const int dsj = anchor.values[2];
        const int ds = e.ds + dsj;
        const int level = e.level - (gState.interval + 1) * dsj;
        const Symbol& child = model->symbols[c];
        const CvMat* map = levelMap(child.score, child.scoreCount, level);
        if (dsj < 0 || ds > kMaxDoublings || !map) {
            continue;
        }
        const long long cx = (static_cast<long long>(e.x) << dsj) + anchor.values[0];
        const long long cy = (static_cast<long long>(e.y) << dsj) + anchor.values[1];
        if (cx < INT32_MIN || cx > INT32_MAX || cy < INT32_MIN || cy > INT32_MAX) {
            continue;
        }
        const long long ya = cy - borderShift(ds, out.pady);
        const long long xa = cx - borderShift(ds, out.padx);
        const double score =
            inside(map, ya, xa) ? mapValue(map, static_cast<int>(ya), static_cast<int>(xa)) : kFloorScore;
        push({c, static_cast<int32_t>(cx), static_cast<int32_t>(cy), level, ds, score, e.depth + 1});
    }
}

// Follows a deformation rule to the child position that the distance
// transform chose; the child's score is the rule's (transformed) map there.
// A position outside the rule's maps is not followed.
void pushDeformedChild(const BacktrackEntry& e, const Rule& rule, long long ya, long long xa,
                       CandidateOutput& out) {
    const int c = (rule.rhs && rule.rhsCount >= 1) ? rule.rhs[0] : -1;
    const CvMat* bestX = levelMap(rule.bestX, rule.bestXCount, e.level);
    const CvMat* bestY = levelMap(rule.bestY, rule.bestYCount, e.level);
    const CvMat* map = levelMap(rule.score, rule.scoreCount, e.level);
    if (!isValidSymbol(gState.model, c) || !inside(bestX, ya, xa) || !inside(bestY, ya, xa)) {
        return;
    }
    const int ix = intValue(bestX, static_cast<int>(ya), static_cast<int>(xa));
    const int iy = intValue(bestY, static_cast<int>(ya), static_cast<int>(xa));
    if (!inside(map, iy, ix)) {
        return;
    }
    const int32_t cx = static_cast<int32_t>(ix + borderShift(e.ds, out.padx));
    const int32_t cy = static_cast<int32_t>(iy + borderShift(e.ds, out.pady));
    push({c, cx, cy, e.level, e.ds, mapValue(map, iy, ix), e.depth + 1});
    setInfo(out, 2, e.symbol, cx + 1);
    setInfo(out, 3, e.symbol, cy + 1);
    setInfo(out, 6, e.symbol, e.x + 1);
    setInfo(out, 7, e.symbol, e.y + 1);
}

void expandNonTerminal(const BacktrackEntry& e, CandidateOutput& out) {
    const RuleSet* set = ruleSetOf(e.symbol);
    const long long ya = e.y - borderShift(e.ds, out.pady);
    const long long xa = e.x - borderShift(e.ds, out.padx);
    const int r = set ? chooseRule(*set, e.level, ya, xa, e.score) : -1;
    setInfo(out, 1, e.symbol, r);
    if (r < 0) {
        return;
    }
    const Rule& rule = set->list[r];
    if (e.symbol == gState.start) {
        recordStart(e, rule, r, out);
    }
    if (rule.type == 'S') {
        pushStructuralChildren(e, rule, out);
    } else {
        pushDeformedChild(e, rule, ya, xa, out);
    }
}

// Walks one candidate's derivation. Without cycles no path from the start
// symbol is longer than the number of symbols, so a longer one means a cycle
// and is cut there; a cyclic grammar whose rules branch is also stopped by
// the bound on processed entries.
void backtrack(int x, int y, int l, double score, CandidateOutput& out) {
    const Model* model = gState.model;
    const int symbols = std::max(1, model->numsymbols);
    const long long maxEntries = kEntriesPerSymbol * symbols;
    gState.top = 0;
    push({gState.start, x, y, l, 0, score, 0});
    for (long long processed = 0; gState.top > 0 && processed < maxEntries; ++processed) {
        const BacktrackEntry e = gState.stack[--gState.top];
        setInfo(out, 0, e.symbol, 1);
        setInfo(out, 8, e.symbol, e.score);
        if (model->symbols[e.symbol].type == 'T') {
            recordTerminal(e, out);
        } else if (e.depth < symbols) {
            expandNonTerminal(e, out);
        }
    }
    gState.top = 0;
}

CvMat* zeroTable(int rows, int cols) {
    CvMat* table = nullptr;
    const int32_t size[2] = {rows, cols};
    createZeroMat(2, size, CV_64FC1, &table);
    return table;
}

}  // namespace

void placementBox(int x, int y, int ds, int h, int w, int padx, int pady, int sbin, float levelScale,
                  double box[4]) {
    const double scale = static_cast<double>(sbin) / static_cast<double>(levelScale);
    const double x1 = std::rint(static_cast<double>(x - (1LL << ds) * padx) * scale);
    const double y1 = std::rint(static_cast<double>(y - (1LL << ds) * pady) * scale);
    const double x2 = std::rint(w * scale + x1 - 1);
    const double y2 = std::rint(h * scale + y1 - 1);
    box[0] = x1 + 1;
    box[1] = y1 + 1;
    box[2] = x2 + 1;
    box[3] = y2 + 1;
}

void getDetections(Model* model, int padx, int pady, const float* scales, const int* X, const int* Y, const int* L,
                   const double* S, int n, CvMat** dets, CvMat** boxes, CvMatND** info) {
    if (n < 1) {
        *dets = nullptr;
        *boxes = nullptr;
        *info = nullptr;
        return;
    }
    *dets = zeroTable(n, 6);
    *boxes = zeroTable(n, 4 * std::max(0, model->numfilters) + 2);
    const int32_t infoSize[3] = {9, std::max(1, model->numsymbols), n};
    createZeroMatND(3, infoSize, CV_64FC1, info);

    gState.model = model;
    gState.rules = model->rules;
    gState.interval = model->interval;
    gState.start = model->start;
    gState.capacity = std::max(1, model->numsymbols);
    gState.stack = new BacktrackEntry[gState.capacity];
    gState.top = 0;
    CandidateOutput out = {*dets, *boxes, *info, 0, padx, pady, scales};
    const bool startValid = isValidSymbol(model, model->start);
    for (int i = 0; i < n; ++i) {
        out.row = i;
        if (startValid) {
            backtrack(X[i] - 1, Y[i] - 1, L[i] - 1, S[i], out);
        }
    }
    delete[] gState.stack;
    gState = {nullptr, nullptr, 0, 0, nullptr, 0, 0};
}
