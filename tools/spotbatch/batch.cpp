/*
 * Takes the inputs through decoding, detection, recording and drawing. process() handles one
 * input: a live source goes its own way, while a file is tried as an image first and as a video
 * second. Each picture or frame passes through detectAndRecord(), which runs the models, maps the
 * boxes back to original pixels, writes the records and returns the detections for the annotated
 * copy. Failures go to fail(), which counts and reports them so that the run can go on. The tally,
 * the record writer and the console progress are shared state, so the order of these calls shows
 * in the output.
 */
#include "batch.h"

#include "csv_records.h"
#include "interruption.h"

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <sys/stat.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <new>

namespace spotbatch {

namespace {

// Used when a video does not tell its frame rate.
const double kDefaultFramesPerSecond = 25.0;

// The copy holds only one frame in every, so its rate is divided by the same number to keep the
// original speed: 30 frames per second with every 5 gives 6. A rate that is zero, negative or NaN
// fails the comparison and is replaced by the default.
double annotatedFramesPerSecond(const VideoFrames& video, int every) {
    const double fps = video.framesPerSecond();
    return (fps > 0.0 ? fps : kDefaultFramesPerSecond) / every;
}

std::vector<std::string> classNames(const std::vector<const drovan::Detector*>& detectors) {
    std::vector<std::string> names;
    for (const drovan::Detector* d : detectors) {
        names.push_back(d->className());
    }
    return names;
}

}  // namespace

std::string unreadableReason(const std::string& path) {
    struct stat info;
    if (stat(path.c_str(), &info) != 0) {
        return std::string("cannot open: ") + std::strerror(errno);
    }
    // The type is checked before open(), because opening a named pipe for reading would block
    // until a writer appears. stat() follows symbolic links, so a link to a regular file passes.
    if (!S_ISREG(info.st_mode)) {
        return "not a regular file";
    }
    // stat() also succeeds on a file without read permission, so only a real open shows whether it
    // can be read. The descriptor serves for nothing else, as the decoders take the path.
    const int fd = open(path.c_str(), O_RDONLY);
    if (fd < 0) {
        return std::string("cannot open: ") + std::strerror(errno);
    }
    close(fd);
    return "";
}

// An undecodable file gives an empty image whether OpenCV returns one or throws, so callers have
// one case to test. A std::bad_alloc is not caught here and passes on to the caller.
cv::Mat readImage(const std::string& path) {
    try {
        return cv::imread(path, cv::IMREAD_COLOR);
    } catch (const cv::Exception&) {
        return cv::Mat();
    }
}

long expectedFrames(const VideoFrames& video, int every) {
    const double frames = video.announcedFrames();
    // The negated comparison also catches NaN, and the upper bound keeps the cast to a 64-bit long
    // in range. A count that cannot be used becomes 1.
    if (!(frames >= 1.0) || frames > 1e12) {
        return 1;
    }
    // Rounds up, because frame 0 is always among those detected in: 10 frames with every 3 give
    // (10 + 2) / 3 = 4, namely the frames 0, 3, 6 and 9.
    return (static_cast<long>(frames) + every - 1) / every;
}

// An input that already carries an error is not treated as live, so readAndProcess() reports that
// error instead of opening the source.
bool isLive(const Input& input) { return input.error.empty() && isLiveSource(input.path); }

// Milliseconds, kept to the microsecond.
float roundedMilliseconds(std::chrono::duration<double, std::milli> elapsed) {
    // Rounding happens in double and the result is narrowed last: 12.3456 ms becomes 12346 after
    // scaling and rounding, then 12.346.
    return static_cast<float>(std::round(elapsed.count() * 1000.0) / 1000.0);
}

cv::Size shrunkSize(cv::Size size, int maxSide) {
    const int longer = std::max(size.width, size.height);
    if (maxSide <= 0 || longer <= maxSide) {
        return size;
    }
    // For 4000 x 3000 and maxSide 1000 the scale is 0.25, giving 1000 x 750. For 5000 x 2 the
    // short side comes to 0.4 and would round to 0, a size cv::resize refuses, hence the lower
    // limit of 1.
    const double scale = static_cast<double>(maxSide) / longer;
    auto side = [scale](int pixels) { return std::max(1, static_cast<int>(std::lround(pixels * scale))); };
    return cv::Size(side(size.width), side(size.height));
}

// An annotated video keeps the size of its first frame.
cv::Mat inVideoSize(const cv::Mat& frame, cv::Size videoSize) {
    if (frame.size() == videoSize) {
        return frame;
    }
    cv::Mat scaled;
    cv::resize(frame, scaled, videoSize, 0.0, 0.0, cv::INTER_AREA);
    return scaled;
}

// With an original 1000 pixels wide shrunk to 500, fx is 2: x1 = 11 becomes 10 * 2 + 1 = 21 and x2
// = 20 becomes 40, so 10 pixels turn into 20. The two ratios are kept apart because shrunkSize()
// rounds each side by itself. Neither side of shrunk may be 0.
drovan::Detection inOriginalPixels(const drovan::Detection& d, cv::Size original, cv::Size shrunk) {
    const double fx = static_cast<double>(original.width) / shrunk.width;
    const double fy = static_cast<double>(original.height) / shrunk.height;
    auto first = [](float p, double f) { return static_cast<float>((p - 1.0) * f + 1.0); };
    auto second = [](float p, double f) { return static_cast<float>(p * f); };
    return drovan::Detection{first(d.x1, fx), first(d.y1, fy), second(d.x2, fx), second(d.y2, fy), d.score,
                             d.component};
}

Batch::Batch(const Settings& settings, const std::vector<const drovan::Detector*>& detectors, RecordWriter& records,
             Console& console)
    : settings_(settings), detectors_(detectors), colours_(classNames(detectors)), records_(records),
      console_(console) {
    // Gathers the models whose thresholds compare equal. Thresholds of 0.5, none and 0.5 give two
    // groups, with models {0, 2} and {1}. Two empty thresholds are equal too, so models left to
    // their own defaults share a group.
    for (size_t k = 0; k < detectors.size(); ++k) {
        const std::optional<float> threshold = thresholdOf(settings, k);
        auto group = std::find_if(groups_.begin(), groups_.end(),
                                  [&threshold](const Group& g) { return g.options.threshold == threshold; });
        if (group == groups_.end()) {
            drovan::Options options;
            options.threshold = threshold;
            options.overlap = settings.overlap;
            options.threads = settings.threads;
            options.stop = interruptionToken();
            // insert() may move the groups and invalidate the old iterator, so the one it returns
            // is used for the two lines below. In a group, models[i] and detectors[i] belong to
            // the same model and must grow together.
            group = groups_.insert(groups_.end(), Group{options, {}, {}});
        }
        group->models.push_back(k);
        group->detectors.push_back(detectors[k]);
    }
    if (!settings.drawDir.empty()) {
        // The copies of the inputs a resumed run redoes may be there from the
        // run it resumes.
        annotations_.emplace(settings.drawDir, settings.force || settings.resume);
    }
}

void Batch::process(const Input& input, long firstFrame) {
    // Comes before the count, so an input that was never begun does not enter the tally.
    throwIfInterrupted();
    ++tally_.inputs;
    try {
        readAndProcess(input, firstFrame);
    } catch (const std::bad_alloc&) {
        // What the input held was too large; the memory is back and the
        // run goes on.
        fail(input, std::nullopt, "out of memory");
        console_.itemDone();
    }
    // Closes the unit after a reported failure as well, so that the error record goes out with its
    // input. An exception that leaves process(), such as an interruption, skips this call.
    records_.endUnit();
}

void Batch::skip(const Input& input, DoneAs how) {
    // Overwriting is on in a resumed run, so without this claim a later input of the same name
    // could replace the copy the earlier run made. An input that ended in failure keeps no name.
    if (annotations_ && how != DoneAs::Failure) {
        annotations_->keepClaimed(how == DoneAs::Picture ? annotations_->picturePath(input.name)
                                                         : annotations_->videoPath(input.name));
    }
    console_.itemDone();
}

void Batch::readAndProcess(const Input& input, long firstFrame) {
    if (isLive(input)) {
        processLive(input, firstFrame);
        return;
    }
    // An error found earlier is kept as the reason, and the file is then not touched at all.
    std::string reason = input.error.empty() ? unreadableReason(input.path) : input.error;
    if (reason.empty()) {
        const cv::Mat image = readImage(input.path);
        if (!image.empty()) {
            processImage(input, image);
            return;
        }
        // Reached only when the file did not decode as an image, so a file that both decoders
        // accept counts as an image.
        VideoFrames video(input.path);
        if (video.opened()) {
            processVideo(input, video, firstFrame);
            return;
        }
        reason = "not an image or a video";
    }
    fail(input, std::nullopt, reason);
    console_.itemDone();
}

void Batch::processImage(const Input& input, const cv::Mat& image) {
    const std::optional<std::vector<std::vector<drovan::Detection>>> found =
        detectAndRecord(input, std::nullopt, std::nullopt, image);
    // A failed detection claims no name in the drawing folder. A failed copy adds an error, but
    // the records of the image have been written by then and stay.
    if (found && annotations_) {
        try {
            writePicture(annotations_->claimPicture(input.name), drawn(image, *found));
        } catch (const AnnotationFailure& e) {
            fail(input, std::nullopt, e.what());
        }
    }
    console_.itemDone();
}

FramesToDetect::FramesToDetect(VideoFrames& video, int every, long firstFrame)
    : video_(video), every_(every), firstFrame_(firstFrame) {}

std::optional<FramesToDetect::Frame> FramesToDetect::next() {
    // Moving on is put off until the next call, so that position() still names the frame given
    // last while the caller works on it.
    if (given_) {
        ++position_;
        given_ = false;
    }
    // Frames that are passed over are grabbed but not retrieved. With every 3 and firstFrame 4,
    // the frames 0 to 5 are passed over and 6 is the first one given. At the end position_ has
    // moved past the last frame, so it equals the number of frames grabbed, and 0 means there were
    // none.
    for (;; ++position_) {
        throwIfInterrupted();
        if (!video_.grab()) {
            return std::nullopt;
        }
        if (position_ % every_ == 0 && position_ >= firstFrame_) {
            Frame frame{position_, video_.retrieve(), FrameTime{video_.secondsFromStart(), video_.framesPerSecond()}};
            given_ = true;
            return frame;
        }
    }
}

void Batch::processVideo(const Input& input, VideoFrames& video, long firstFrame) {
    console_.expectItems(expectedFrames(video, settings_.every));
    // May be null, either without --draw or because the copy was refused. The frames are detected
    // and recorded all the same.
    std::unique_ptr<AnnotatedVideo> annotated = startAnnotatedVideo(input, video);
    std::optional<cv::Size> annotatedSize;
    FramesToDetect frames(video, settings_.every, firstFrame);
    try {
        while (const std::optional<FramesToDetect::Frame> frame = frames.next()) {
            const std::optional<std::vector<std::vector<drovan::Detection>>> found =
                detectAndRecord(input, frame->number, frame->time, frame->colour);
            if (found) {
                annotateFrame(input, frame->number, frame->colour, *found, annotated, annotatedSize);
            }
            // Ends a unit per frame, so the records of a frame go out together and need not wait
            // for the rest of the video.
            records_.endUnit();
            console_.itemDone();
        }
        // Tests the frames decoded, not those detected in: a resumed video whose remaining frames
        // are all passed over is no failure.
        if (frames.position() == 0) {
            fail(input, std::nullopt, "no image or video frame could be decoded");
        }
    } catch (const cv::Exception& e) {
        // A frame that cannot be decoded ends the loop, as next() would not get past it. The
        // records of the earlier frames stay.
        fail(input, frames.position(), "cannot decode the frame: " + e.err);
    }
    // Also runs after a decoding error, so the copy is completed with the frames it got. The
    // pointer is null when annotateFrame() gave the copy up.
    if (annotated) {
        try {
            annotated->finish();
        } catch (const AnnotationFailure& e) {
            fail(input, std::nullopt, e.what());
        }
    }
}

std::unique_ptr<AnnotatedVideo> Batch::startAnnotatedVideo(const Input& input, const VideoFrames& video) {
    if (!annotations_) {
        return nullptr;
    }
    try {
        return std::make_unique<AnnotatedVideo>(annotations_->claimVideo(input.name),
                                                annotatedFramesPerSecond(video, settings_.every));
    } catch (const AnnotationFailure& e) {
        fail(input, std::nullopt, e.what());
        return nullptr;
    }
}

std::optional<std::vector<std::vector<drovan::Detection>>> Batch::detectAndRecord(const Input& input,
                                                                                  std::optional<long> frame,
                                                                                  std::optional<FrameTime> time,
                                                                                  const cv::Mat& image) {
    Found found;
    try {
        // Every group is detected before anything is recorded, so a failure in one of them leaves
        // a single error and no records from the others.
        found = detect(image);
    } catch (const drovan::Error& e) {
        // A detection stopped by the interruption is no failure of the input.
        throwIfInterrupted();
        fail(input, frame, e.what());
        return std::nullopt;
    } catch (const cv::Exception& e) {
        fail(input, frame, e.err);
        return std::nullopt;
    } catch (const std::bad_alloc&) {
        fail(input, frame, "out of memory");
        return std::nullopt;
    }
    recordFound(input, frame, time, image.size(), found);
    // The member of a local object is not moved implicitly on return; without std::move the
    // detections of every model would be copied.
    return std::move(found.perModel);
}

void Batch::recordFound(const Input& input, std::optional<long> frame, std::optional<FrameTime> time,
                        cv::Size imageSize, const Found& found) {
    // Counts an image or frame once however many models ran, while the detections are summed over
    // the models.
    ++tally_.frames;
    for (size_t k = 0; k < detectors_.size(); ++k) {
        const drovan::Detector& detector = *detectors_[k];
        // Records the threshold in force: the model's own -t, else the common one, else the
        // detector's default.
        const float threshold = thresholdOf(settings_, k).value_or(detector.threshold());
        // The result points into found and must be used up before found is moved or destroyed. The
        // time is that of the whole detection, so every model's record repeats it.
        record({input.path, frame, time, imageSize, &detector, threshold, &found.perModel[k], found.ms});
        tally_.detections += static_cast<long>(found.perModel[k].size());
    }
}

void Batch::record(const Result& result) {
    if (settings_.format == RecordFormat::Csv) {
        records_.writeText(csvRows(result));
    } else {
        records_.write(resultRecord(result));
    }
}

void Batch::annotateFrame(const Input& input, long frame, const cv::Mat& colour,
                          const std::vector<std::vector<drovan::Detection>>& perModel,
                          std::unique_ptr<AnnotatedVideo>& annotated, std::optional<cv::Size>& annotatedSize) {
    if (!annotated) {
        return;
    }
    try {
        // The first frame sets the size and later ones are scaled to it: after a 640 x 480 frame,
        // one of 1280 x 720 is written at 640 x 480.
        annotatedSize = annotatedSize.value_or(colour.size());
        annotated->write(inVideoSize(drawn(colour, perModel), *annotatedSize));
    } catch (const AnnotationFailure& e) {
        fail(input, frame, e.what());
        // With the pointer empty, later frames return at the top and processVideo() does not call
        // finish(), so the failure is reported once and not for each frame.
        annotated.reset();
    }
}

// perModel needs an entry for each detector, in the same order. The list built here holds pointers
// into it, so it must stay unchanged until the drawing is done.
cv::Mat Batch::drawn(const cv::Mat& image, const std::vector<std::vector<drovan::Detection>>& perModel) const {
    std::vector<drawing::ClassDetections> found;
    for (size_t k = 0; k < detectors_.size(); ++k) {
        found.push_back({detectors_[k]->className(), &perModel[k]});
    }
    return drawing::drawnDetections(image, found, colours_, detectors_.size() > 1);
}

cv::Mat Batch::shrunkForDetection(const cv::Mat& image) const {
    const cv::Size small = shrunkSize(image.size(), settings_.maxSide);
    // Returning the image itself shares its pixels, so nothing is copied when no shrinking is
    // needed.
    if (small == image.size()) {
        return image;
    }
    cv::Mat shrunk;
    cv::resize(image, shrunk, small, 0.0, 0.0, cv::INTER_AREA);
    return shrunk;
}

void Batch::inImagePixels(Found& found, cv::Size imageSize, cv::Size detectedSize) const {
    for (std::vector<drovan::Detection>& model : found.perModel) {
        for (drovan::Detection& d : model) {
            // Mapping must come before clipping, because the clip takes the original size. The
            // other way round, boxes in shrunk pixels would be cut against the larger image.
            if (detectedSize != imageSize) {
                d = inOriginalPixels(d, imageSize, detectedSize);
            }
            if (settings_.clip) {
                d = drovan::clip(d, imageSize);
            }
        }
    }
}

Batch::Found Batch::detect(const cv::Mat& image) const {
    const cv::Mat input = shrunkForDetection(image);
    // The clock starts after the shrinking and stops before the boxes are mapped back, so the
    // recorded time covers the models alone.
    const auto start = std::chrono::steady_clock::now();
    Found found{std::vector<std::vector<drovan::Detection>>(detectors_.size()), 0.0f};
    for (const Group& group : groups_) {
        std::vector<std::vector<drovan::Detection>> perModel = drovan::detectAll(group.detectors, input, group.options);
        for (size_t i = 0; i < group.models.size(); ++i) {
            // Puts results back into the order of detectors_: for a group with models {0, 2}, the
            // second result goes to index 2. recordFound() and drawn() rely on that order.
            found.perModel[group.models[i]] = std::move(perModel[i]);
        }
    }
    found.ms = roundedMilliseconds(std::chrono::steady_clock::now() - start);
    inImagePixels(found, image.size(), input.size());
    return found;
}

// Also serves copies that could not be made, so an input with good records can still count as an
// error. With frame 12 the message reads as the path, " frame 12: " and the reason; without a
// frame that part is left out.
void Batch::fail(const Input& input, std::optional<long> frame, const std::string& message) {
    ++tally_.errors;
    console_.message(input.path + (frame ? " frame " + std::to_string(*frame) : std::string()) + ": " + message);
    // A CSV row is a detection; failures are on standard error only.
    if (settings_.format == RecordFormat::JsonLines) {
        records_.write(errorRecord(input.path, frame, message));
    }
}

}  // namespace spotbatch
