// Detections that Ctrl-C can stop: the interpreter handles signals only on
// its main thread, between bytecodes, so a long call made there would hold
// back KeyboardInterrupt until it returned.
#ifndef DROVAN_PYTHON_INTERRUPTIBLE_H
#define DROVAN_PYTHON_INTERRUPTIBLE_H

#include <drovan/detector.hpp>

#include <functional>

namespace drovan_python {

// requires: the calling thread holds the interpreter's lock; detection
//           runs one library call with the options it is given.
// ensures: detection has run, without the interpreter's lock, with options
//          whose stop token is this call's own. On the interpreter's main
//          thread it runs on a thread of its own while the caller waits
//          and lets the interpreter handle the signals that arrived, every
//          few tens of milliseconds; a handler that raises (SIGINT's
//          KeyboardInterrupt) stops the detection, and its exception is
//          raised once the detection has returned. Elsewhere it runs on
//          the calling thread.
// throws: pybind11::error_already_set with the handler's exception; else
//         what detection threw.
void runInterruptibly(drovan::Options options, const std::function<void(const drovan::Options&)>& detection);

}  // namespace drovan_python

#endif
