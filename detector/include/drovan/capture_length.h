// The length that a video announces, beside the frame-by-frame input of
// drovan.h. The programs of this project compare it with the frames that
// could be decoded, to tell a video that was cut short or damaged from one
// that ended where it said it would. It is exported from the library but not
// part of its public header.
#ifndef DROVAN_FACADE_LEGACY_CAPTURE_LENGTH_H
#define DROVAN_FACADE_LEGACY_CAPTURE_LENGTH_H

#include "drovan.h"

// The number of frames that the video's container announces: the count that
// it states, or its duration times its frame rate when it states none, as
// read when the capture was opened.
// ensures: that number, at least 1; -1 for a null capture or a container
//          that announces no usable length.
DROVAN_EXPORT long long dvCaptureFrameCount(const DvCapture* capture);

#endif
