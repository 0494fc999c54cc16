#include "drovan.h"

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <opencv2/videoio.hpp>

#include <sys/stat.h>

#include <cstdio>
#include <string>

// OpenCV 4 dropped the plain-function image and video input of its C
// interface, so images and frames are decoded through the C++ interface and
// copied into IplImages that live independently of the cv::Mat buffers.

struct DvCapture {
    cv::VideoCapture video;
    cv::Mat decoded;
    IplImage* frame = nullptr;  // the copy handed out by the last query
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
    return capture;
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

void dvReleaseCapture(DvCapture** capture) {
    if (!capture || !*capture) {
        return;
    }
    cvReleaseImage(&(*capture)->frame);
    delete *capture;
    *capture = nullptr;
}
