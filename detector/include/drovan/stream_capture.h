// Live sources for the frame-by-frame input of drovan.h: a network stream or
// a camera, read with dvQueryFrame like a video file. dvQueryFrame gives no
// frame once the source has ended, or has sent nothing for the read
// timeout; dvCaptureFrameCount is -1 for them, as they announce no length.
#ifndef DROVAN_STREAM_CAPTURE_H
#define DROVAN_STREAM_CAPTURE_H

#include "drovan.h"

// A network stream (an rtsp, http, udp, tcp, ... URL) read through OpenCV's
// FFmpeg backend.
// requires: openTimeoutMs and readTimeoutMs above 0: the longest waits for
//           the stream to open and for each frame.
// ensures: a capture that the caller releases with dvReleaseCapture; null
//          when url is null or the stream cannot be opened within the
//          open timeout.
DROVAN_EXPORT DvCapture* dvCreateStreamCapture(const char* url, int openTimeoutMs, int readTimeoutMs);

// A camera device (/dev/videoN) read through OpenCV's V4L2 backend.
// ensures: a capture that the caller releases with dvReleaseCapture; null
//          when device is null or cannot be opened.
DROVAN_EXPORT DvCapture* dvCreateCameraCapture(const char* device);

#endif
