/*
 * Hands frames from a reading thread to the taker through a single slot: offer() replaces a frame
 * still waiting there, and take() empties it. mutex_ guards the slot and the end flag, and
 * changed_ wakes the taker on a new frame or the end.
 */
#include "realtime.h"

#include <new>
#include <utility>

namespace spotbatch {

NewestFrame::NewestFrame(VideoFrames& source, int every, std::atomic<bool>& abandon)
    : source_(source), every_(every), abandon_(abandon) {
    reader_ = std::thread(&NewestFrame::read, this);
}

NewestFrame::~NewestFrame() {
    abandon_ = true;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        ended_ = true;
    }
    changed_.notify_all();
    reader_.join();
}

std::optional<NewestFrame::Frame> NewestFrame::take() {
    std::unique_lock<std::mutex> lock(mutex_);
    // A frame still in the slot when the source ends is handed out first; the call after that
    // returns empty.
    changed_.wait(lock, [this] { return slot_ || ended_; });
    std::optional<Frame> frame = std::move(slot_);
    slot_.reset();
    if (frame) {
        // If frames 0, 1 and 2 are offered before the first take, it gets frame 2 with dropped at
        // 2.
        frame->time.dropped = droppedSinceTaken_;
        droppedSinceTaken_ = 0;
    }
    return frame;
}

void NewestFrame::offer(Frame frame) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (slot_) {
            ++droppedSinceTaken_;
            ++dropped_;
        }
        slot_ = std::move(frame);
    }
    changed_.notify_all();
}

void NewestFrame::read() {
    long n = 0;
    try {
        for (; !abandon_ && source_.grab(); ++n) {
            if (n % every_ != 0) {
                continue;
            }
            offer({source_.retrieve(), n, FrameTime{source_.secondsFromStart(), source_.framesPerSecond()}});
        }
    } catch (const cv::Exception& e) {
        failure_ = "cannot decode the frame: " + e.err;
        failedFrame_ = n;
    } catch (const std::bad_alloc&) {
        failure_ = "out of memory";
        failedFrame_ = n;
    }
    {
        std::lock_guard<std::mutex> lock(mutex_);
        ended_ = true;
    }
    changed_.notify_all();
}

}  // namespace spotbatch
