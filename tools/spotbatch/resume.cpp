/*
 * Works out from an earlier run's records where this run can go on. resumptionFor() picks the
 * file, and resumePointOf() has a Reader group its lines into units, checking each against the
 * inputs, models, thresholds and frame step of this run; a mismatch throws ResumeRefused. In an
 * unfinished file the last unit is always redone, since nothing after it shows that it was
 * complete, and the units before the kept end are tallied. The Reader stays one record ahead:
 * line() is the next record not yet taken, and advance() moves past it.
 */
#include "resume.h"

#include "partial_output.h"
#include "records.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <memory>
#include <optional>

namespace spotbatch {

namespace {

struct Line {
    Json record;
    off_t start;
    off_t end;  // just past its line end
    size_t number;
};

// The records of one image, one video frame, or what an input or a video
// recorded apart from its frames.
struct Unit {
    // Failure is an error without a frame as the first record of an input; VideoEnd is the errors
    // without a frame that follow a video's frames.
    enum class Kind { Picture, Frame, Failure, VideoEnd };
    Kind kind;
    size_t input;
    long frame;  // of a Frame
    off_t start;
    off_t end;
    Tally counts;
    // False when the file ends before the last model's result.
    bool whole = true;  // every result its models give
};

bool isError(const Json& r) { return r.contains("error"); }

std::optional<long> frameOf(const Json& r) {
    const auto frame = r.find("frame");
    // A still image's result has a null frame and an error may have no such key; both count as no
    // frame.
    if (frame == r.end() || frame->is_null()) {
        return std::nullopt;
    }
    return frame->get<long>();
}

// A record as spotbatch writes it: its fields of the kinds it writes.
bool isARecord(const Json& r) {
    // Each key is tested with contains() before it is read, because operator[] on a const object
    // must not be given a missing key.
    if (!r.is_object() || !r.contains("input") || !r["input"].is_string()) {
        return false;
    }
    const auto frame = r.find("frame");
    if (frame != r.end() && !frame->is_null() && !frame->is_number_integer()) {
        return false;
    }
    if (isError(r)) {
        return r["error"].is_string();
    }
    return r.contains("detections") && r["detections"].is_array() && r.contains("model") &&
           r["model"].is_string() && r.contains("class") && r["class"].is_string();
}

// The records of a file, read a line at a time (a run's file may be larger
// than what its records would take in memory as JSON).
class Reader {
public:
    Reader(std::istream& file, const std::string& name, const RecordedRun& run)
        : file_(file), name_(name), run_(run) {
        // Reads the first record at once, so that more() and line() hold before units() starts.
        load();
    }

    // The bytes read, up to the end of the last whole line.
    off_t wholeLines() const { return offset_; }

    // Whether the file ends inside a line.
    bool endsInALine() const { return trailing_; }

    std::vector<Unit> units() {
        std::vector<Unit> units;
        // Each pass takes all the records of one input, so the next record has to belong to the
        // next input of the run.
        for (size_t input = 0; more(); ++input) {
            if (input == run_.inputs.size()) {
                refuse(line().number, "follows the records of the last input");
            }
            checkInput(input);
            if (isError(line().record) && !frameOf(line().record)) {
                units.push_back(failure(input));
            } else if (!frameOf(line().record)) {
                units.push_back(picture(input));
            } else {
                video(input, &units);
            }
        }
        return units;
    }

    [[noreturn]] void refuse(size_t number, const std::string& why) const {
        throw ResumeRefused("cannot resume from " + name_ + ": line " + std::to_string(number) + " " + why);
    }

private:
    // ensures: line() is the next record, if more().
    void load() {
        file_.getline(buffer_.get(), kLongestLine);
        const std::streamsize read = file_.gcount();
        // getline() fails with a full buffer when no line end comes in time; up to 16777215 bytes
        // before the line end still fit.
        if (file_.fail() && !file_.eof() && read == kLongestLine - 1) {
            refuse(number_ + 1, "is longer than any record of spotbatch");
        }
        // A file ending in a line end gives 0 bytes here, a clean end; one ending in half a record
        // gives its bytes without a line end, and they are not added to offset_, so they are never
        // kept.
        if (file_.eof() || read == 0) {  // the end, or a write cut short
            trailing_ = read > 0;
            current_.reset();
            return;
        }
        ++number_;
        const off_t start = offset_;
        // Two lines of 10 and 20 bytes, line ends included, span 0 to 10 and 10 to 30.
        offset_ += static_cast<off_t>(read);  // the line end included
        Json record;
        try {
            // gcount() includes the line end, which getline() takes but does not store, hence the
            // byte less.
            record = Json::parse(buffer_.get(), buffer_.get() + read - 1);
        } catch (const nlohmann::json::exception&) {
            refuse(number_, "is not a record of spotbatch");
        }
        if (!isARecord(record)) {
            refuse(number_, "is not a record of spotbatch");
        }
        current_ = Line{std::move(record), start, offset_, number_};
    }

    void advance() {
        // Has to be saved before load() replaces current_: endUnit() uses it as the end of a unit
        // whose last record has already been passed.
        previousEnd_ = current_->end;
        load();
    }

    bool more() const { return current_.has_value(); }
    const Line& line() const { return *current_; }
    bool sameInput(size_t input) const {
        return more() && line().record["input"].get<std::string>() == run_.inputs[input];
    }

    void checkInput(size_t input) const {
        const std::string recorded = line().record["input"].get<std::string>();
        if (recorded != run_.inputs[input]) {
            refuse(line().number, "names the input " + recorded + " where input " + std::to_string(input + 1) +
                                      " of this run is " + run_.inputs[input]);
        }
    }

    // To be called before the unit's first advance(), as the start comes from line(); the end
    // stays 0 until endUnit() sets it.
    Unit startUnit(Unit::Kind kind, size_t input) const { return Unit{kind, input, 0, line().start, 0, {}, true}; }

    void endUnit(Unit* unit) const { unit->end = previousEnd_; }

    Unit failure(size_t input) {
        Unit unit = startUnit(Unit::Kind::Failure, input);
        unit.counts.errors = 1;
        advance();
        endUnit(&unit);
        return unit;
    }

    // One result per model, each for this input and frame.
    void results(size_t input, std::optional<long> frame, Unit* unit) {
        for (size_t k = 0; k < run_.models.size(); ++k) {
            // Only the end of the file may cut the results short: with 3 models and 2 results
            // left, the unit is not whole and its frame is not counted. A result missing further
            // up is refused by the checks below.
            if (!more()) {
                unit->whole = false;
                return;
            }
            checkInput(input);
            checkResult(k, frame);
            unit->counts.detections += static_cast<long>(line().record["detections"].size());
            advance();
        }
        unit->counts.frames = 1;
    }

    void checkResult(size_t k, std::optional<long> frame) const {
        const Json& r = line().record;
        const RecordedRun::Model& model = run_.models[k];
        if (isError(r) || frameOf(r) != frame) {
            refuse(line().number, "is not the result of the model " + model.path + " for " +
                                      (frame ? "frame " + std::to_string(*frame) : std::string("the image")) +
                                      " that this run would write there");
        }
        if (r.value("model", std::string()) != model.path || r.value("class", std::string()) != model.className) {
            refuse(line().number, "records the model " + r.value("model", std::string()) + " where model " +
                                      std::to_string(k + 1) + " of this run is " + model.path);
        }
        if (!r.contains("threshold") || !r["threshold"].is_number() ||
            r["threshold"].get<float>() != model.threshold) {
            refuse(line().number, "records the threshold " + r.value("threshold", Json()).dump() +
                                      " for the model " + model.path + ", which this run uses at " +
                                      Json(model.threshold).dump());
        }
    }

    // Errors of this input that follow its results, of this frame (or of
    // none).
    void trailingErrors(size_t input, std::optional<long> frame, Unit* unit) {
        // Stops at the first record of another input or frame, or at a result, which is left for
        // the caller.
        while (sameInput(input) && isError(line().record) && frameOf(line().record) == frame) {
            ++unit->counts.errors;
            advance();
        }
    }

    Unit picture(size_t input) {
        Unit unit = startUnit(Unit::Kind::Picture, input);
        results(input, std::nullopt, &unit);
        if (unit.whole) {
            trailingErrors(input, std::nullopt, &unit);
        }
        endUnit(&unit);
        return unit;
    }

    void video(size_t input, std::vector<Unit>* units) {
        long previous = -1;
        // Frame numbers have to rise. When the same video is listed twice in a row, the fall back
        // to frame 0 ends the first one, and units() takes the rest as the next input.
        while (sameInput(input) && frameOf(line().record) && *frameOf(line().record) > previous) {
            const long frame = *frameOf(line().record);
            // With a step of 5, frames 0, 5 and 10 pass and 7 is refused; a gap, such as 10
            // straight after 0, is accepted.
            if (frame % run_.every != 0) {
                refuse(line().number, "records frame " + std::to_string(frame) + ", which --every " +
                                          std::to_string(run_.every) + " does not detect in");
            }
            Unit unit = startUnit(Unit::Kind::Frame, input);
            unit.frame = frame;
            // A frame that starts with an error has no results; trailingErrors() counts that
            // error, and the frame count stays 0.
            if (!isError(line().record)) {
                results(input, frame, &unit);
            }
            if (unit.whole) {
                trailingErrors(input, frame, &unit);
            }
            endUnit(&unit);
            units->push_back(unit);
            previous = frame;
            if (!unit.whole) {
                return;
            }
        }
        if (sameInput(input) && isError(line().record) && !frameOf(line().record)) {
            Unit unit = startUnit(Unit::Kind::VideoEnd, input);
            trailingErrors(input, std::nullopt, &unit);
            endUnit(&unit);
            units->push_back(unit);
        }
    }

    // Far more than a record with thousands of detections takes.
    static constexpr std::streamsize kLongestLine = 16 << 20;

    std::istream& file_;
    std::unique_ptr<char[]> buffer_{new char[kLongestLine]};
    std::string name_;
    const RecordedRun& run_;
    std::optional<Line> current_;
    off_t offset_ = 0;       // just past the last line read
    off_t previousEnd_ = 0;  // just past the record before line()
    size_t number_ = 0;
    bool trailing_ = false;
};

// The inputs are not added, as a video has many units; resumePointOf() sets that count itself.
void add(Tally* tally, const Tally& more) {
    tally->frames += more.frames;
    tally->detections += more.detections;
    tally->errors += more.errors;
}

DoneAs doneAs(Unit::Kind kind) {
    switch (kind) {
        case Unit::Kind::Picture: return DoneAs::Picture;
        case Unit::Kind::Failure: return DoneAs::Failure;
        default: return DoneAs::Video;
    }
}

// The first byte of the records of input, which units holds.
off_t startOfInput(const std::vector<Unit>& units, size_t input) {
    // Units are in file order, so the first match is where the input's records begin.
    for (const Unit& unit : units) {
        if (unit.input == input) {
            return unit.start;
        }
    }
    return 0;
}

bool exists(const std::string& path) {
    struct stat info;
    // lstat() also finds a link that leads nowhere; opening it then fails and the resumption is
    // refused, rather than the link being passed over.
    return lstat(path.c_str(), &info) == 0;
}

}  // namespace

std::optional<Resumption> resumptionFor(const std::string& destination, const RecordedRun& run) {
    const std::string partial = partialPathOf(destination);
    // The partial file comes first, so a finished file is looked at only when there is no partial
    // one.
    for (const std::string& file : {partial, destination}) {
        if (exists(file)) {
            const bool finished = file == destination;
            std::ifstream records(file, std::ios::binary);
            if (!records) {
                throw ResumeRefused("cannot resume from " + file + ": cannot read it: " + std::strerror(errno));
            }
            ResumePoint point = resumePointOf(records, file, finished, run);
            // A failed read can look like the end of the file to load(), so the point is used only
            // after this test.
            if (records.bad()) {
                throw ResumeRefused("cannot resume from " + file + ": cannot read it: " + std::strerror(errno));
            }
            return Resumption{file, finished, std::move(point)};
        }
    }
    return std::nullopt;
}

ResumePoint resumePointOf(std::istream& file, const std::string& name, bool finished, const RecordedRun& run) {
    Reader reader(file, name, run);
    const std::vector<Unit> units = reader.units();
    ResumePoint point;
    if (finished) {
        const bool whole = !reader.endsInALine() && (units.empty() || units.back().whole);
        const size_t done = units.empty() ? 0 : units.back().input + 1;
        // A finished file has to cover this run exactly: for 3 inputs its last unit must be of
        // input 2, counted from 0, which makes done 3. Records beyond the last input were already
        // refused by units().
        if (!whole || done != run.inputs.size()) {
            throw ResumeRefused("cannot resume from " + name + ": it is a finished run's, of " +
                                std::to_string(done) + " inputs where this run has " +
                                std::to_string(run.inputs.size()) + (whole ? "" : ", and it ends in the middle"));
        }
        point.doneInputs = done;
        point.keptBytes = reader.wholeLines();
    } else if (!units.empty()) {
        const Unit& last = units.back();
        // If the last unit is frame 10 of input 2, inputs 0 and 1 are done, the bytes before that
        // frame's records are kept and the run goes on at frame 10.
        point.doneInputs = last.input;
        point.keptBytes = last.start;
        if (last.kind == Unit::Kind::Frame && !run.videosRedoneWhole) {
            point.nextFrame = last.frame;
        }
        // After errors at a video's end, or where videos are redone whole, the video starts again,
        // so its earlier frames are cut off too.
        if (last.kind == Unit::Kind::VideoEnd || (last.kind == Unit::Kind::Frame && run.videosRedoneWhole)) {
            point.keptBytes = startOfInput(units, last.input);
        }
    }
    for (const Unit& unit : units) {
        // A unit that ends exactly at keptBytes is kept, since one unit's end is the next one's
        // start.
        if (unit.end > point.keptBytes) {
            break;
        }
        add(&point.tally, unit.counts);
        // Adds one entry per finished input, from its first unit: a video's later frames find done
        // already longer. The kept frames of a video still to be continued are tallied but get no
        // entry.
        if (unit.input < point.doneInputs && point.done.size() == unit.input) {
            point.done.push_back(doneAs(unit.kind));
        }
    }
    point.tally.inputs = static_cast<long>(point.doneInputs);
    return point;
}

}  // namespace spotbatch
