// Annotated copies of the inputs under --draw: a picture for an image, an
// MJPEG video for a video, each in the drawing folder and written under a
// temporary name until complete.
#ifndef DROVAN_SPOTBATCH_ANNOTATIONS_H
#define DROVAN_SPOTBATCH_ANNOTATIONS_H

#include "destination.h"
#include "pending_file.h"

#include <opencv2/core.hpp>
#include <opencv2/videoio.hpp>

#include <memory>
#include <set>
#include <stdexcept>
#include <string>

namespace spotbatch {

// A copy that cannot be made; the run goes on without it.
class AnnotationFailure : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The folder of the annotated copies and what a run may write there.
class AnnotationFolder {
public:
    // requires: folder exists.
    AnnotationFolder(std::string folder, bool overwrite);

    // The copy of an image called name (its file name or its path below the
    // folder it came from): the same name, or name + ".png" when OpenCV
    // writes no format of that extension.
    // throws: AnnotationFailure, see claim.
    std::string claimPicture(const std::string& name);
    // The copy of a video called name: name with its extension replaced by
    // ".avi".
    std::string claimVideo(const std::string& name);

    // ensures: path counts as taken by a copy of this run (one that the run
    //         it resumes wrote).
    void keepClaimed(const std::string& path) { claimed_.insert(path); }

    // The paths that claimPicture and claimVideo would give, claiming
    // nothing.
    std::string picturePath(const std::string& name) const;
    std::string videoPath(const std::string& name) const;

private:
    std::string inFolder(const std::string& relative) const;
    // ensures: path (inside the folder), its sub-folders made.
    // throws: AnnotationFailure when the path is taken: by an earlier copy
    //         of this run, or by an existing file unless overwriting is on.
    std::string claim(const std::string& path);

    std::string folder_;
    bool overwrite_;
    std::set<std::string> claimed_;
};

// requires: image is an 8-bit image of one, three or four channels.
// ensures: image saved at path in the format of its extension, see
//          destinationOf for what path may name.
// throws: AnnotationFailure.
void writePicture(const std::string& path, const cv::Mat& image);

// An annotated video, started at its first frame.
class AnnotatedVideo {
public:
    AnnotatedVideo(std::string path, double framesPerSecond);

    // requires: frames all of one size, 8-bit with three channels.
    // throws: AnnotationFailure.
    void write(const cv::Mat& frame);

    // ensures: the video is at its path when it got at least one frame, and
    //          it was read back from the disk whole: every frame written, at
    //          its size.
    // throws: AnnotationFailure; nothing is at the path then.
    void finish();

private:
    std::string path_;
    double framesPerSecond_;
    Destination destination_{Destination::Kind::Replace, ""};
    std::unique_ptr<PendingFile> pending_;
    cv::VideoWriter writer_;
    cv::Size size_;
    long frames_ = 0;
};

}  // namespace spotbatch

#endif
