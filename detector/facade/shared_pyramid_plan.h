// What a detection of several models on one set of unpadded levels will do:
// models of one cell size and one number of levels per octave share the
// levels the image gives, each pads them by its own padding and scores them.
// A large image builds, scores and backtracks the shared levels in groups
// of whole chains, every model on each group before the next is built, so
// that the detection holds one group of levels and one model's maps at a
// time.
#ifndef DROVAN_FACADE_SHARED_PYRAMID_PLAN_H
#define DROVAN_FACADE_SHARED_PYRAMID_PLAN_H

#include "facade/detection_plan.h"
#include "grammar/prepared_model.h"
#include "numeric/byte_count.h"

#include <cstddef>
#include <vector>

namespace drovan {

struct SharedPyramidPlan {
    // One per model, in the order given; with several groups every plan has
    // the same groups of chains, in the same order, and needs what the
    // models need together.
    std::vector<DetectionPlan> plans;
    // Per group: the unpadded levels of its chains, which stay while every
    // model scores them.
    std::vector<ByteCount> sharedBytes;
    // Per group: the most it holds, its unpadded levels with the arrays of
    // their construction or the padded levels and maps of the largest model.
    std::vector<ByteCount> groupBytes;
    // The most the detection holds before its candidates are known.
    ByteCount needed;

    // Whether the shared levels are built and scored in more than one group.
    bool byGroups() const { return groupBytes.size() > 1; }
};

// requires: models is not empty; every model gives a pyramid and they share
//           their cell size and levels per octave.
// ensures: the plan of their detection on an image of rows x cols pixels of
//          the given channels. Every level at once (each plan as with
//          choices.groupBytes 0, their need the unpadded levels and the
//          largest model's) unless every model may score in groups and the
//          unpadded levels with the largest model's features and maps
//          exceed choices.groupBytes: then groups of consecutive chains,
//          the finest first, as many in a group as keep its bytes within
//          choices.groupBytes (a chain larger than that on its own), when
//          that makes more than one.
SharedPyramidPlan planSharedPyramid(const std::vector<const PreparedModel*>& models, int rows, int cols,
                                    int channels, const PlanChoices& choices);

// ensures: the models in sets that share one set of levels, each set in
//          the order given and the sets in the order of their first model:
//          models that give a pyramid of one cell size and one number of
//          levels per octave together, every other model alone.
std::vector<std::vector<std::size_t>> modelsSharingLevels(const std::vector<const PreparedModel*>& models);

}  // namespace drovan

#endif
