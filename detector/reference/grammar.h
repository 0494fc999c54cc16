// The reference paths' grammar: every step in symbol order, one after the
// other, each level after the other, its distance transform without vector
// lanes. The oracle of the grammar's waves on the worker pool.
#ifndef DROVAN_REFERENCE_GRAMMAR_H
#define DROVAN_REFERENCE_GRAMMAR_H

#include "grammar/prepared_model.h"
#include "grammar/workspace.h"

namespace drovan {

// requires: the terminals' maps are computed.
// ensures: what applyGrammarInWaves gives, on the calling thread alone; no
//          store is released early.
void applyGrammarStepByStep(const PreparedModel& model, Workspace& workspace);

}  // namespace drovan

#endif
