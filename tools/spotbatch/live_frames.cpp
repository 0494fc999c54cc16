/*
 * Hands frames from a reader thread to the taker through a one-frame slot. One mutex guards the
 * slot, and one condition variable carries both signals: a frame or the end for take(), a free
 * slot or the taker's leaving for offer(). The failure fields are written without the lock and
 * become readable once take() has seen ended_ under it.
 */
#include "live_frames.h"

#include <new>
#include <utility>

namespace spotbatch {

LiveFrames::LiveFrames(VideoFrames& source, int every, long firstNumber, bool keepingUp, std::atomic<bool>& abandon)
    : source_(source), every_(every), firstNumber_(firstNumber), keepingUp_(keepingUp), abandon_(abandon) {
    reader_ = std::thread(&LiveFrames::read, this);
}

LiveFrames::~LiveFrames() {
    abandon_ = true;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        leaving_ = true;
    }
    changed_.notify_all();
    reader_.join();
}

std::optional<LiveFrames::Frame> LiveFrames::take() {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [this] { return slot_ || ended_; });
    std::optional<Frame> frame = std::move(slot_);
    // A moved-from optional still holds a value, so without this reset the slot would look full
    // and offer() would wait on it or count a drop.
    slot_.reset();
    if (frame && keepingUp_) {
        frame->time.dropped = droppedSinceTaken_;
        droppedSinceTaken_ = 0;
    }
    lock.unlock();
    changed_.notify_all();
    return frame;
}

void LiveFrames::offer(Frame frame) {
    {
        std::unique_lock<std::mutex> lock(mutex_);
        if (!keepingUp_) {
            changed_.wait(lock, [this] { return !slot_ || leaving_; });
        }
        if (slot_) {
            ++droppedSinceTaken_;
            ++dropped_;
        }
        slot_ = std::move(frame);
    }
    changed_.notify_all();
}

void LiveFrames::read() {
    long n = firstNumber_;
    try {
        // The number also advances for skipped frames: from 0 with every_ 3, frames 0, 3 and 6 are
        // retrieved, the others only grabbed.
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
