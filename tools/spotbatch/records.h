// The JSON Lines records of spotbatch and where they go.
#ifndef DROVAN_SPOTBATCH_RECORDS_H
#define DROVAN_SPOTBATCH_RECORDS_H

#include "destination.h"
#include "partial_output.h"

#include <drovan/detector.hpp>
#include <nlohmann/json.hpp>
#include <opencv2/core.hpp>

#include <cstdint>
#include <cstdio>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace spotbatch {

// Records keep their keys in the order written, and hold numbers in single
// precision: boxes and scores are the detector's floats, and the library
// prints each in the shortest form that reads back as the same float.
using Json = nlohmann::basic_json<nlohmann::ordered_map, std::vector, std::string, bool, std::int64_t,
                                  std::uint64_t, float>;

// Where a video frame stands in its video.
struct FrameTime {
    std::optional<double> seconds;  // from the start; empty when unknown
    double framesPerSecond;         // the video's; 0 when unknown
    // Under --realtime, the frames of a live stream left undetected since
    // the one detected before; empty otherwise.
    std::optional<long> dropped = std::nullopt;
};

// What one image or video frame gave for one model.
struct Result {
    std::string input;
    std::optional<long> frame;  // empty for a still image
    std::optional<FrameTime> time;  // for a video frame
    cv::Size size;              // of the image as read
    const drovan::Detector* detector;
    float threshold;            // the one used
    const std::vector<drovan::Detection>* found;
    float ms;                   // the detection's wall time
};

// {"input", "frame", "width", "height", "class", "model", "threshold",
//  "detections": [{"box": [x1, y1, x2, y2], "score", "component"}], "ms"};
// a video frame's has "time" and "fps" after "frame" (null when unknown),
// and "dropped" after them when it tells one.
Json resultRecord(const Result& result);

// {"input", "frame" (only for a frame of a video), "error"}
Json errorRecord(const std::string& input, std::optional<long> frame, const std::string& message);

// The output could not be written.
class OutputFailure : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Records one per line, on standard output or a stream destination (a FIFO,
// a device: flushed at every line, so that a reader gets each as it is made)
// or into a file that appears complete at finish() and not before: until
// then the records are in its partial file (see PartialOutput), written an
// image or a video frame at a time, so that a run that stops keeps every
// one it finished.
class RecordWriter {
public:
    // path: the output, see destinationOf; empty or "-": standard output.
    // keptBytes: for a file, how much of its partial file a resumed run
    //            keeps (0: a run from the start).
    // throws: RefusedDestination for what is not written to;
    //         std::system_error when the output cannot be started.
    explicit RecordWriter(const std::string& path, off_t keptBytes = 0);
    RecordWriter(const RecordWriter&) = delete;
    RecordWriter& operator=(const RecordWriter&) = delete;
    ~RecordWriter();

    // A path or class name that is not valid UTF-8 has its bad bytes
    // replaced by U+FFFD, as JSON text must be UTF-8.
    // throws: OutputFailure.
    void write(const Json& record);
    // text as it is, line ends included.
    // throws: OutputFailure.
    void writeText(const std::string& text);
    // ensures: what was written since the last call is in the file (one
    //          write), or on the stream.
    // throws: OutputFailure.
    void endUnit();

    // ensures: every record is on standard output or the stream, or in the
    //          file under its name.
    // throws: OutputFailure; the file is not created then, its partial file
    //         is kept.
    void finish();

private:
    [[noreturn]] void failed(int error) const;

    std::unique_ptr<PartialOutput> partial_;
    std::string unit_;  // for the partial file: what endUnit() writes
    FILE* stream_;
    bool ownsStream_ = false;  // not standard output: closed here
    std::string name_;
};

}  // namespace spotbatch

#endif
