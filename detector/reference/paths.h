// The stages of a detection on the paths it chose: the fast paths, or the
// reference paths (ScoringPaths::reference) that give the same maps bit for
// bit by the straightforward procedure. The one place where the two meet;
// the fast stages never include the reference ones.
#ifndef DROVAN_REFERENCE_PATHS_H
#define DROVAN_REFERENCE_PATHS_H

#include "features/pyramid.h"
#include "grammar/prepared_model.h"
#include "grammar/scoring.h"
#include "grammar/workspace.h"
#include "numeric/image_view.h"
#include "numeric/parallel.h"
#include "numeric/problems.h"

namespace drovan {

// The constructions of the pyramid.
enum class PyramidPath {
    Reference,  // reference/pyramid.h
    Fast,       // features/pyramid.h, with the options' budget and target
};

// ensures: what the path's construction gives (the problems to
//          options.problems); the fast path reuses the storage of the maps
//          passed in, the reference path gives new maps.
// throws: as buildFeaturePyramid and buildFeatureLevels.
void buildFeaturePyramid(PyramidPath path, const ImageView& image, int sbin, int levelsPerOctave, int padx, int pady,
                         const PyramidOptions& options, FeaturePyramid& pyramid);
FeaturePyramid buildFeaturePyramid(PyramidPath path, const ImageView& image, int sbin, int levelsPerOctave, int padx,
                                   int pady, const PyramidOptions& options = {});
void buildFeatureLevels(PyramidPath path, const ImageView& image, int sbin, int levelsPerOctave,
                        const PyramidOptions& options, FeatureLevels& levels);
FeatureLevels buildFeatureLevels(PyramidPath path, const ImageView& image, int sbin, int levelsPerOctave,
                                 const PyramidOptions& options = {});

// ensures: PyramidPath::Reference when paths.reference, else Fast.
PyramidPath pyramidPathOf(const ScoringPaths& paths);

// requires: as convolveTerminals.
// ensures: the terminals' maps: convolveByThreads (problems reported as
//          they arise) when paths.reference, else convolveTerminals on
//          paths.target.
void convolvePyramid(const PreparedModel& model, Workspace& workspace, const ScoringPaths& paths,
                     const Parallelism& parallel, const ProblemReport& problems);

// requires: as applyGrammarInWaves.
// ensures: applyGrammarStepByStep when paths.reference, else
//          applyGrammarInWaves on paths.target.
void applyGrammar(const PreparedModel& model, Workspace& workspace, const ScoringPaths& paths,
                  const Parallelism& parallel);

// ensures: convolvePyramid, then applyGrammar.
void scorePyramid(const PreparedModel& model, Workspace& workspace, const ScoringPaths& paths,
                  const Parallelism& parallel, const ProblemReport& problems);

}  // namespace drovan

#endif
