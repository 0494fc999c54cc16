// The frames of a video file as its decoder produces them, each at its own
// size. OpenCV's FFmpeg capture keeps converting into a buffer of the size
// the stream started with, so when the size changes mid-stream it hands
// back copies of an earlier frame; this reader decodes the stream itself
// and never does. For a video whose size does not change its frames are,
// bit for bit, those of cv::VideoCapture with the FFmpeg backend: the same
// conversion to BGR over the decoder's coded picture, and the same turn by
// the stream's display rotation.
#ifndef DROVAN_TOOLS_VIDEO_FRAMES_H
#define DROVAN_TOOLS_VIDEO_FRAMES_H

#include <opencv2/core.hpp>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

// How long a live source may keep the reader waiting, and how often it is
// opened again once it broke.
struct StreamLimits {
    // The longest wait for data: for opening the source, and for each read.
    std::chrono::milliseconds wait{10000};
    // Attempts to open the source again after it ended or broke, in a row:
    // a reconnection that gives a frame starts the count over.
    int reconnections = 3;
    // The pause before each attempt.
    std::chrono::milliseconds pause{1000};
    // Called while waiting; true gives up the wait at once (the source then
    // ends, with no reconnection).
    std::function<bool()> stop;
};

// Why a live source gave no further frame.
enum class StreamEnd {
    None,      // it has not ended, or the video is a file
    Closed,    // the sender ended it
    Stalled,   // no data for StreamLimits::wait
    Broken,    // a read failed, or its frames could not be decoded
    Stopped,   // StreamLimits::stop asked for it
};

// A network stream (rtsp, rtsps, http, https, udp, tcp, rtp URL) or a
// camera device (/dev/videoN, /dev/v4l/...), told by the name alone.
bool isLiveSource(const std::string& source);
bool isCameraDevice(const std::string& source);

class VideoFrames {
public:
    // ensures: opened() tells whether path is a video with a stream that
    //          can be decoded.
    explicit VideoFrames(const std::string& path);

    // A live source: a network stream (see isLiveSource) or a camera device,
    // read through V4L2. No wait for it lasts longer than limits.wait; when
    // it ends or breaks, grab() opens it again up to limits.reconnections
    // times, and frames go on counting across the reconnections.
    // ensures: opened() tells whether a stream that can be decoded was
    //          found; openError() says why not.
    VideoFrames(const std::string& source, const StreamLimits& limits);
    ~VideoFrames();
    VideoFrames(const VideoFrames&) = delete;
    VideoFrames& operator=(const VideoFrames&) = delete;

    bool opened() const;

    // ensures: true when the decoder produced the next frame, whose size
    //          size() then gives; false at the end of the video and when no
    //          further frame can be decoded (and for every call after).
    bool grab();

    // requires: the last grab() returned true.
    // ensures: that frame as the size the video shows it at, after the
    //          display rotation (width and height swapped for a quarter
    //          turn).
    cv::Size size() const;

    // requires: the last grab() returned true.
    // ensures: that frame, 8-bit BGR, as the video shows it.
    // throws: cv::Exception or std::bad_alloc when it cannot be converted.
    cv::Mat retrieve() const;

    // requires: the last grab() returned true.
    // ensures: when that frame is to be shown, in seconds from the start of
    //          the stream, from the container's timestamps; empty when the
    //          frame carries none.
    std::optional<double> secondsFromStart() const;

    // requires: opened() is false.
    // ensures: why the source could not be opened, in words for a message;
    //          for a file, a general reason.
    std::string openError() const;

    // requires: grab() returned false on a live source.
    // ensures: why it ended, and how many reconnections were tried after it
    //          last gave a frame.
    StreamEnd streamEnd() const;
    int reconnectionsTried() const;
    // The same in words for a message: "no data for 10 seconds", "the
    // sender ended the stream", ...
    std::string streamEndText() const;

    // The frame count the container states, or its duration times its
    // frame rate; 0 when it tells neither.
    double announcedFrames() const;
    // The frame rate the container states; 0 when it states none.
    double framesPerSecond() const;

private:
    struct Decoder;
    std::unique_ptr<Decoder> decoder_;
    std::string openError_;
};

#endif
