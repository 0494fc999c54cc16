/*
 * Turns results and errors into JSON objects and writes each as a line, by one of two routes that
 * the constructor picks. A stream gets every line at once, while lines for a file gather in unit_
 * until endUnit() passes them to the partial file together. A caller ends each image or frame with
 * endUnit() and the run with finish(); without finish() the partial file never takes the output's
 * name.
 */
#include "records.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

namespace spotbatch {

namespace {

Json detectionRecord(const drovan::Detection& d) {
    Json record;
    record["box"] = Json::array({d.x1, d.y1, d.x2, d.y2});
    record["score"] = d.score;
    record["component"] = d.component;
    return record;
}

Json frameField(std::optional<long> frame) { return frame ? Json(*frame) : Json(nullptr); }

}  // namespace

Json resultRecord(const Result& r) {
    Json record;
    record["input"] = r.input;
    record["frame"] = frameField(r.frame);
    if (r.time) {
        record["time"] = r.time->seconds ? Json(static_cast<float>(*r.time->seconds)) : Json(nullptr);
        record["fps"] = r.time->framesPerSecond > 0.0 ? Json(static_cast<float>(r.time->framesPerSecond))
                                                      : Json(nullptr);
        if (r.time->dropped) {
            record["dropped"] = *r.time->dropped;
        }
    }
    record["width"] = r.size.width;
    record["height"] = r.size.height;
    record["class"] = r.detector->className();
    record["model"] = r.detector->path();
    record["threshold"] = r.threshold;
    Json detections = Json::array();
    for (const drovan::Detection& d : *r.found) {
        detections.push_back(detectionRecord(d));
    }
    record["detections"] = std::move(detections);
    record["ms"] = r.ms;
    return record;
}

Json errorRecord(const std::string& input, std::optional<long> frame, const std::string& message) {
    Json record;
    record["input"] = input;
    // The key is left out rather than null when there is no frame, unlike in resultRecord().
    if (frame) {
        record["frame"] = *frame;
    }
    record["error"] = message;
    return record;
}

RecordWriter::RecordWriter(const std::string& path, off_t keptBytes) : stream_(stdout), name_("standard output") {
    if (path.empty() || path == "-") {
        return;
    }
    const Destination destination = destinationOf(path);
    name_ = path;
    if (destination.kind == Destination::Kind::Replace) {
        partial_ = std::make_unique<PartialOutput>(destination.path, keptBytes);
        // A null stream_ goes with a set partial_, so writeText() and finish() test partial_
        // before they touch the stream.
        stream_ = nullptr;
        return;
    }
    const int fd = openStream(destination);
    stream_ = fdopen(fd, "w");
    if (!stream_) {
        const int error = errno;
        close(fd);
        throw std::system_error(error, std::generic_category(), "cannot write " + path);
    }
    ownsStream_ = true;
}

RecordWriter::~RecordWriter() {
    if (ownsStream_ && stream_) {
        std::fclose(stream_);
    }
}

void RecordWriter::failed(int error) const {
    throw OutputFailure("cannot write to " + name_ + ": " + std::strerror(error));
}

void RecordWriter::write(const Json& record) {
    // An indent of -1 keeps the record on one line, and line ends inside strings are escaped, so a
    // line of the file is one record.
    writeText(record.dump(-1, ' ', false, Json::error_handler_t::replace) + "\n");
}

void RecordWriter::writeText(const std::string& line) {
    if (partial_) {
        unit_ += line;
        return;
    }
    if (std::fwrite(line.data(), 1, line.size(), stream_) != line.size() || std::fflush(stream_) != 0) {
        failed(errno);
    }
}

void RecordWriter::endUnit() {
    if (partial_ && !unit_.empty()) {
        if (const int error = writeAll(partial_->fd(), unit_.data(), unit_.size()); error != 0) {
            failed(error);
        }
        unit_.clear();
    }
}

void RecordWriter::finish() {
    if (!partial_) {
        const bool flushed = std::fflush(stream_) == 0 && !std::ferror(stream_);
        // Saved here because fclose() can change errno, and the flush failure is the one reported
        // when both fail.
        const int flushError = errno;
        if (ownsStream_) {
            FILE* stream = stream_;
            // Cleared before the close, so that the destructor does not close the stream a second
            // time if failed() throws.
            stream_ = nullptr;
            if (std::fclose(stream) != 0 && flushed) {
                failed(errno);
            }
        }
        if (!flushed) {
            failed(flushError);
        }
        return;
    }
    // Lines still held in unit_ have to be in the partial file before it is renamed.
    endUnit();
    try {
        partial_->commit();
    } catch (const std::system_error& e) {
        throw OutputFailure(e.what());
    }
}

}  // namespace spotbatch
