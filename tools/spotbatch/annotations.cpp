/*
 * Saves annotated pictures and videos under an output folder. AnnotationFolder turns an input's
 * name into an output path and claims it, which also makes its folder; the writers do neither, so
 * a claim has to come first. Pictures are encoded in memory and videos into a temporary file. The
 * result then either replaces the destination through a PendingFile that is committed last, or is
 * copied into a stream. Errors from OpenCV and the file helpers are turned into AnnotationFailure
 * on the way.
 */
#include "annotations.h"

#include <opencv2/imgcodecs.hpp>
#include <opencv2/videoio.hpp>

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

// lstat does not follow links, so a symbolic link counts as existing even when its target is gone.
bool exists(const std::string& path) {
    struct stat info;
    return lstat(path.c_str(), &info) == 0;
}

// The extension of the last component of path, its "." included, or "".
std::string extensionOf(const std::string& path) {
    // A dot before the last slash belongs to a folder: "a.b/c" has its dot at 1 and its slash at 3
    // and gives "", while "a/c.tar.png" gives ".png".
    const std::string::size_type dot = path.rfind('.');
    const std::string::size_type slash = path.rfind('/');
    return dot == std::string::npos || (slash != std::string::npos && dot < slash) ? "" : path.substr(dot);
}

// An exception from OpenCV counts as "no writer", so that picturePath falls back to PNG instead of
// failing.
bool writesFormatOf(const std::string& name) {
    try {
        return !extensionOf(name).empty() && cv::haveImageWriter(name);
    } catch (const cv::Exception&) {
        return false;
    }
}

void writeAllTo(int fd, const std::vector<uchar>& bytes, const std::string& path) {
    // writeAll returns 0 on success and otherwise an errno value, which strerror turns into text.
    if (const int error = writeAll(fd, bytes.data(), bytes.size())) {
        throw AnnotationFailure("cannot write " + path + ": " + std::strerror(error));
    }
}

Destination destinationOfCopy(const std::string& path) {
    try {
        return destinationOf(path);
    } catch (const RefusedDestination& e) {
        throw AnnotationFailure(e.what());
    }
}

// A stream destination opened, as an owned descriptor.
class StreamCopy {
public:
    explicit StreamCopy(const Destination& destination) : path_(destination.path) {
        try {
            fd_ = openStream(destination);
        } catch (const std::system_error& e) {
            throw AnnotationFailure(e.what());
        }
    }
    // A copy would close the same descriptor a second time.
    StreamCopy(const StreamCopy&) = delete;
    StreamCopy& operator=(const StreamCopy&) = delete;
    // Closes the descriptor when an exception skipped close(). A failure goes unreported here, so
    // the normal path has to call close() itself.
    ~StreamCopy() {
        if (fd_ >= 0) {
            ::close(fd_);
        }
    }

    void write(const std::vector<uchar>& bytes) { writeAllTo(fd_, bytes, path_); }

    void close() {
        // fd_ is cleared before closing, so the destructor does not close the descriptor again
        // when this method throws.
        const int fd = fd_;
        fd_ = -1;
        if (::close(fd) != 0) {
            throw AnnotationFailure("cannot write " + path_ + ": " + std::strerror(errno));
        }
    }

private:
    std::string path_;
    int fd_ = -1;
};

std::vector<uchar> contentOf(int fd, const std::string& path) {
    std::vector<uchar> bytes;
    uchar buffer[1 << 16];
    // pread takes its own offset, so reading starts at byte 0 wherever the descriptor stands. With
    // full reads, 150000 bytes arrive as 65536, 65536 and 18928, and the next read returns 0 and
    // ends the loop.
    for (off_t at = 0;;) {
        const ssize_t n = pread(fd, buffer, sizeof(buffer), at);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            throw AnnotationFailure("cannot read back " + path + ": " + std::strerror(errno));
        }
        if (n == 0) {
            return bytes;
        }
        bytes.insert(bytes.end(), buffer, buffer + n);
        at += n;
    }
}

// Why the video just written at path does not hold frames frames of size
// size that can be decoded, or "" when it does.
std::string unreadableVideoReason(const std::string& path, long frames, cv::Size size) {
    // The returned text continues the words "it " in finish(), as in "it holds 9 of the 10 frames
    // written". Reading stops at the first frame that cannot be decoded, so a cut-off file shows
    // up as too low a count.
    cv::VideoCapture video;
    try {
        if (!video.open(path, cv::CAP_FFMPEG) || !video.isOpened()) {
            return "cannot be opened again";
        }
        long read = 0;
        cv::Mat frame;
        while (video.read(frame) && !frame.empty()) {
            if (frame.size() != size) {
                return "holds a frame of another size";
            }
            ++read;
        }
        if (read != frames) {
            return "holds " + std::to_string(read) + " of the " + std::to_string(frames) + " frames written";
        }
    } catch (const cv::Exception& e) {
        return "cannot be decoded again: " + e.err;
    }
    return "";
}

std::unique_ptr<PendingFile> pendingFile(const std::string& path, const std::string& suffix) {
    try {
        return std::make_unique<PendingFile>(path, suffix);
    } catch (const std::system_error& e) {
        throw AnnotationFailure(e.what());
    }
}

// The pending file's descriptor made to reach the disk.
void sync(PendingFile& pending, const std::string& path) {
    // fsync acts on the file and not just on this descriptor, so it also covers what OpenCV wrote
    // through its own handle.
    if (fsync(pending.fd()) != 0) {
        throw AnnotationFailure("cannot write " + path + ": " + std::strerror(errno));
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

// A name without a usable format keeps all its text: "cat" becomes "cat.png" and "cat.xyz" becomes
// "cat.xyz.png".
std::string AnnotationFolder::picturePath(const std::string& name) const {
    return inFolder(writesFormatOf(name) ? name : name + ".png");
}

std::string AnnotationFolder::videoPath(const std::string& name) const {
    // "a/clip.mp4" has 10 characters and loses 4, giving "a/clip.avi". "a/clip.mov" gives the same
    // path, and claim refuses whichever comes second.
    const std::string extension = extensionOf(name);
    return inFolder(name.substr(0, name.size() - extension.size()) + ".avi");
}

std::string AnnotationFolder::claimPicture(const std::string& name) { return claim(picturePath(name)); }

std::string AnnotationFolder::claimVideo(const std::string& name) { return claim(videoPath(name)); }

std::string AnnotationFolder::inFolder(const std::string& relative) const {
    // The name must be relative, since an absolute right-hand side makes this operator drop
    // folder_.
    return (std::filesystem::path(folder_) / relative).string();
}

std::string AnnotationFolder::claim(const std::string& path) {
    // This test ignores overwrite_: --force replaces files from before the run, not results of the
    // run itself. Paths are compared as text.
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
    // Recorded last, so a claim that failed does not block a later one for the same path.
    claimed_.insert(path);
    return path;
}

void writePicture(const std::string& path, const cv::Mat& image) {
    // Encoding is finished before the destination is touched, so a picture that cannot be encoded
    // leaves an existing file as it was.
    std::vector<uchar> bytes;
    try {
        if (!cv::imencode(extensionOf(path), image, bytes)) {
            throw AnnotationFailure("cannot encode " + path);
        }
    } catch (const cv::Exception& e) {
        throw AnnotationFailure("cannot encode " + path + ": " + e.err);
    }
    const Destination destination = destinationOfCopy(path);
    if (destination.kind == Destination::Kind::Stream) {
        StreamCopy stream(destination);
        stream.write(bytes);
        stream.close();
        return;
    }
    std::unique_ptr<PendingFile> pending = pendingFile(destination.path, "");
    writeAllTo(pending->fd(), bytes, path);
    // releaseFd hands the descriptor over, so it is closed here, before the commit; an error at
    // close then keeps the picture from replacing anything.
    if (close(pending->releaseFd()) != 0) {
        throw AnnotationFailure("cannot write " + path + ": " + std::strerror(errno));
    }
    commit(*pending);
}

AnnotatedVideo::AnnotatedVideo(std::string path, double framesPerSecond)
    : path_(std::move(path)), framesPerSecond_(framesPerSecond) {}

void AnnotatedVideo::write(const cv::Mat& frame) {
    try {
        // The first frame opens everything and fixes the size for the whole video, so later frames
        // must match it. A video without frames creates no file.
        if (!pending_) {
            // OpenCV's own MJPEG writer needs no codec library, and the
            // writer picks the container by the temporary name's ".avi".
            // A stream destination gets the video once it is complete and
            // checked, copied from the temporary file beside it.
            destination_ = destinationOfCopy(path_);
            const std::string beside = destination_.kind == Destination::Kind::Replace ? destination_.path : path_;
            pending_ = pendingFile(beside, ".avi");
            size_ = frame.size();
            writer_.open(pending_->temporaryPath(), cv::CAP_OPENCV_MJPEG, cv::VideoWriter::fourcc('M', 'J', 'P', 'G'),
                         framesPerSecond_, size_);
        }
        // open reports failure through isOpened. Since pending_ is already set by then, later
        // calls skip the opening and fail here again.
        if (!writer_.isOpened()) {
            throw AnnotationFailure("cannot write the video " + path_);
        }
        writer_.write(frame);
        ++frames_;
    } catch (const cv::Exception& e) {
        throw AnnotationFailure("cannot write the video " + path_ + ": " + e.err);
    }
}

void AnnotatedVideo::finish() {
    // Nothing to finish without a frame or an open writer. A second call also returns here,
    // because release closes the writer.
    if (!pending_ || !writer_.isOpened()) {
        return;
    }
    try {
        // Releasing completes the AVI file, so it must come before the sync and the reading back.
        writer_.release();
    } catch (const cv::Exception& e) {
        throw AnnotationFailure("cannot write the video " + path_ + ": " + e.err);
    }
    // The writer reports no failed write (a full disk leaves a short file
    // behind it), so the video is judged by reading it back from the disk.
    sync(*pending_, path_);
    const std::string reason = unreadableVideoReason(pending_->temporaryPath(), frames_, size_);
    // Thrown before the commit or the stream copy, so a faulty video never reaches the
    // destination.
    if (!reason.empty()) {
        throw AnnotationFailure("the video " + path_ + " could not be written: it " + reason);
    }
    if (destination_.kind == Destination::Kind::Replace) {
        commit(*pending_);
        return;
    }
    StreamCopy stream(destination_);
    // The whole video is held in memory for this copy. The temporary file is not committed on this
    // path.
    stream.write(contentOf(pending_->fd(), pending_->temporaryPath()));
    stream.close();
}

}  // namespace spotbatch
