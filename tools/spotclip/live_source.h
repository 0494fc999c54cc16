// spotclip on a live source: a network stream or a camera in place of the
// video file, read through the same frame-by-frame input. A stream's waits
// are bounded by SPOTCLIP_STREAM_TIMEOUT, and its end is said on standard
// error, since a live source has no end of its own.
#ifndef DROVAN_TOOLS_SPOTCLIP_LIVE_SOURCE_H
#define DROVAN_TOOLS_SPOTCLIP_LIVE_SOURCE_H

#include "frame_reader.h"

#include <chrono>
#include <cstddef>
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

// The path that the frames of a live source are named from in place of a
// video's path (see frameName): a URL or a device names no folder that the
// tagged and cut images could be saved in, so they go in the current folder,
// under a file name made from the source. The scheme's "://" and a user
// name and password before an "@" are left out, every other byte but
// letters, digits, "." and "-" becomes "_" (a run of them one), and the name
// is cut to kLiveNameBytes, which keeps the longest saved name within a file
// name's 255 bytes.
// requires: isLiveSource(source).
// ensures: "./" + that name, e.g. udp://127.0.0.1:5000 -> ./udp_127.0.0.1_5000,
//          rtsp://viewer:secret@cam.local/live?hd=1 -> ./rtsp_cam.local_live_hd_1,
//          /dev/video0 -> ./dev_video0.
constexpr std::size_t kLiveNameBytes = 200;
std::string liveFramesPath(const std::string& source);

// requires: frames.next() has returned null after frameCount frames.
// ensures: a line on standard error that says that the stream ended, and
//          whether it stalled.
void warnStreamEnded(const FrameReader& frames, long long frameCount, std::chrono::milliseconds timeout);

}  // namespace spotclip

#endif
