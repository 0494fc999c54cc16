// The workspace each facade model keeps between detections, so that a run
// over the frames of a video reuses its buffers instead of mapping fresh
// memory for every frame. The record cannot hold it itself: its layout is
// part of the public header.
#ifndef DROVAN_FACADE_LEGACY_DETECTION_WORKSPACES_H
#define DROVAN_FACADE_LEGACY_DETECTION_WORKSPACES_H

#include "drovan.h"
#include "grammar/workspace.h"

#include <memory>

namespace drovan {

// ensures: the workspace the model's last detection left, or a new one. The
//          caller holds it alone until it gives it back.
std::unique_ptr<Workspace> takeDetectionWorkspace(const Model* model);

// ensures: the model keeps workspace (without its pyramid) for its next
//          detection; one it kept before is released.
void keepDetectionWorkspace(const Model* model, std::unique_ptr<Workspace> workspace);

// ensures: the workspace the model kept, if any, is released.
void forgetDetectionWorkspace(const Model* model);

}  // namespace drovan

#endif
