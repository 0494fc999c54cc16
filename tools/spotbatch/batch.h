// Running the models over the inputs one by one: reading images and video
// frames, detecting, writing the records and the annotated copies.
#ifndef DROVAN_SPOTBATCH_BATCH_H
#define DROVAN_SPOTBATCH_BATCH_H

#include "annotations.h"
#include "command_line.h"
#include "console.h"
#include "drawing.h"
#include "inputs.h"
#include "records.h"
#include "resume.h"
#include "video_frames.h"

#include <drovan/detector.hpp>
#include <drovan/in_flight.hpp>
#include <opencv2/core.hpp>

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace spotbatch {

// The frames of a video that a run detects in, in order: frame n is the n-th
// frame the decoder gives, from 0, at its own size; with --every K the
// frames 0, K, 2K, ... are detected in and the others only decoded past,
// and a resumed run starts at its first missing frame.
class FramesToDetect {
public:
    struct Frame {
        long number;
        cv::Mat colour;
        FrameTime time;
    };

    // requires: every >= 1; video outlives this.
    FramesToDetect(VideoFrames& video, int every, long firstFrame);

    // ensures: the next frame to detect in; empty at the video's end.
    // throws: cv::Exception when a frame cannot be decoded; Interrupted once
    //         the run is.
    std::optional<Frame> next();

    // ensures: the number of the frame given last (of the one whose decoding
    //          threw); at the video's end, the number of frames decoded.
    long position() const { return position_; }

private:
    VideoFrames& video_;
    int every_;
    long firstFrame_;
    long position_ = 0;
    bool given_ = false;  // position_ is that of a frame next() gave
};

class Batch {
public:
    // requires: detectors not empty, none null; settings.drawDir, when set,
    //           names an existing folder. Everything given outlives the
    //           batch.
    Batch(const Settings& settings, const std::vector<const drovan::Detector*>& detectors, RecordWriter& records,
          Console& console);

    // ensures: one record per model for the image or for every processed
    //          frame of the video, an error record for what failed; the
    //          annotated copy under --draw.
    //          With firstFrame, a video's frames before it are decoded past
    //          only (their records are kept from the run resumed). The
    //          records of each image and frame reach the output together.
    // throws: OutputFailure when the records cannot be written.
    void process(const Input& input, long firstFrame = 0);

    // An input that the run resumed finished: it keeps its copy's name, and
    // counts as done.
    void skip(const Input& input, DoneAs how);
    // ensures: the tally goes on from what the resumed run's records count.
    void startFrom(const Tally& done) { tally_ = done; }

    // ensures: with --jobs 1, skip() of the inputs start counts done and
    //          process() of the others in turn, the one start resumes from
    //          its next frame; otherwise the same records, messages and
    //          copies in the same order, the inputs and the frames of each
    //          video detected several at once.
    // throws: OutputFailure as process(); Interrupted once the run is.
    void processAll(const std::vector<Input>& inputs, const ResumePoint& start);

    const Tally& tally() const { return tally_; }

private:
    // What the models found in one image, boxes in its own pixels.
    struct Found {
        std::vector<std::vector<drovan::Detection>> perModel;
        float ms;
    };

    void readAndProcess(const Input& input, long firstFrame);
    void processImage(const Input& input, const cv::Mat& image);
    void processVideo(const Input& input, VideoFrames& video, long firstFrame);
    // A live stream or a camera, see stream_input.cpp; its frames are
    // numbered from firstFrame on.
    void processLive(const Input& input, long firstFrame);
    // abandon: raised to give up a read of stream under way.
    void processLiveFrames(const Input& input, VideoFrames& stream, long firstFrame, std::atomic<bool>& abandon);
    void reportStreamEnd(const Input& input, const VideoFrames& stream, long frames);
    // Models run with one threshold, so that they share one call and its
    // feature pyramid.
    struct Group {
        drovan::Options options;
        std::vector<size_t> models;  // indices into detectors_
        std::vector<const drovan::Detector*> detectors;
    };

    // ensures: the records of one image or frame; the detections of every
    //          model, for drawing; empty when detection failed (recorded).
    std::optional<std::vector<std::vector<drovan::Detection>>> detectAndRecord(const Input& input,
                                                                               std::optional<long> frame,
                                                                               std::optional<FrameTime> time,
                                                                               const cv::Mat& image);
    Found detect(const cv::Mat& image) const;
    // The image as the models see it: shrunk under --max-side.
    cv::Mat shrunkForDetection(const cv::Mat& image) const;
    // ensures: found's boxes in the pixels of an image of imageSize, from
    //          those of the detectedSize it was detected at; cut to it
    //          under --clip.
    void inImagePixels(Found& found, cv::Size imageSize, cv::Size detectedSize) const;
    void recordFound(const Input& input, std::optional<long> frame, std::optional<FrameTime> time,
                     cv::Size imageSize, const Found& found);

    // Several inputs, and the frames of each video, in flight (in_flight_run.cpp).
    struct Awaited;
    drovan::FlightSettings flightSettings() const;
    drovan::Options flightOptions() const;
    void processInFlight(const std::vector<Input>& inputs, size_t from, long firstFrame);
    void finishInput(const Input& input, long firstFrame, drovan::FlightResult result, const cv::Mat& original);
    void processVideoInFlight(const Input& input, VideoFrames& video, long firstFrame);
    void finishFrame(const Input& input, const Awaited& frame, drovan::FlightResult result,
                     std::unique_ptr<AnnotatedVideo>& annotated, std::optional<cv::Size>& annotatedSize);
    void record(const Result& result);
    cv::Mat drawn(const cv::Mat& image, const std::vector<std::vector<drovan::Detection>>& perModel) const;
    std::unique_ptr<AnnotatedVideo> startAnnotatedVideo(const Input& input, const VideoFrames& video);
    // Adds the drawing of a video's frame to its annotated copy (when there
    // is one), at annotatedSize, the size of the copy's first frame; a copy
    // that cannot be written fails the input at that frame and is given up.
    void annotateFrame(const Input& input, long frame, const cv::Mat& colour,
                       const std::vector<std::vector<drovan::Detection>>& perModel,
                       std::unique_ptr<AnnotatedVideo>& annotated, std::optional<cv::Size>& annotatedSize);
    void fail(const Input& input, std::optional<long> frame, const std::string& message);

    const Settings& settings_;
    std::vector<const drovan::Detector*> detectors_;
    std::vector<Group> groups_;
    drawing::ClassColours colours_;
    RecordWriter& records_;
    Console& console_;
    std::optional<AnnotationFolder> annotations_;
    Tally tally_;
};

// The size an image is shrunk to so that its longer side is maxSide pixels,
// each side rounded to the nearest pixel (at least 1); size itself when its
// longer side is at most maxSide or maxSide is 0.
cv::Size shrunkSize(cv::Size size, int maxSide);

// frame as it goes into an annotated video of videoSize: scaled to it when
// it has another size, so that the video shows every frame.
cv::Mat inVideoSize(const cv::Mat& frame, cv::Size videoSize);

// A detection in a shrunk image, mapped to the original's pixels. A 1-based
// inclusive corner pixel p covers [p - 1, p] of the continuous axis, so the
// first corner goes to (p - 1) * f + 1 and the second to p * f, f being the
// ratio of the original's side to the shrunk one (along each axis): the box
// covers the same part of the scene in both images.
drovan::Detection inOriginalPixels(const drovan::Detection& d, cv::Size original, cv::Size shrunk);

// Whether the input is a live stream or a camera, read as it comes rather
// than as a file.
bool isLive(const Input& input);

// Milliseconds, kept to the microsecond.
float roundedMilliseconds(std::chrono::duration<double, std::milli> elapsed);

// Why path cannot be read as a file, or "" when it can. Only regular files
// are opened: a named pipe or a device would block the decoders or never end.
std::string unreadableReason(const std::string& path);

// The image at path in 8-bit BGR; empty when it cannot be decoded as one.
cv::Mat readImage(const std::string& path);

// The frames of video that --every K detects in, as the progress counts them.
long expectedFrames(const VideoFrames& video, int every);

}  // namespace spotbatch

#endif
