#pragma once

#include <sys/types.h>

namespace forkedchild {

// ensures: returns true once every worker of the pool has joined one loop
//          (false if they have not within a minute). A thread that is still
//          starting may hold locks of the C library or of a sanitizer's
//          runtime, which a child forked at that moment would inherit held;
//          fork only after this.
bool everyWorkerHasStarted();

// requires: child is a child of this process.
// ensures: returns its exit status; a child that hangs for two minutes is
//          killed, and a child that hangs or ends by a signal adds a test
//          failure and gives -1.
int exitStatusOf(pid_t child);

}  // namespace forkedchild
