// Keeping up with a live stream: its frames are read on a thread of their
// own as fast as the sender sends them, and the detection takes the newest;
// the frames it had no time for are dropped and counted.
#ifndef DROVAN_SPOTBATCH_REALTIME_H
#define DROVAN_SPOTBATCH_REALTIME_H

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

class NewestFrame {
public:
    struct Frame {
        cv::Mat image;   // 8-bit BGR, the taker's own
        long number;     // the source's frame index, from 0
        FrameTime time;  // with dropped: the frames since the one taken before
    };

    // Starts reading source, opened on a live stream, and offering the
    // frames 0, every, 2 * every, ... of it. abandon is raised when the
    // reader goes, so that source's StreamLimits::stop ends a read under way.
    // requires: every >= 1; source and abandon outlive the reader.
    // throws: std::system_error when no thread can be started.
    NewestFrame(VideoFrames& source, int every, std::atomic<bool>& abandon);

    // Stops reading (a read under way is given up) and waits for the thread.
    ~NewestFrame();

    NewestFrame(const NewestFrame&) = delete;
    NewestFrame& operator=(const NewestFrame&) = delete;

    // ensures: the newest offered frame not yet taken, waiting for one when
    //          there is none; empty once the source has ended and every frame
    //          was taken or dropped. The source may be asked why it ended
    //          then.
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
    std::atomic<bool>& abandon_;

    std::mutex mutex_;
    std::condition_variable changed_;
    std::optional<Frame> slot_;
    long droppedSinceTaken_ = 0;
    bool ended_ = false;
    // Written by the reading thread before it sets ended_.
    std::string failure_;
    long failedFrame_ = -1;
    long dropped_ = 0;

    std::thread reader_;
};

}  // namespace spotbatch

#endif
