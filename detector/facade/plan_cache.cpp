/*
 * Keeps a few detection plans in a list ordered by last use, guarded by one mutex. A hit moves to
 * the front; a miss is planned with the mutex released, then inserted under a second lock. Plans
 * are shared and const, so one dropped from the list lives on while a caller holds it.
 */
#include "facade/plan_cache.h"

#include "numeric/parallel.h"

#include <algorithm>

namespace drovan {

// Models compare by address, not by content. A choice that affects the plan must be compared here,
// or a lookup could return a plan made for other choices.
bool PlanCache::Key::operator==(const Key& other) const {
    return model == other.model && rows == other.rows && cols == other.cols && channels == other.channels &&
           choices.everyMap == other.choices.everyMap && choices.withBoxesAndInfo == other.choices.withBoxesAndInfo &&
           choices.reference == other.choices.reference && choices.groupBytes == other.choices.groupBytes &&
           cpus == other.cpus;
}

std::shared_ptr<const DetectionPlan> PlanCache::planFor(const PreparedModel& model, int rows, int cols, int channels,
                                                        const PlanChoices& choices) {
    const Key key{&model, rows, cols, channels, choices, availableCpus()};
    {
        std::lock_guard<std::mutex> lock(mutex_);
        const auto found = std::find_if(entries_.begin(), entries_.end(), [&](const Entry& e) { return e.key == key; });
        if (found != entries_.end()) {
            // With C found, A B C D becomes C A B D.
            std::rotate(entries_.begin(), found, found + 1);
            return entries_.front().plan;
        }
    }
    // Planned outside the lock: callers of other shapes need not wait.
    auto plan = std::make_shared<const DetectionPlan>(planDetection(model, rows, cols, channels, choices));
    std::lock_guard<std::mutex> lock(mutex_);
    if (std::any_of(entries_.begin(), entries_.end(), [&](const Entry& e) { return e.key == key; })) {
        return plan;  // another caller planned the same shape meanwhile
    }
    entries_.insert(entries_.begin(), Entry{key, plan});
    if (entries_.size() > kPlansKept) {
        entries_.pop_back();
    }
    return plan;
}

}  // namespace drovan
