// The plans of the image shapes a detector met last, so that the frames of
// a video or a run of photos of one size plan their detection once: laying
// out a plan takes half a millisecond at 640 x 480 and several at
// 1920 x 1080, as its construction's layout is worked out group by group.
#ifndef DROVAN_FACADE_PLAN_CACHE_H
#define DROVAN_FACADE_PLAN_CACHE_H

#include "facade/detection_plan.h"
#include "grammar/prepared_model.h"

#include <cstddef>
#include <memory>
#include <mutex>
#include <vector>

namespace drovan {

class PlanCache {
public:
    // requires: model outlives the cache's plans of it (a detector's cache
    //           holds plans of its own model only, so this holds).
    // ensures: a plan equal to planDetection(model, rows, cols, channels,
    //          choices) as made now: the one kept for the same model, shape,
    //          choices and CPUs of the process (the construction's working
    //          memory counts a task on every CPU) when there is one, else a
    //          new one, which then replaces the least recently used of the
    //          kept plans. Safe to call from several threads at once.
    std::shared_ptr<const DetectionPlan> planFor(const PreparedModel& model, int rows, int cols, int channels,
                                                 const PlanChoices& choices);

    // The number of shapes kept: a few, for a caller that takes turns
    // between sizes (a detector shared by a photo's and a video's callers).
    static constexpr std::size_t kPlansKept = 4;

private:
    struct Key {
        const PreparedModel* model = nullptr;
        int rows = 0;
        int cols = 0;
        int channels = 0;
        PlanChoices choices;
        int cpus = 0;

        bool operator==(const Key& other) const;
    };
    struct Entry {
        Key key;
        std::shared_ptr<const DetectionPlan> plan;
    };

    std::mutex mutex_;
    std::vector<Entry> entries_;  // the most recently used first
};

}  // namespace drovan

#endif
