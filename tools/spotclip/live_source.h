// spotclip on a live source: a network stream or a camera in place of the
// video file, read through the same frame-by-frame input. A stream's waits
// are bounded by SPOTCLIP_STREAM_TIMEOUT, and its end is said on standard
// error, since a live source has no end of its own.
#ifndef DROVAN_TOOLS_SPOTCLIP_LIVE_SOURCE_H
#define DROVAN_TOOLS_SPOTCLIP_LIVE_SOURCE_H

#include "frame_reader.h"

#include <chrono>
#include <string>

namespace spotclip {

// How long a stream may take to open and to give each frame when the
// environment does not say.
constexpr std::chrono::milliseconds kDefaultStreamTimeout{10000};

// ensures: the wait that SPOTCLIP_STREAM_TIMEOUT gives in seconds (from
//          0.001 to 86400), or kDefaultStreamTimeout when it is not set;
//          when it is set to anything else, a warning on standard error and
//          kDefaultStreamTimeout.
std::chrono::milliseconds streamTimeout();

// ensures: a capture of source (see isLiveSource) whose every wait lasts at
//          most timeout, or null when it cannot be opened.
CapturePtr openLiveCapture(const std::string& source, std::chrono::milliseconds timeout);

// requires: frames.next() has returned null after frameCount frames.
// ensures: a line on standard error that says that the stream ended, and
//          whether it stalled.
void warnStreamEnded(const FrameReader& frames, long long frameCount, std::chrono::milliseconds timeout);

}  // namespace spotclip

#endif
