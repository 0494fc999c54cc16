/*
 * Keeps the idle workspaces in one process-wide table, keyed by the model's address. A detection
 * takes its model's workspace out of the table, works on it without holding the lock and puts it
 * back afterwards; forgetting a model drops its entry.
 */
#include "facade/legacy/detection_workspaces.h"

#include <mutex>
#include <unordered_map>
#include <utility>

namespace drovan {

namespace {

// The mutex guards the table alone: workspaces are built and destroyed outside it, so a large
// allocation or release does not hold up detections with other models.
class IdleWorkspaces {
public:
    // Never destroyed: a model that outlives static destruction may still
    // release its workspace.
    static IdleWorkspaces& shared() {
        static IdleWorkspaces* workspaces = new IdleWorkspaces;
        return *workspaces;
    }

    std::unique_ptr<Workspace> take(const Model* model) {
        std::unique_ptr<Workspace> workspace;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            const auto found = idle_.find(model);
            if (found != idle_.end()) {
                workspace = std::move(found->second);
                // With the entry gone, a second thread that detects with the same model meanwhile
                // finds nothing here and gets a fresh workspace.
                idle_.erase(found);
            }
        }
        return workspace ? std::move(workspace) : std::make_unique<Workspace>();
    }

    // Returns what the model held before, to be released outside the lock.
    std::unique_ptr<Workspace> put(const Model* model, std::unique_ptr<Workspace> workspace) {
        std::lock_guard<std::mutex> lock(mutex_);
        std::unique_ptr<Workspace>& slot = idle_[model];
        // A model without an entry gets an empty slot from the lookup, and the swap then returns
        // null. When two runs with one model overlap, the workspace put back last stays.
        std::swap(slot, workspace);
        return workspace;
    }

    std::unique_ptr<Workspace> remove(const Model* model) {
        std::lock_guard<std::mutex> lock(mutex_);
        const auto found = idle_.find(model);
        if (found == idle_.end()) {
            return nullptr;
        }
        std::unique_ptr<Workspace> workspace = std::move(found->second);
        idle_.erase(found);
        return workspace;
    }

private:
    std::mutex mutex_;
    std::unordered_map<const Model*, std::unique_ptr<Workspace>> idle_;
};

}  // namespace

std::unique_ptr<Workspace> takeDetectionWorkspace(const Model* model) { return IdleWorkspaces::shared().take(model); }

void keepDetectionWorkspace(const Model* model, std::unique_ptr<Workspace> workspace) {
    // The workspace must not be null. Its pyramid goes before it enters the table, so an idle
    // model does not hold on to it.
    workspace->releasePyramid();
    IdleWorkspaces::shared().put(model, std::move(workspace));
}

void forgetDetectionWorkspace(const Model* model) { IdleWorkspaces::shared().remove(model); }

}  // namespace drovan
