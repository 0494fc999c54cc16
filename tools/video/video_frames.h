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

#include <memory>
#include <optional>
#include <string>

class VideoFrames {
public:
    // ensures: opened() tells whether path is a video with a stream that
    //          can be decoded.
    explicit VideoFrames(const std::string& path);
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

    // The frame count the container states, or its duration times its
    // frame rate; 0 when it tells neither.
    double announcedFrames() const;
    // The frame rate the container states; 0 when it states none.
    double framesPerSecond() const;

private:
    struct Decoder;
    std::unique_ptr<Decoder> decoder_;
};

#endif
