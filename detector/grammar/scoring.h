// The scoring pass: filter responses, structural and deformation rules,
// symbol maxima, and the candidates handed to extraction.
#ifndef DROVAN_GRAMMAR_SCORING_H
#define DROVAN_GRAMMAR_SCORING_H

#include "drovan.h"
#include "facade/legacy/pyramid_adapter.h"

// Value of score-map positions without meaning.
constexpr double kFloorScore = -2147483648.0;

// requires: map is CV_64FC1 and (y, x) lies inside it.
inline double mapValue(const CvMat* map, int y, int x) {
    return reinterpret_cast<const double*>(map->data.ptr + static_cast<size_t>(y) * map->step)[x];
}

// ensures: true when s indexes the model's symbol table.
inline bool isValidSymbol(const Model* model, int s) {
    return model->symbols && s >= 0 && s < model->symbolsCount;
}

// ensures: the model's run-time maps describe this pyramid (those of an
//          earlier detection are released); *dets, *boxes, *info are those of
//          getDetections, all null when no start position scores above thresh.
void detectInPyramid(Model* model, const FeaturePyramid* pyramid,
                     double thresh, CvMat** dets, CvMat** boxes,
                     CvMatND** info);

// requires: the model holds no run-time maps (Model::releaseScores).
// ensures: scoreTemplatesCount = numlevels; every terminal symbol holds one
//          map per level, its filter's response padded with the floor score
//          to the level map size (the largest response at that level). A
//          terminal without a usable filter, or whose filter does not fit the
//          level, gets a map of floor scores. A level at which no filter fits
//          has a 1 x 1 map size.
void computeFilterResponses(Model* model, const FeaturePyramid* pyramid);

// requires: computeFilterResponses ran for this pyramid.
// ensures: every non-terminal reached from start holds its maps, evaluated in
//          symbol order, each rule before its symbol's maximum.
void applyGrammar(Model* model, const FeaturePyramid* pyramid);

// requires: scoreTemplates filled; the rule holds no maps.
// ensures: rule->score[l] = offset.w plus, for every right-hand symbol, its
//          map ds octaves finer sampled at the anchor (floor score where the
//          sample lies outside that map); ownsScore is set. A right-hand
//          entry without a valid symbol or a three-value anchor contributes
//          the floor score everywhere.
void applyStructuralRule(Model* model, Rule* rule, int pady, int padx);

// requires: the child's maps are computed; the rule holds no maps.
// ensures: bestX/bestY hold the distance transform's choices per level and
//          rule->score the transformed maps plus offset.w. Normally the
//          child's maps are transformed in place and shared (ownsScore
//          false). A child that is the right-hand side of several deformation
//          rules keeps its maps and each such rule owns transformed copies
//          (ownsScore true), so no map is transformed or freed twice.
void applyDeformationRule(Model* model, Rule* rule);

// requires: the symbol's rules hold their maps; the symbol holds none.
// ensures: the symbol's map per level is the element-wise maximum over its
//          rules; scoreCount is the first rule's (0 without rules).
void computeSymbolScore(Model* model, int symbol);

// Start-symbol placements that extraction backtracks, in parallel arrays.
struct Candidates {
    int32_t* X = nullptr;   // column, 1-based
    int32_t* Y = nullptr;   // row, 1-based
    int32_t* L = nullptr;   // level, 1-based
    double* S = nullptr;    // score
    int count = 0;
};

// ensures: every start-symbol position at levels interval+1 and up whose score
//          is strictly above thresh, found level by level in column-major
//          order and then ordered by shellSort (descending) on the score.
//          The caller frees the four arrays (freeCandidates).
Candidates collectCandidates(const Model* model, double thresh);
void freeCandidates(Candidates* candidates);

// ensures: a new CV_64FC1 matrix grown by rows at the bottom and cols on the
//          right, new cells set to value, src copied to the top-left. A null
//          src stands for a 0 x 0 map.
CvMat* padScoreMap(const CvMat* src, int rows, int cols, double value);

#endif
