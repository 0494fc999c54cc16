// SIGINT and SIGTERM during a run: the detection under way is stopped, the
// run stops where it is, and the process then ends as the signal ends it, the
// copies' temporary files removed and the records' partial file kept with
// every input finished. Ending through the run rather than in the middle of
// whatever it does leaves no record half written, on a stream or in the file.
#ifndef DROVAN_SPOTBATCH_INTERRUPTION_H
#define DROVAN_SPOTBATCH_INTERRUPTION_H

#include <drovan/detector.hpp>

#include <stdexcept>

namespace spotbatch {

// The stop token of every detection of the run, raised by its interruption.
drovan::StopToken interruptionToken();

// requires: called from the handler of signal (async-signal-safe).
// ensures: true for the run's first SIGINT or SIGTERM: the run's detections
//          are stopped, and the process ends as the signal would have within
//          three seconds, when the run has not ended it before then
//          (endIfInterrupted). False for any other signal and for a second
//          interruption, which the handler ends the process for at once.
bool stopTheRunFor(int signal) noexcept;

// ensures: every detection of the run still under way ends soon, as an
//          interruption ends it, without the run counting as interrupted:
//          for a run that ends early for a reason of its own (its output
//          failed), so that it does not wait for detections in flight whose
//          records would never be written.
void stopTheRunsDetections() noexcept;

// Where the run notices that it was interrupted.
class Interrupted : public std::runtime_error {
public:
    Interrupted();
};

// throws: Interrupted once the run was interrupted.
void throwIfInterrupted();

// ensures: nothing when the run was not interrupted; otherwise the process
//          ends as the interrupting signal would have, raised again so that
//          its handler removes the pending temporary files first.
void endIfInterrupted();

}  // namespace spotbatch

#endif
