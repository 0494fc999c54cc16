#include "annotations.h"

#include <opencv2/imgcodecs.hpp>

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <system_error>
#include <utility>
#include <vector>

namespace spotbatch {

namespace {

bool exists(const std::string& path) {
    struct stat info;
    return lstat(path.c_str(), &info) == 0;
}

// The extension of the last component of path, its "." included, or "".
std::string extensionOf(const std::string& path) {
    const std::string::size_type dot = path.rfind('.');
    const std::string::size_type slash = path.rfind('/');
    return dot == std::string::npos || (slash != std::string::npos && dot < slash) ? "" : path.substr(dot);
}

bool writesFormatOf(const std::string& name) {
    try {
        return !extensionOf(name).empty() && cv::haveImageWriter(name);
    } catch (const cv::Exception&) {
        return false;
    }
}

void writeAll(int fd, const std::vector<uchar>& bytes, const std::string& path) {
    size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            throw AnnotationFailure("cannot write " + path + ": " + std::strerror(errno));
        }
        done += static_cast<size_t>(n);
    }
}

std::unique_ptr<PendingFile> pendingFile(const std::string& path, const std::string& suffix) {
    try {
        return std::make_unique<PendingFile>(path, suffix);
    } catch (const std::system_error& e) {
        throw AnnotationFailure(e.what());
    }
}

void commit(PendingFile& pending) {
    try {
        pending.commit();
    } catch (const std::system_error& e) {
        throw AnnotationFailure(e.what());
    }
}

}  // namespace

AnnotationFolder::AnnotationFolder(std::string folder, bool overwrite)
    : folder_(std::move(folder)), overwrite_(overwrite) {}

std::string AnnotationFolder::claimPicture(const std::string& name) {
    return claim(writesFormatOf(name) ? name : name + ".png");
}

std::string AnnotationFolder::claimVideo(const std::string& name) {
    const std::string extension = extensionOf(name);
    return claim(name.substr(0, name.size() - extension.size()) + ".avi");
}

std::string AnnotationFolder::claim(const std::string& relative) {
    const std::string path = (std::filesystem::path(folder_) / relative).string();
    if (claimed_.count(path)) {
        throw AnnotationFailure(path + " was already written for another input of this run");
    }
    if (!overwrite_ && exists(path)) {
        throw AnnotationFailure(path + " exists (--force overwrites it)");
    }
    std::error_code error;
    std::filesystem::create_directories(std::filesystem::path(path).parent_path(), error);
    if (error) {
        throw AnnotationFailure("cannot make the folder of " + path + ": " + error.message());
    }
    claimed_.insert(path);
    return path;
}

void writePicture(const std::string& path, const cv::Mat& image) {
    std::vector<uchar> bytes;
    try {
        if (!cv::imencode(extensionOf(path), image, bytes)) {
            throw AnnotationFailure("cannot encode " + path);
        }
    } catch (const cv::Exception& e) {
        throw AnnotationFailure("cannot encode " + path + ": " + e.err);
    }
    std::unique_ptr<PendingFile> pending = pendingFile(path, "");
    writeAll(pending->fd(), bytes, path);
    if (close(pending->releaseFd()) != 0) {
        throw AnnotationFailure("cannot write " + path + ": " + std::strerror(errno));
    }
    commit(*pending);
}

AnnotatedVideo::AnnotatedVideo(std::string path, double framesPerSecond)
    : path_(std::move(path)), framesPerSecond_(framesPerSecond) {}

void AnnotatedVideo::write(const cv::Mat& frame) {
    try {
        if (!pending_) {
            // OpenCV's own MJPEG writer needs no codec library, and the
            // writer picks the container by the temporary name's ".avi".
            pending_ = pendingFile(path_, ".avi");
            writer_.open(pending_->temporaryPath(), cv::CAP_OPENCV_MJPEG, cv::VideoWriter::fourcc('M', 'J', 'P', 'G'),
                         framesPerSecond_, frame.size());
        }
        if (!writer_.isOpened()) {
            throw AnnotationFailure("cannot write the video " + path_);
        }
        writer_.write(frame);
    } catch (const cv::Exception& e) {
        throw AnnotationFailure("cannot write the video " + path_ + ": " + e.err);
    }
}

void AnnotatedVideo::finish() {
    if (!pending_ || !writer_.isOpened()) {
        return;
    }
    writer_.release();
    commit(*pending_);
}

}  // namespace spotbatch
