#include "interruption.h"

#include <unistd.h>

#include <csignal>

namespace spotbatch {

namespace {

// How long the run may take to reach a point where it notices the
// interruption: a detection stops within a tenth of a second, but reading or
// writing one very large image cannot be stopped. A second interruption ends
// the process at once.
constexpr unsigned kGraceSeconds = 3;

// Made before main, so that a handler never allocates.
const drovan::StopSource gStop;
volatile sig_atomic_t gSignal = 0;

extern "C" void endAfterGrace(int) { raise(gSignal); }

}  // namespace

drovan::StopToken interruptionToken() { return gStop.token(); }

bool stopTheRunFor(int signal) noexcept {
    if ((signal != SIGINT && signal != SIGTERM) || gSignal != 0) {
        return false;
    }
    gSignal = signal;
    gStop.requestStop();
    struct sigaction backstop = {};
    backstop.sa_handler = endAfterGrace;
    sigemptyset(&backstop.sa_mask);
    sigaction(SIGALRM, &backstop, nullptr);
    alarm(kGraceSeconds);
    return true;
}

void stopTheRunsDetections() noexcept { gStop.requestStop(); }

Interrupted::Interrupted() : std::runtime_error("interrupted") {}

void throwIfInterrupted() {
    if (gSignal != 0) {
        throw Interrupted();
    }
}

void endIfInterrupted() {
    if (gSignal != 0) {
        raise(gSignal);
    }
}

}  // namespace spotbatch
