/*
 * Runs the model's steps one at a time in stored order, so that a step finds the maps of earlier
 * steps finished at every computed level.
 */
#include "reference/grammar.h"

#include "grammar/scoring.h"

namespace drovan {

void applyGrammarStepByStep(const PreparedModel& model, Workspace& workspace) {
    for (const Step& step : model.steps) {
        const int store = model.valueStore[static_cast<size_t>(step.output)];
        for (int l = 0; l < workspace.numlevels(); ++l) {
            if (workspace.computes(model, store, l)) {
                applyStep(model, workspace, step, l, VectorTarget::kBaseline);
            }
        }
    }
}

}  // namespace drovan
