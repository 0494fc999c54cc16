#include "grammar/scoring.h"

#include "grammar/legacy_convolution.h"
#include "grammar/distance_transform.h"
#include "grammar/symbol_order.h"
#include "numeric/arrays.h"
#include "numeric/parallel.h"

#include <algorithm>
#include <cstring>
#include <vector>

namespace {

// Anchors beyond this many octaves would overflow the sampling step; no
// pyramid has that many levels.
const int kMaxAnchorOctaves = 30;

double& at(CvMat* map, int y, int x) {
    return reinterpret_cast<double*>(map->data.ptr + static_cast<size_t>(y) * map->step)[x];
}

CvMat* filledMap(int rows, int cols, double value) {
    CvMat* map = cvCreateMat(rows, cols, CV_64FC1);
    cvSet(map, cvScalarAll(value));
    return map;
}

int octaveLength(const Model* model) {
    return model->interval + 1;
}

// The weights of a terminal's filter when they can be convolved with map:
// three-dimensional, with the map's plane count, and no larger than the map.
CvMatND* usableFilter(const Model* model, const Symbol& terminal, const int32_t mapSize[3]) {
    const int f = terminal.filter - 1;
    if (!model->filters || f < 0 || f >= model->filtersCount) {
        return nullptr;
    }
    CvMatND* w = model->filters[f].w;
    if (!w || w->dims != 3) {
        return nullptr;
    }
    int32_t size[3];
    getMatNDSize(w, size);
    if (size[2] != mapSize[2] || size[0] > mapSize[0] || size[1] > mapSize[1]) {
        return nullptr;
    }
    return w;
}

// Responses of the terminals at one level, one entry per terminal (null for
// a terminal whose filter cannot be applied there).
std::vector<CvMat*> levelResponses(const Model* model, const CvMatND* map, const std::vector<int>& terminals) {
    int32_t mapSize[3];
    getMatNDSize(map, mapSize);
    std::vector<CvMatND*> filters;
    std::vector<int> owner;
    for (size_t t = 0; t < terminals.size(); ++t) {
        CvMatND* w = usableFilter(model, model->symbols[terminals[t]], mapSize);
        if (w) {
            filters.push_back(w);
            owner.push_back(static_cast<int>(t));
        }
    }
    std::vector<CvMat*> responses(terminals.size(), nullptr);
    if (filters.empty()) {
        return responses;
    }
    CvMat** computed = convolveFilters(map, filters.data(), 1, static_cast<int>(filters.size()));
    if (computed) {
        for (size_t k = 0; k < filters.size(); ++k) {
            responses[owner[k]] = computed[k];
        }
        delete[] computed;
    }
    return responses;
}

// A right-hand entry of a structural rule: the child symbol and its anchor.
struct AnchoredChild {
    int symbol;
    int ax, ay, ds;
};

bool anchoredChild(const Model* model, const Rule* rule, int j, AnchoredChild* child) {
    child->symbol = rule->rhs[j];
    if (!isValidSymbol(model, child->symbol) || !rule->anchor || j >= rule->anchorCount) {
        return false;
    }
    const Anchor& anchor = rule->anchor[j];
    if (!anchor.values || anchor.count < 3 || anchor.values[2] < 0 || anchor.values[2] > kMaxAnchorOctaves) {
        return false;
    }
    child->ax = anchor.values[0];
    child->ay = anchor.values[1];
    child->ds = anchor.values[2];
    return true;
}

void addFloor(CvMat* map) {
    cvAddS(map, cvScalarAll(kFloorScore), map);
}

// Adds to parent the child map K sampled every step cells from (y0, x0);
// samples outside K add the floor score.
void addSampledChild(CvMat* parent, const CvMat* K, long long y0, long long x0, long long step) {
    for (int y = 0; y < parent->rows; ++y) {
        const long long row = y0 + step * y;
        const bool rowInside = row >= 0 && row < K->rows;
        for (int x = 0; x < parent->cols; ++x) {
            const long long col = x0 + step * x;
            const bool inside = rowInside && col >= 0 && col < K->cols;
            at(parent, y, x) += inside ? mapValue(K, static_cast<int>(row), static_cast<int>(col)) : kFloorScore;
        }
    }
}

// Adds one right-hand symbol's term to every level of a structural rule.
// Seen from a level 2^ds times finer, the border of the parent level spans
// step times as many cells, so the child map lacks (step - 1) * pad cells of
// it on each side: sampling starts that far before the anchor.
void addChildTerms(const Model* model, const Rule* rule, int j, CvMat** maps, int levels, int pady, int padx) {
    AnchoredChild child;
    if (!anchoredChild(model, rule, j, &child)) {
        for (int l = 0; l < levels; ++l) {
            addFloor(maps[l]);
        }
        return;
    }
    const Symbol& symbol = model->symbols[child.symbol];
    const long long step = 1LL << child.ds;
    const long long y0 = child.ay - (step - 1) * pady;
    const long long x0 = child.ax - (step - 1) * padx;
    const long long d = static_cast<long long>(octaveLength(model)) * child.ds;
    for (long long L = std::max(d, 0LL); L < levels && L < symbol.scoreCount; ++L) {
        addSampledChild(maps[L], symbol.score[L - d], y0, x0, step);
    }
}

// Number of deformation rules in the model whose right-hand side is symbol.
int deformationParents(const Model* model, int symbol) {
    int parents = 0;
    for (int s = 0; model->rules && s < model->rulesCount; ++s) {
        const RuleSet& set = model->rules[s];
        for (int r = 0; r < set.count; ++r) {
            const Rule& rule = set.list[r];
            if (rule.type != 'S' && rule.rhs && rule.rhsCount >= 1 && rule.rhs[0] == symbol) {
                ++parents;
            }
        }
    }
    return parents;
}

void applyRules(Model* model, int s, const FeaturePyramid* pyramid) {
    if (!model->rules || s < 0 || s >= model->rulesCount) {
        return;
    }
    RuleSet& set = model->rules[s];
    for (int r = 0; r < set.count; ++r) {
        Rule* rule = &set.list[r];
        if (rule->type == 'S') {
            applyStructuralRule(model, rule, pyramid->pady, pyramid->padx);
        } else {
            applyDeformationRule(model, rule);
        }
    }
}

}  // namespace

CvMat* padScoreMap(const CvMat* src, int rows, int cols, double value) {
    const int srcRows = src ? src->rows : 0;
    const int srcCols = src ? src->cols : 0;
    CvMat* out = filledMap(srcRows + rows, srcCols + cols, value);
    for (int y = 0; y < srcRows; ++y) {
        std::memcpy(out->data.ptr + static_cast<size_t>(y) * out->step,
                    src->data.ptr + static_cast<size_t>(y) * src->step, sizeof(double) * srcCols);
    }
    return out;
}

void computeFilterResponses(Model* model, const FeaturePyramid* pyramid) {
    const int levels = std::max(0, pyramid->numlevels);
    std::vector<int> terminals;
    for (int s = 0; model->symbols && s < model->symbolsCount; ++s) {
        if (model->symbols[s].type == 'T') {
            terminals.push_back(s);
        }
    }
    model->scoreTemplatesCount = levels;
    model->setScoreTemplates(nullptr);
    for (int s : terminals) {
        model->symbols[s].scoreCount = levels;
        model->symbols[s].score = new CvMat*[levels];
    }
    for (int l = 0; l < levels; ++l) {
        std::vector<CvMat*> responses = levelResponses(model, pyramid->maps[l], terminals);
        int32_t size[2] = {0, 0};
        for (CvMat* response : responses) {
            if (response) {
                size[0] = std::max(size[0], response->rows);
                size[1] = std::max(size[1], response->cols);
            }
        }
        if (size[0] == 0 || size[1] == 0) {
            size[0] = 1;
            size[1] = 1;
        }
        for (size_t t = 0; t < terminals.size(); ++t) {
            CvMat* response = responses[t];
            const int rows = response ? response->rows : 0;
            const int cols = response ? response->cols : 0;
            model->symbols[terminals[t]].score[l] = padScoreMap(response, size[0] - rows, size[1] - cols, kFloorScore);
            if (response) {
                cvReleaseMat(&response);
            }
        }
        createZeroMat(2, size, CV_64FC1, &model->scoreTemplates[l]);
    }
}

void applyStructuralRule(Model* model, Rule* rule, int pady, int padx) {
    const int levels = std::max(0, model->scoreTemplatesCount);
    CvMat** maps = new CvMat*[levels];
    for (int l = 0; l < levels; ++l) {
        const CvMat* templ = model->scoreTemplates[l];
        maps[l] = filledMap(templ->rows, templ->cols, rule->offset.w);
    }
    for (int j = 0; rule->rhs && j < rule->rhsCount; ++j) {
        addChildTerms(model, rule, j, maps, levels, pady, padx);
    }
    rule->score = maps;
    rule->scoreCount = levels;
    rule->ownsScore = true;
}

void applyDeformationRule(Model* model, Rule* rule) {
    const int c = (rule->rhs && rule->rhsCount >= 1) ? rule->rhs[0] : -1;
    const bool valid = isValidSymbol(model, c) && model->symbols[c].score;
    Symbol* child = valid ? &model->symbols[c] : nullptr;
    const int levels = child ? std::max(0, child->scoreCount) : 0;
    const bool sharedChild = child && deformationParents(model, c) > 1;
    CvMat** maps = new CvMat*[levels];
    CvMat** bestX = new CvMat*[levels];
    CvMat** bestY = new CvMat*[levels];
    // Levels are transformed independently of each other, so they run side
    // by side; each writes only its own entries.
    drovan::Parallelism().forEach(levels, [&](int l) {
        CvMat* M = nullptr;
        distanceTransform(child->score[l], rule->def.w[0], rule->def.w[1], rule->def.w[2], rule->def.w[3], &M,
                          &bestX[l], &bestY[l]);
        cvAddS(M, cvScalarAll(rule->offset.w), M);
        if (!sharedChild) {
            cvReleaseMat(&child->score[l]);
            child->score[l] = M;
        }
        maps[l] = M;
    });
    rule->score = maps;
    rule->scoreCount = levels;
    rule->ownsScore = sharedChild;
    rule->bestX = bestX;
    rule->bestXCount = levels;
    rule->bestY = bestY;
    rule->bestYCount = levels;
}

void computeSymbolScore(Model* model, int s) {
    Symbol& symbol = model->symbols[s];
    const bool hasRules = model->rules && s < model->rulesCount && model->rules[s].count > 0;
    if (!hasRules) {
        symbol.score = new CvMat*[0];
        symbol.scoreCount = 0;
        return;
    }
    const RuleSet& set = model->rules[s];
    const Rule& first = set.list[0];
    const int levels = std::max(0, first.scoreCount);
    symbol.score = new CvMat*[levels];
    for (int l = 0; l < levels; ++l) {
        symbol.score[l] = cvCloneMat(first.score[l]);
    }
    for (int r = 1; r < set.count; ++r) {
        const Rule& rule = set.list[r];
        for (int l = 0; l < levels && l < rule.scoreCount; ++l) {
            cvMax(symbol.score[l], rule.score[l], symbol.score[l]);
        }
    }
    symbol.scoreCount = levels;
}

Candidates collectCandidates(const Model* model, double thresh) {
    Candidates found;
    if (!isValidSymbol(model, model->start) || !model->symbols[model->start].score) {
        return found;
    }
    const Symbol& start = model->symbols[model->start];
    std::vector<int32_t> X, Y, L;
    std::vector<double> S;
    for (int l = std::max(0, octaveLength(model)); l < start.scoreCount; ++l) {
        const CvMat* map = start.score[l];
        for (int x = 0; x < map->cols; ++x) {
            for (int y = 0; y < map->rows; ++y) {
                const double v = mapValue(map, y, x);
                if (v > thresh) {
                    X.push_back(x);
                    Y.push_back(y);
                    L.push_back(l);
                    S.push_back(v);
                }
            }
        }
    }
    const int n = static_cast<int>(S.size());
    found.count = n;
    found.S = new double[n];
    std::copy(S.begin(), S.end(), found.S);
    int32_t* perm = nullptr;
    shellSort(found.S, n, 1, &perm);
    found.X = new int32_t[n];
    found.Y = new int32_t[n];
    found.L = new int32_t[n];
    for (int k = 0; k < n; ++k) {
        found.X[k] = X[perm[k]] + 1;
        found.Y[k] = Y[perm[k]] + 1;
        found.L[k] = L[perm[k]] + 1;
    }
    delete[] perm;
    return found;
}

void freeCandidates(Candidates* candidates) {
    delete[] candidates->X;
    delete[] candidates->Y;
    delete[] candidates->L;
    delete[] candidates->S;
    *candidates = Candidates();
}

void applyGrammar(Model* model, const FeaturePyramid* pyramid) {
    SymbolOrder* order = orderSymbols(model);
    for (int k = 0; order && k < order->count; ++k) {
        const int s = order->list[k];
        if (isValidSymbol(model, s)) {
            applyRules(model, s, pyramid);
            computeSymbolScore(model, s);
        }
    }
    if (order) {
        delete[] order->list;
        delete order;
    }
}

void detectInPyramid(Model* model, const FeaturePyramid* pyramid, double thresh, CvMat** dets, CvMat** boxes,
                     CvMatND** info) {
    model->releaseScores();
    computeFilterResponses(model, pyramid);
    applyGrammar(model, pyramid);
    Candidates candidates = collectCandidates(model, thresh);
    getDetections(model, pyramid->padx, pyramid->pady, pyramid->scales, candidates.X, candidates.Y, candidates.L,
                  candidates.S, candidates.count, dets, boxes, info);
    freeCandidates(&candidates);
}
