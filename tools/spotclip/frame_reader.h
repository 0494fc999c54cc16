// How the video tool reads its frames: one frame ahead of their use, so that
// the next frame is decoded while the current one is being searched.
#ifndef DROVAN_TOOLS_FRAME_READER_H
#define DROVAN_TOOLS_FRAME_READER_H

#include "drovan.h"
#include "video_frames.h"

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

// Releases an image with cvReleaseImage.
struct ImageRelease {
    void operator()(IplImage* image) const;
};
using ImagePtr = std::unique_ptr<IplImage, ImageRelease>;

// Releases a capture with dvReleaseCapture.
struct CaptureRelease {
    void operator()(DvCapture* capture) const;
};
using CapturePtr = std::unique_ptr<DvCapture, CaptureRelease>;

// Hands out the frames of a capture in order, each as an image of its own. A
// thread of the reader decodes at most one frame beyond the one last handed
// out and waits until that one has been taken. When no thread can be started
// the frames are decoded on the caller's thread instead, with the same
// results.
//
// Every captured frame is checked against the video's own decoding of it:
// the capture keeps the size the stream started with and, when the size
// changes mid-stream, hands back copies of an earlier frame or frames
// converted at the wrong size. The video ends before the first frame that
// is not what the video holds: one of another size than the decoder's, or,
// in a video whose first frame both decode alike, one of other pixels.
class FrameReader {
public:
    // Takes over capture, opened on the file at videoPath, and starts
    // decoding its first frame.
    // requires: capture is not null.
    FrameReader(CapturePtr capture, const std::string& videoPath);

    // Takes over capture, opened on a live source (a stream or a camera),
    // and starts reading its first frame. A live source cannot be decoded a
    // second time, so its frames are handed out as the capture gives them,
    // unchecked.
    // requires: capture is not null.
    explicit FrameReader(CapturePtr capture);

    // Stops decoding (the frame being decoded, if any, is finished first)
    // and releases the capture.
    ~FrameReader();

    FrameReader(const FrameReader&) = delete;
    FrameReader& operator=(const FrameReader&) = delete;

    // ensures: the next frame of the video, a copy that the caller owns and
    //          that no later decoding touches; null once the capture yields
    //          no more frames, and for every call after that.
    ImagePtr next();

    // Where the video ended before its announced length.
    // requires: next() has returned null.
    // ensures: the index (0 for the first frame) of the first frame that
    //          could not be decoded when the video announced more frames
    //          than were decoded; -1 otherwise.
    long long firstMissingFrame() const;

    // requires: next() has returned null.
    // ensures: the number of frames that the video announced, or -1.
    long long announcedFrames() const;

    // Where the video ended on a frame that the capture could not hand over
    // as the video holds it.
    // requires: next() has returned null.
    // ensures: the index of that frame; -1 when there was none.
    long long firstMismatchedFrame() const;

    // requires: next() has returned null.
    // ensures: how long the capture waited at the end: the longer of its
    //          last two queries, as a capture that gives up waiting may
    //          still hand over a frame that its decoder held, and give
    //          nothing at the next query.
    std::chrono::steady_clock::duration lastWait() const;

    // requires: firstMismatchedFrame() >= 0.
    // ensures: the size of that frame in the video, and in the capture.
    cv::Size mismatchedFrameSize() const;
    cv::Size capturedFrameSize() const;

private:
    // One frame in the hand-over slot; null for the end of the video.
    struct Slot {
        ImagePtr frame;
        bool filled = false;
    };

    ImagePtr decodeNext();
    void decodeAhead();
    bool checkedAgainstTheVideo(const IplImage& frame);
    bool holdsWhatTheVideoHolds(const IplImage& frame);
    void startDecoding();

    CapturePtr capture_;
    // The video's own decoding, one frame along with the capture; null once
    // it has no frame to compare with.
    std::unique_ptr<VideoFrames> video_;
    bool comparePixels_ = false;  // the first frames of both were alike
    // Touched only by whichever thread decodes; read by the caller once the
    // end has been handed over.
    long long decoded_ = 0;
    bool ended_ = false;  // the capture has yielded no frame
    long long mismatched_ = -1;
    std::chrono::steady_clock::duration lastWait_{}, waitBefore_{};  // of the last two queries
    cv::Size videoSize_, capturedSize_;  // of the mismatched frame
    // The caller's side: the end has been handed out.
    bool finished_ = false;

    std::mutex mutex_;
    std::condition_variable changed_;
    Slot slot_;
    bool stopping_ = false;
    std::thread decoder_;  // not joinable when frames are decoded on next()
};

#endif
