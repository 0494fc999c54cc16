// The maps that backtracking reads in a detection that scores its levels in
// groups, as views into the workspace, one group after another.
#ifndef DROVAN_GRAMMAR_EXTRACTION_MAPS_H
#define DROVAN_GRAMMAR_EXTRACTION_MAPS_H

#include "grammar/extraction.h"
#include "grammar/prepared_model.h"
#include "grammar/workspace.h"

#include <vector>

namespace drovan {

// The views of one group of levels at a time, laid out once for every level
// of the detection: laying out the views of a grammar of many symbols and
// rules costs more than pointing one group's levels at their maps, and a
// detection in groups backtracks once per group. Such a detection records
// the windows alone, for which backtracking looks up the start symbol's
// rules and nothing below them: only the start symbol's views are pointed.
class GroupViews {
public:
    // requires: one model at every call, whose windows are backtracked
    //           alone (model.windowsAlone()); the workspace's maps are laid
    //           out for the detection (allocateMaps ran); levels lie in
    //           [0, numlevels()).
    // ensures: the views of the start symbol's maps that the workspace
    //          holds at these levels, laid out as derivationMaps lays them
    //          out, and no other view. Valid until the next call or until
    //          the workspace's maps change.
    const DerivationMaps& of(const PreparedModel& model, const Workspace& workspace, const std::vector<int>& levels);

private:
    DerivationMaps maps_;
    int numlevels_ = -1;
    std::vector<int> levels_;  // the levels the views point at
};

}  // namespace drovan

#endif
