// The scoring pass of one detection: filter responses, structural and
// deformation rules, symbol maxima, and the candidates handed to
// extraction.
#ifndef DROVAN_GRAMMAR_SCORING_H
#define DROVAN_GRAMMAR_SCORING_H

#include "grammar/convolution.h"
#include "grammar/extraction.h"
#include "grammar/prepared_model.h"
#include "grammar/workspace.h"
#include "numeric/parallel.h"

#include <cstddef>
#include <optional>
#include <vector>

namespace drovan {

// requires: features[l] is the padded map of level l.
// ensures: the map size of every level: the largest response of a filter of
//          the model that fits the level (its plane count equal to the
//          map's), 1 x 1 when none fits.
std::vector<LevelSize> levelSizes(const PreparedModel& model, const std::vector<FeatureMap>& features);

// The same from the levels' padded sizes (rows, columns), before any
// feature is computed; every map has 32 planes.
std::vector<LevelSize> levelSizes(const PreparedModel& model, const std::vector<LevelSize>& paddedLevels);

// How the filters are applied.
struct ScoringPaths {
    // The straightforward procedure as the oracle: one convolution call per
    // level with one thread per filter and the plain loop, the grammar
    // applied step after step in symbol order.
    bool reference = false;
    // The widest instructions the fast paths use: the convolution's kernel
    // width, the pyramid's loops and the distance transform's lanes.
    VectorTarget target = widestTarget();
    // On the fast paths, a detection that builds and scores all its levels
    // together applies the filters to each level as soon as its features
    // are final, on the threads the pyramid's last loops leave idle; false:
    // the convolution starts once the whole pyramid is built. The same
    // results either way.
    bool overlap = true;
};

// The fast paths of the scoring pass (reference/paths.h chooses between
// them and the reference paths).
// requires: workspace holds the padded pyramid (features, scales, padding)
//           and allocateMaps ran with levelSizes of it.
// ensures: every terminal's map at every level the workspace computes, the
//          (terminal, level) pairs side by side on the worker pool with the
//          target's kernel; each level's features are released once the
//          filters have been applied to it.
void convolveTerminals(const PreparedModel& model, Workspace& workspace, VectorTarget target,
                       const Parallelism& parallel);

// requires: the terminals' maps are computed.
// ensures: every computed store holds its maps and every computed choice map
//          its choices, as the grammar's steps in symbol order give them,
//          the steps of one wave side by side. When the workspace computes
//          only windows, every store no later step and no window reads is
//          released after the wave that last reads it.
void applyGrammarInWaves(const PreparedModel& model, Workspace& workspace, VectorTarget target,
                         const Parallelism& parallel);

// ensures: the filter of terminal when it applies to map (the same plane
//          count, neither side larger), else null.
const FilterWeights* fittingFilter(const PreparedModel& model, const Terminal& terminal, const FeatureMap& map);

// requires: map holds size.cells() values, column-major.
// ensures: every value is the floor score.
void fillWithFloor(double* map, const LevelSize& size);

// requires: map holds size.cells() values, column-major, the filter's
//           response in its top-left responseRows x responseCols corner.
// ensures: every value outside that corner is the floor score.
void fillAroundResponse(double* map, const LevelSize& size, int responseRows, int responseCols);

// requires: the step's inputs are computed at the levels it reads.
// ensures: the step's output at level l, as the step in symbol order gives
//          it, its distance transform on the target's lanes.
void applyStep(const PreparedModel& model, Workspace& workspace, const Step& step, int l, VectorTarget target);

// Number of start-symbol positions, at the levels with candidates, whose
// score is strictly above thresh.
std::size_t countCandidates(const PreparedModel& model, const Workspace& workspace, double thresh);

// ensures: those positions, found level by level in column-major order and
//          then ordered by shellSort (descending) on the score.
Candidates collectCandidates(const PreparedModel& model, const Workspace& workspace, double thresh);

// Number of start-symbol positions of level l strictly above thresh.
std::size_t countLevelCandidates(const PreparedModel& model, const Workspace& workspace, double thresh, int l);

// ensures: the positions of level l whose score is strictly above thresh,
//          appended to found in column-major order, unsorted:
//          collectCandidates' positions of the level before its sort.
void appendLevelCandidates(const PreparedModel& model, const Workspace& workspace, double thresh, int l,
                           Candidates* found);

// The maps of a scored workspace as backtracking reads them.
DerivationMaps derivationMaps(const PreparedModel& model, const Workspace& workspace);

}  // namespace drovan

#endif
