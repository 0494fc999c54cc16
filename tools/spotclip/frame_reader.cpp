#include "frame_reader.h"

#include "drovan/capture_length.h"

#include <exception>
#include <system_error>
#include <utility>

void ImageRelease::operator()(IplImage* image) const { cvReleaseImage(&image); }

void CaptureRelease::operator()(DvCapture* capture) const { dvReleaseCapture(&capture); }

FrameReader::FrameReader(CapturePtr capture) : capture_(std::move(capture)) {
    try {
        decoder_ = std::thread(&FrameReader::decodeAhead, this);
    } catch (const std::system_error&) {
        // No thread to spare: next() decodes each frame itself.
    }
}

FrameReader::~FrameReader() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
    }
    changed_.notify_all();
    if (decoder_.joinable()) {
        decoder_.join();
    }
}

ImagePtr FrameReader::next() {
    if (finished_) {
        return nullptr;
    }
    ImagePtr frame;
    if (decoder_.joinable()) {
        std::unique_lock<std::mutex> lock(mutex_);
        changed_.wait(lock, [this] { return slot_.filled; });
        frame = std::move(slot_.frame);
        slot_.filled = false;
        lock.unlock();
        changed_.notify_all();
    } else {
        frame = decodeNext();
    }
    finished_ = !frame;
    return frame;
}

long long FrameReader::announcedFrames() const { return dvCaptureFrameCount(capture_.get()); }

long long FrameReader::firstMissingFrame() const {
    return announcedFrames() > decoded_ ? decoded_ : -1;
}

ImagePtr FrameReader::decodeNext() {
    if (ended_) {
        return nullptr;
    }
    // The capture's frame is overwritten by the next query, so the caller
    // gets a copy of its own.
    ImagePtr frame;
    try {
        if (const IplImage* captured = dvQueryFrame(capture_.get())) {
            frame.reset(cvCloneImage(captured));
        }
    } catch (const std::exception&) {
        // A copy that cannot be allocated ends the video like a frame that
        // cannot be decoded, instead of ending the process.
    }
    if (frame) {
        ++decoded_;
    } else {
        ended_ = true;
    }
    return frame;
}

void FrameReader::decodeAhead() {
    for (bool end = false; !end;) {
        {
            std::unique_lock<std::mutex> lock(mutex_);
            changed_.wait(lock, [this] { return stopping_ || !slot_.filled; });
            if (stopping_) {
                return;
            }
        }
        ImagePtr frame = decodeNext();
        end = !frame;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            slot_.frame = std::move(frame);
            slot_.filled = true;
        }
        changed_.notify_all();
    }
}
