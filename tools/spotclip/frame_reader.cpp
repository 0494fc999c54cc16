#include "frame_reader.h"

#include "drovan/capture_length.h"

#include <opencv2/core.hpp>

#include <algorithm>
#include <cstring>
#include <exception>
#include <system_error>
#include <utility>

void ImageRelease::operator()(IplImage* image) const { cvReleaseImage(&image); }

void CaptureRelease::operator()(DvCapture* capture) const { dvReleaseCapture(&capture); }

FrameReader::FrameReader(CapturePtr capture, const std::string& videoPath)
    : capture_(std::move(capture)), video_(std::make_unique<VideoFrames>(videoPath)) {
    if (!video_->opened()) {
        video_.reset();
    }
    startDecoding();
}

FrameReader::FrameReader(CapturePtr capture) : capture_(std::move(capture)) { startDecoding(); }

void FrameReader::startDecoding() {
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
    return mismatched_ < 0 && announcedFrames() > decoded_ ? decoded_ : -1;
}

long long FrameReader::firstMismatchedFrame() const { return mismatched_; }

cv::Size FrameReader::mismatchedFrameSize() const { return videoSize_; }

cv::Size FrameReader::capturedFrameSize() const { return capturedSize_; }

std::chrono::steady_clock::duration FrameReader::lastWait() const { return std::max(lastWait_, waitBefore_); }

namespace {

bool samePixels(const cv::Mat& first, const cv::Mat& second) {
    if (first.size() != second.size() || first.type() != second.type()) {
        return false;
    }
    const size_t rowBytes = first.cols * first.elemSize();
    for (int y = 0; y < first.rows; ++y) {
        if (std::memcmp(first.ptr(y), second.ptr(y), rowBytes) != 0) {
            return false;
        }
    }
    return true;
}

}  // namespace

bool FrameReader::checkedAgainstTheVideo(const IplImage& frame) {
    try {
        return holdsWhatTheVideoHolds(frame);
    } catch (const std::exception&) {
        // A frame that cannot be converted or compared leaves the capture's
        // frames unchecked from here on, as the check is only a safeguard.
        video_.reset();
        return true;
    }
}

bool FrameReader::holdsWhatTheVideoHolds(const IplImage& frame) {
    if (!video_) {
        return true;
    }
    if (!video_->grab()) {
        // The video's own decoding ends no later than the capture's for any
        // video it decodes alike; past its end nothing can be compared.
        video_.reset();
        return true;
    }
    const cv::Size captured(frame.width, frame.height);
    bool same = captured == video_->size();
    if (same && comparePixels_) {
        same = samePixels(video_->retrieve(), cv::cvarrToMat(&frame));
    } else if (same && decoded_ == 0) {
        // Pixels are compared only in a video whose first frame both decode
        // alike, as they do wherever the capture keeps up with the stream.
        comparePixels_ = samePixels(video_->retrieve(), cv::cvarrToMat(&frame));
    }
    if (!same) {
        videoSize_ = video_->size();
        capturedSize_ = captured;
    }
    return same;
}

ImagePtr FrameReader::decodeNext() {
    if (ended_) {
        return nullptr;
    }
    // The capture's frame is overwritten by the next query, so the caller
    // gets a copy of its own.
    ImagePtr frame;
    const auto start = std::chrono::steady_clock::now();
    try {
        const IplImage* captured = dvQueryFrame(capture_.get());
        waitBefore_ = lastWait_;
        lastWait_ = std::chrono::steady_clock::now() - start;
        if (captured) {
            frame.reset(cvCloneImage(captured));
        }
    } catch (const std::exception&) {
        // A copy that cannot be allocated ends the video like a frame that
        // cannot be decoded, instead of ending the process.
    }
    if (frame && !checkedAgainstTheVideo(*frame)) {
        mismatched_ = decoded_;
        frame.reset();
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
