// The run with several inputs in flight: the images are read, decoded and
// detected by the library's window of detections while this thread writes
// what came before, in input order; a video's frames are decoded here, in
// order, and detected in a window of their own. Everything the run writes
// (records, messages, copies, the tally) comes out as process() one input at
// a time writes it; only the "ms" of each record differs.
#include "batch.h"

#include "interruption.h"

#include <algorithm>
#include <deque>
#include <new>
#include <utility>

namespace spotbatch {

// A submitted image or frame: what writing its result needs beside it.
struct Batch::Awaited {
    const Input* input;
    std::optional<long> frame;
    std::optional<FrameTime> time;
    // The image at its own size, filled by the loader on a worker thread and
    // read here only after the window hands the result back.
    std::shared_ptr<cv::Mat> original;
};

void Batch::processAll(const std::vector<Input>& inputs, const ResumePoint& start) {
    // The inputs the resumed run finished come first.
    const size_t skipped = std::min({start.doneInputs, start.done.size(), inputs.size()});
    for (size_t i = 0; i < skipped; ++i) {
        skip(inputs[i], start.done[i]);
    }
    if (settings_.jobs != 1) {
        processInFlight(inputs, skipped, skipped == start.doneInputs ? start.nextFrame : 0);
        return;
    }
    for (size_t i = skipped; i < inputs.size(); ++i) {
        process(inputs[i], i == start.doneInputs ? start.nextFrame : 0);
    }
}

drovan::FlightSettings Batch::flightSettings() const {
    drovan::FlightSettings flight;
    flight.images = settings_.jobs;
    flight.threadsPerImage = settings_.threads;
    for (size_t k = 0; k < detectors_.size(); ++k) {
        flight.thresholds.push_back(thresholdOf(settings_, k));
    }
    return flight;
}

drovan::Options Batch::flightOptions() const {
    drovan::Options options;
    options.overlap = settings_.overlap;
    options.stop = interruptionToken();
    return options;
}

void Batch::processInFlight(const std::vector<Input>& inputs, size_t from, long firstFrame) {
    drovan::DetectionsInFlight flight(detectors_, flightOptions(), flightSettings());
    flight.expect(static_cast<long>(inputs.size() - from));
    std::deque<Awaited> awaited;
    auto finishOldest = [&] {
        const Awaited oldest = std::move(awaited.front());
        awaited.pop_front();
        drovan::FlightResult result = flight.next();
        if (result.image.empty() && !result.error) {
            // A video or a stream: its frames are detected in a window of
            // their own, with every thread, once the images after it have
            // finished theirs, so that the two windows never share the CPUs.
            flight.settle();
        }
        finishInput(*oldest.input, oldest.input == &inputs[from] ? firstFrame : 0, std::move(result),
                    *oldest.original);
    };
    try {
        for (size_t i = from; i < inputs.size(); ++i) {
            const Input& input = inputs[i];
            throwIfInterrupted();
            if (flight.full()) {
                finishOldest();
            }
            auto original = std::make_shared<cv::Mat>();
            awaited.push_back({&input, std::nullopt, std::nullopt, original});
            flight.submit([this, &input, original] {
                if (isLive(input)) {
                    return cv::Mat();  // read by finishInput, in its turn
                }
                const std::string reason = input.error.empty() ? unreadableReason(input.path) : input.error;
                if (!reason.empty()) {
                    throw drovan::Error(reason);
                }
                *original = readImage(input.path);
                return original->empty() ? cv::Mat() : shrunkForDetection(*original);
            });
        }
        while (!awaited.empty()) {
            throwIfInterrupted();
            finishOldest();
        }
    } catch (...) {
        // What leaves here ends the run: the images in flight are stopped
        // before the window waits for them.
        stopTheRunsDetections();
        throw;
    }
}

// As process() goes on after reading the input: an image that failed is an
// error record; one that is not an image may be a video.
void Batch::finishInput(const Input& input, long firstFrame, drovan::FlightResult result, const cv::Mat& original) {
    ++tally_.inputs;
    try {
        if (isLive(input)) {
            processLive(input, firstFrame);
        } else if (result.error) {
            // A detection stopped by the interruption is no failure of the input.
            throwIfInterrupted();
            fail(input, std::nullopt, result.error->what());
        } else if (result.image.empty()) {
            VideoFrames video(input.path);
            if (video.opened()) {
                processVideoInFlight(input, video, firstFrame);
                records_.endUnit();
                return;
            }
            fail(input, std::nullopt, "not an image or a video");
        } else {
            Found found{std::move(result.detections), roundedMilliseconds(result.detectionTime)};
            inImagePixels(found, original.size(), result.image.size());
            recordFound(input, std::nullopt, std::nullopt, original.size(), found);
            if (annotations_) {
                try {
                    writePicture(annotations_->claimPicture(input.name), drawn(original, found.perModel));
                } catch (const AnnotationFailure& e) {
                    fail(input, std::nullopt, e.what());
                }
            }
        }
    } catch (const std::bad_alloc&) {
        fail(input, std::nullopt, "out of memory");
    }
    console_.itemDone();
    records_.endUnit();
}

// processVideo() with the next frames decoded and detected while the oldest
// one is written.
void Batch::processVideoInFlight(const Input& input, VideoFrames& video, long firstFrame) {
    const long expected = expectedFrames(video, settings_.every);
    console_.expectItems(expected);
    std::unique_ptr<AnnotatedVideo> annotated = startAnnotatedVideo(input, video);
    std::optional<cv::Size> annotatedSize;
    drovan::DetectionsInFlight flight(detectors_, flightOptions(), flightSettings());
    // The frames are decoded here one by one: without the promise the first
    // would start alone, on every thread, just before the next ones beside it.
    flight.expect(expected);
    std::deque<Awaited> awaited;
    auto finishOldest = [&] {
        const Awaited oldest = std::move(awaited.front());
        awaited.pop_front();
        finishFrame(input, oldest, flight.next(), annotated, annotatedSize);
    };
    auto finishAll = [&] {
        while (!awaited.empty()) {
            throwIfInterrupted();
            finishOldest();
        }
    };
    FramesToDetect frames(video, settings_.every, firstFrame);
    try {
        while (std::optional<FramesToDetect::Frame> frame = frames.next()) {
            auto colour = std::make_shared<cv::Mat>(std::move(frame->colour));
            if (flight.full()) {
                finishOldest();
            }
            awaited.push_back({&input, frame->number, frame->time, colour});
            flight.submit([this, colour] { return shrunkForDetection(*colour); });
        }
        finishAll();
        if (frames.position() == 0) {
            fail(input, std::nullopt, "no image or video frame could be decoded");
        }
    } catch (const cv::Exception& e) {
        finishAll();
        fail(input, frames.position(), "cannot decode the frame: " + e.err);
    } catch (const OutputFailure&) {
        // The run ends: the frames in flight are stopped before the window
        // waits for them.
        stopTheRunsDetections();
        throw;
    }
    if (annotated) {
        try {
            annotated->finish();
        } catch (const AnnotationFailure& e) {
            fail(input, std::nullopt, e.what());
        }
    }
}

void Batch::finishFrame(const Input& input, const Awaited& frame, drovan::FlightResult result,
                        std::unique_ptr<AnnotatedVideo>& annotated, std::optional<cv::Size>& annotatedSize) {
    const cv::Mat& colour = *frame.original;
    if (result.error) {
        throwIfInterrupted();
        fail(input, frame.frame, result.error->what());
    } else {
        Found found{std::move(result.detections), roundedMilliseconds(result.detectionTime)};
        inImagePixels(found, colour.size(), result.image.size());
        recordFound(input, frame.frame, frame.time, colour.size(), found);
        if (annotated) {
            try {
                annotatedSize = annotatedSize.value_or(colour.size());
                annotated->write(inVideoSize(drawn(colour, found.perModel), *annotatedSize));
            } catch (const AnnotationFailure& e) {
                fail(input, frame.frame, e.what());
                annotated.reset();
            }
        }
    }
    records_.endUnit();
    console_.itemDone();
}

}  // namespace spotbatch
