/*
 * Routes each stage of a detection to its reference or its fast implementation. The pyramid
 * functions choose by a PyramidPath, which pyramidPathOf derives from the ScoringPaths; the
 * scoring functions read the ScoringPaths directly. Results go into the pyramid, levels or
 * workspace that the caller passes, and the overloads that return a value wrap the ones that fill
 * an argument.
 */
#include "reference/paths.h"

#include "reference/convolution.h"
#include "reference/grammar.h"
#include "reference/pyramid.h"

namespace drovan {

void buildFeaturePyramid(PyramidPath path, const ImageView& image, int sbin, int levelsPerOctave, int padx, int pady,
                         const PyramidOptions& options, FeaturePyramid& pyramid) {
    if (path == PyramidPath::Reference) {
        pyramid = referenceFeaturePyramid(image, sbin, levelsPerOctave, padx, pady, options.problems);
        return;
    }
    // Without the path argument this selects the overload from features/pyramid.h, so it is not a
    // recursive call.
    buildFeaturePyramid(image, sbin, levelsPerOctave, padx, pady, options, pyramid);
}

FeaturePyramid buildFeaturePyramid(PyramidPath path, const ImageView& image, int sbin, int levelsPerOctave, int padx,
                                   int pady, const PyramidOptions& options) {
    FeaturePyramid pyramid;
    // The pyramid starts out empty, so this form has no earlier storage for the fast path to
    // reuse.
    buildFeaturePyramid(path, image, sbin, levelsPerOctave, padx, pady, options, pyramid);
    return pyramid;
}

void buildFeatureLevels(PyramidPath path, const ImageView& image, int sbin, int levelsPerOctave,
                        const PyramidOptions& options, FeatureLevels& levels) {
    if (path == PyramidPath::Reference) {
        levels = referenceFeatureLevels(image, sbin, levelsPerOctave, options.problems);
        return;
    }
    buildFeatureLevels(image, sbin, levelsPerOctave, options, levels);
}

FeatureLevels buildFeatureLevels(PyramidPath path, const ImageView& image, int sbin, int levelsPerOctave,
                                 const PyramidOptions& options) {
    FeatureLevels levels;
    buildFeatureLevels(path, image, sbin, levelsPerOctave, options, levels);
    return levels;
}

PyramidPath pyramidPathOf(const ScoringPaths& paths) {
    return paths.reference ? PyramidPath::Reference : PyramidPath::Fast;
}

void convolvePyramid(const PreparedModel& model, Workspace& workspace, const ScoringPaths& paths,
                     const Parallelism& parallel, const ProblemReport& problems) {
    // Only the reference branch takes problems, and only the fast branch uses parallel and the
    // target.
    if (paths.reference) {
        convolveByThreads(model, workspace, problems);
    } else {
        convolveTerminals(model, workspace, paths.target, parallel);
    }
}

void applyGrammar(const PreparedModel& model, Workspace& workspace, const ScoringPaths& paths,
                  const Parallelism& parallel) {
    if (paths.reference) {
        applyGrammarStepByStep(model, workspace);
    } else {
        applyGrammarInWaves(model, workspace, paths.target, parallel);
    }
}

void scorePyramid(const PreparedModel& model, Workspace& workspace, const ScoringPaths& paths,
                  const Parallelism& parallel, const ProblemReport& problems) {
    // Convolution must come first, because the grammar steps read the terminals' maps it writes.
    convolvePyramid(model, workspace, paths, parallel, problems);
    applyGrammar(model, workspace, paths, parallel);
}

}  // namespace drovan
