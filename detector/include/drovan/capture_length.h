// The length that a video announces, beside the frame-by-frame input of
// drovan.h. Compared with the frames that could be decoded, it tells a video
// that was cut short or damaged from one that ended where it said it would
// (spotclip warns of the first).
#ifndef DROVAN_CAPTURE_LENGTH_H
#define DROVAN_CAPTURE_LENGTH_H

#include "drovan.h"

// The number of frames that the video's container announces: the count that
// it states, or its duration times its frame rate when it states none, as
// read when the capture was opened.
// ensures: that number, at least 1; -1 for a null capture or a container
//          that announces no usable length.
DROVAN_EXPORT long long dvCaptureFrameCount(const DvCapture* capture);

#endif
