// The frames of a live stream, read on a thread of their own and handed to
// the detection one at a time. Every frame is handed over in turn, the reader
// waiting for the detection; or, to keep up with the stream (--realtime),
// the stream is read as fast as the sender sends it and the detection takes
// the newest frame, the ones it had no time for dropped and counted.
#ifndef DROVAN_SPOTBATCH_LIVE_FRAMES_H
#define DROVAN_SPOTBATCH_LIVE_FRAMES_H

#include "records.h"
#include "video_frames.h"

#include <opencv2/core.hpp>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

namespace spotbatch {

class LiveFrames {
public:
    struct Frame {
        cv::Mat image;   // 8-bit BGR, the taker's own
        long number;     // see the constructor
        FrameTime time;  // keepingUp: with dropped, the frames since the one taken before
    };

    // Starts reading source, opened on a live stream. Its frames are
    // numbered from firstNumber on, and those whose number is a multiple of
    // every are offered. abandon is raised when the reader goes, so that
    // source's StreamLimits::stop ends a read under way.
    // requires: every >= 1; source and abandon outlive the reader.
    // throws: std::system_error when no thread can be started.
    LiveFrames(VideoFrames& source, int every, long firstNumber, bool keepingUp, std::atomic<bool>& abandon);

    // Stops reading (a read under way is given up) and waits for the thread.
    ~LiveFrames();

    LiveFrames(const LiveFrames&) = delete;
    LiveFrames& operator=(const LiveFrames&) = delete;

    // ensures: the next offered frame, or when keeping up the newest one not
    //          yet taken, waiting for one when there is none; empty once the
    //          source has ended and every frame was taken or dropped. The
    //          source may be asked why it ended then.
    std::optional<Frame> take();

    // requires: take() returned empty.
    // ensures: why a frame could not be converted, when that ended the
    //          reading ("" when the source itself ended), and its number.
    const std::string& failure() const { return failure_; }
    long failedFrame() const { return failedFrame_; }
    // The offered frames that were replaced by a newer one before they
    // were taken.
    long framesDropped() const { return dropped_; }

private:
    void read();
    void offer(Frame frame);

    VideoFrames& source_;
    const int every_;
    const long firstNumber_;
    const bool keepingUp_;
    std::atomic<bool>& abandon_;

    std::mutex mutex_;
    std::condition_variable changed_;
    std::optional<Frame> slot_;
    long droppedSinceTaken_ = 0;
    bool ended_ = false;    // the reader has ended
    bool leaving_ = false;  // the taker has gone
    // Written by the reading thread before it sets ended_.
    std::string failure_;
    long failedFrame_ = -1;
    long dropped_ = 0;

    std::thread reader_;
};

}  // namespace spotbatch

#endif
