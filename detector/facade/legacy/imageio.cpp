#include "drovan.h"
#include "drovan/capture_length.h"
#include "drovan/stream_capture.h"

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <opencv2/videoio.hpp>

#include <sys/stat.h>

#include <cmath>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>

// OpenCV 4 dropped the plain-function image and video input of its C
// interface, so images and frames are decoded through the C++ interface and
// copied into IplImages that live independently of the cv::Mat buffers.

struct DvCapture {
    cv::VideoCapture video;
    cv::Mat decoded;
    IplImage* frame = nullptr;  // the copy handed out by the last query
    long long announcedFrames = -1;
};

namespace {

int imreadFlags(int flags) {
    if (flags > 0) {
        return cv::IMREAD_COLOR;
    }
    if (flags == 0) {
        return cv::IMREAD_GRAYSCALE;
    }
    return cv::IMREAD_UNCHANGED;
}

// A new IplImage holding its own copy of the pixels of m.
IplImage* copyToIplImage(const cv::Mat& m) {
    IplImage header = cvIplImage(m);
    return cvCloneImage(&header);
}

// Frames are handed out as three-channel 8-bit images whatever the decoder
// delivers, so that every frame is fit for detection.
cv::Mat asColour8U(const cv::Mat& m) {
    cv::Mat bytes;
    if (m.depth() == CV_8U) {
        bytes = m;
    } else {
        m.convertTo(bytes, CV_8U);
    }
    if (bytes.channels() == 3) {
        return bytes;
    }
    cv::Mat colour;
    cv::cvtColor(bytes, colour, bytes.channels() == 4 ? cv::COLOR_BGRA2BGR : cv::COLOR_GRAY2BGR);
    return colour;
}

// OpenCV and its decoders print warnings of their own for files that they
// cannot open; files that are not there at all are turned away before that,
// so callers can report the failure in their own words.
bool isReadableFile(const char* path) {
    struct stat info;
    if (stat(path, &info) != 0 || !S_ISREG(info.st_mode)) {
        return false;
    }
    FILE* file = std::fopen(path, "rb");
    if (!file) {
        return false;
    }
    std::fclose(file);
    return true;
}

// The backend reports the length as a double, estimated from the duration
// when the container has no count; values that name no whole number of
// frames in range mean that nothing usable was announced.
long long announcedFrameCount(cv::VideoCapture& video) {
    const double count = video.get(cv::CAP_PROP_FRAME_COUNT);
    const double kMostFrames = 9.0e15;  // still exact in a double
    if (!std::isfinite(count) || count < 1.0 || count > kMostFrames) {
        return -1;
    }
    return static_cast<long long>(count);
}

}  // namespace

IplImage* dvLoadImage(const char* path, int flags) {
    if (!path || !isReadableFile(path)) {
        return nullptr;
    }
    try {
        const cv::Mat m = cv::imread(path, imreadFlags(flags));
        return m.empty() ? nullptr : copyToIplImage(m);
    } catch (const cv::Exception&) {
        return nullptr;
    }
}

bool dvSaveImage(const char* path, const IplImage* image) {
    if (!path || !image) {
        return false;
    }
    try {
        return cv::imwrite(path, cv::cvarrToMat(image));
    } catch (const cv::Exception&) {
        // An extension that names no known format, or a pixel type that the
        // format cannot hold.
        return false;
    }
}

DvCapture* dvCreateFileCapture(const char* path) {
    if (!path || !isReadableFile(path)) {
        return nullptr;
    }
    DvCapture* capture = new DvCapture;
    try {
        capture->video.open(path, cv::CAP_FFMPEG);
    } catch (const cv::Exception&) {
    }
    if (!capture->video.isOpened()) {
        delete capture;
        return nullptr;
    }
    capture->announcedFrames = announcedFrameCount(capture->video);
    return capture;
}

namespace {

// ensures: the capture when open opened it, null otherwise.
DvCapture* openedCapture(const std::function<void(cv::VideoCapture&)>& open) {
    std::unique_ptr<DvCapture> capture(new DvCapture);
    try {
        open(capture->video);
    } catch (const cv::Exception&) {
    }
    return capture->video.isOpened() ? capture.release() : nullptr;
}

}  // namespace

DvCapture* dvCreateStreamCapture(const char* url, int openTimeoutMs, int readTimeoutMs) {
    if (!url || openTimeoutMs <= 0 || readTimeoutMs <= 0) {
        return nullptr;
    }
    return openedCapture([&](cv::VideoCapture& video) {
        video.open(url, cv::CAP_FFMPEG,
                   {cv::CAP_PROP_OPEN_TIMEOUT_MSEC, openTimeoutMs, cv::CAP_PROP_READ_TIMEOUT_MSEC, readTimeoutMs});
    });
}

DvCapture* dvCreateCameraCapture(const char* device) {
    if (!device) {
        return nullptr;
    }
    return openedCapture([&](cv::VideoCapture& video) { video.open(device, cv::CAP_V4L2); });
}

IplImage* dvQueryFrame(DvCapture* capture) {
    if (!capture) {
        return nullptr;
    }
    cvReleaseImage(&capture->frame);
    try {
        if (!capture->video.read(capture->decoded) || capture->decoded.empty()) {
            return nullptr;
        }
        capture->frame = copyToIplImage(asColour8U(capture->decoded));
    } catch (const cv::Exception&) {
        return nullptr;
    }
    return capture->frame;
}

long long dvCaptureFrameCount(const DvCapture* capture) {
    return capture ? capture->announcedFrames : -1;
}

void dvReleaseCapture(DvCapture** capture) {
    if (!capture || !*capture) {
        return;
    }
    cvReleaseImage(&(*capture)->frame);
    delete *capture;
    *capture = nullptr;
}
