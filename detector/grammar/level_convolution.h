// The filters applied to each level of a pyramid as soon as its features
// are final, on the threads that the pyramid's construction leaves idle.
//
// The convolution of a level reads that level's features alone, and every
// response element is the same sum whatever columns one call covers, so the
// responses are the same, bit for bit, as when the whole pyramid is built
// first and then convolved.
#ifndef DROVAN_GRAMMAR_LEVEL_CONVOLUTION_H
#define DROVAN_GRAMMAR_LEVEL_CONVOLUTION_H

#include "features/pyramid.h"
#include "grammar/convolution.h"
#include "grammar/prepared_model.h"
#include "grammar/workspace.h"
#include "numeric/feature_map.h"
#include "numeric/parallel.h"

#include <atomic>
#include <deque>
#include <memory>
#include <vector>

namespace drovan {

// One detection's convolution, level by level, as a follower of its
// pyramid's construction. Used by one construction and one detection at a
// time.
class LevelConvolution final : public LevelFollower {
public:
    // requires: allocateMaps (and scoreOnly, when the detection scores
    //           some levels only) ran on workspace for the pyramid about to
    //           be built; building holds its maps (of every level, sized)
    //           and outlives the construction.
    // throws: as ResponseKernel(target).
    LevelConvolution(const PreparedModel& model, Workspace& workspace, VectorTarget target,
                     std::vector<FeatureMap>& building);
    LevelConvolution(const LevelConvolution&) = delete;
    LevelConvolution& operator=(const LevelConvolution&) = delete;

    // ensures: the filters of every terminal the workspace computes at
    //          these levels are queued, in pieces of whole response columns
    //          each of about the same work, level after level (the
    //          largest first) and the costliest first within a level; a
    //          level with none has its features released at once.
    void levelsDone(const std::vector<int>& levels) override;

    // ensures: one queued piece has run (its terminal's map complete once
    //          its last piece has, the level's features released once its
    //          last filter has); false when none was queued.
    bool runOne() override;

    // requires: no runOne runs; the workspace has taken the maps that were
    //           being built (their values where they were).
    // ensures: the features are read, and released, through the workspace
    //          from now on.
    void readFromWorkspace();

    // requires: as readFromWorkspace, which ran.
    // ensures: every queued piece has run, side by side on the budget.
    // throws: as parallel.forEach.
    void finish(const Parallelism& parallel);

private:
    struct Piece {
        int level;
        int pair;                   // the (terminal, level) map it fills part of
        const FilterWeights* filter;  // none: the map is all floor
        int x0;
        int x1;
        double cost;
    };
    struct Pair {
        double* map;
        int responseRows;
        int responseCols;
        std::atomic<int> remaining;
    };

    const FeatureMap& features(int l) const;
    void releaseFeatures(int l);
    void run(const Piece& piece);
    void queueLevel(int l, std::vector<Piece>& pieces);

    const PreparedModel& model_;
    Workspace& workspace_;
    ResponseKernel kernel_;
    std::vector<FeatureMap>* building_;
    std::vector<Piece> pieces_;
    std::deque<Pair> pairs_;  // appended between loops only: its elements stay in place
    std::unique_ptr<std::atomic<int>[]> levelPieces_;
    std::atomic<int> next_{0};
};

}  // namespace drovan

#endif
