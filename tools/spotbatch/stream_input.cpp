// Live streams and cameras as inputs of the batch. Without --realtime every
// frame is detected in, as in a video file, and the reader waits for the
// detection; with it the stream is read as it comes and the detection takes
// the newest frame. A stream that ends or stalls is opened again up to
// --reconnect times in a row; its end is said on standard error, and is no
// failure of the run unless the stream broke or gave no frame at all. A
// resumed run reads a stream afresh, numbering its frames on from where the
// records stopped, as after a reconnection.
#include "batch.h"

#include "interruption.h"
#include "live_frames.h"

#include <atomic>
#include <chrono>
#include <cmath>
#include <system_error>

namespace spotbatch {

namespace {

// The pause before each reconnection: long enough for a sender that
// restarts, short against the stream's own timeout.
constexpr std::chrono::milliseconds kReconnectionPause{1000};

StreamLimits streamLimits(const Settings& settings, const std::atomic<bool>& abandon) {
    StreamLimits limits;
    limits.wait = std::chrono::milliseconds(std::llround(settings.streamTimeout * 1000.0));
    limits.reconnections = settings.reconnect;
    limits.pause = kReconnectionPause;
    const drovan::StopToken interruption = interruptionToken();
    limits.stop = [&abandon, interruption] { return abandon || interruption.stopRequested(); };
    return limits;
}

std::string plural(long count, const std::string& one, const std::string& many) {
    return std::to_string(count) + " " + (count == 1 ? one : many);
}

}  // namespace

void Batch::processLive(const Input& input, long firstFrame) {
    std::atomic<bool> abandon{false};
    VideoFrames stream(input.path, streamLimits(settings_, abandon));
    if (!stream.opened()) {
        throwIfInterrupted();
        const char* what = isCameraDevice(input.path) ? "camera" : "stream";
        fail(input, std::nullopt, std::string("cannot open the ") + what + ": " + stream.openError());
        console_.itemDone();
        return;
    }
    processLiveFrames(input, stream, firstFrame, abandon);
}

void Batch::processLiveFrames(const Input& input, VideoFrames& stream, long firstFrame, std::atomic<bool>& abandon) {
    std::unique_ptr<AnnotatedVideo> annotated = startAnnotatedVideo(input, stream);
    std::optional<cv::Size> annotatedSize;
    long detected = 0;
    long dropped = 0;
    {
        std::optional<LiveFrames> frames;
        try {
            frames.emplace(stream, settings_.every, firstFrame, settings_.realtime, abandon);
        } catch (const std::system_error& e) {
            fail(input, std::nullopt, std::string("cannot start reading the stream: ") + e.what());
            return;
        }
        while (std::optional<LiveFrames::Frame> frame = frames->take()) {
            throwIfInterrupted();
            if (settings_.format == RecordFormat::Csv && frame->time.dropped.value_or(0) > 0) {
                const long last = frame->number - settings_.every;
                const long first = frame->number - *frame->time.dropped * settings_.every;
                console_.message(input.path + ": " + (first == last ? "frame " + std::to_string(first)
                                                                    : "frames " + std::to_string(first) + " to " +
                                                                          std::to_string(last)) +
                                 " dropped");
            }
            const auto found = detectAndRecord(input, frame->number, frame->time, frame->image);
            ++detected;
            if (found) {
                annotateFrame(input, frame->number, frame->image, *found, annotated, annotatedSize);
            }
            records_.endUnit();
            console_.itemDone();
        }
        throwIfInterrupted();
        dropped = frames->framesDropped();
        if (!frames->failure().empty()) {
            fail(input, frames->failedFrame(), frames->failure());
        } else if (detected == 0) {
            fail(input, std::nullopt, "no image or video frame could be decoded");
        }
    }
    if (annotated) {
        try {
            annotated->finish();
        } catch (const AnnotationFailure& e) {
            fail(input, std::nullopt, e.what());
        }
    }
    if (dropped > 0) {
        console_.message(input.path + ": " + plural(dropped, "frame", "frames") + " dropped to keep up, " +
                         plural(detected, "frame", "frames") + " detected in");
    }
    reportStreamEnd(input, stream, detected);
}

void Batch::reportStreamEnd(const Input& input, const VideoFrames& stream, long frames) {
    if (frames == 0 || stream.streamEnd() == StreamEnd::None || stream.streamEnd() == StreamEnd::Stopped) {
        return;  // said as a failure, or still going when the run stopped
    }
    std::string line = input.path + ": the stream ended after " + plural(frames, "frame", "frames") + ": " +
                       stream.streamEndText();
    if (const int tried = stream.reconnectionsTried(); tried > 0) {
        line += "; " + plural(tried, "reconnection", "reconnections") + " gave no frame (" + stream.openError() + ")";
    }
    if (stream.streamEnd() == StreamEnd::Broken) {
        fail(input, std::nullopt, line.substr(input.path.size() + 2));
    } else {
        console_.message(line);
    }
}

}  // namespace spotbatch
