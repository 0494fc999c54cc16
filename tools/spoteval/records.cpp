/*
 * Turns JSON Lines text into the results and errors of a RecordSet. A file is read as a stream,
 * the stream line by line, and each line that is not blank is parsed and checked field by field. A
 * record is appended only after all its fields have passed, so when a line is refused the set
 * still holds the records before it. Faults in the content leave as an EvaluationError that begins
 * with the place, file and line.
 */
#include "records.h"

#include <nlohmann/json.hpp>

#include <cmath>
#include <fstream>

namespace spoteval {

namespace {

using Json = nlohmann::json;

// Because this never returns, the code after a failed check can rely on what was checked.
[[noreturn]] void refuse(const std::string& where, const std::string& why) {
    throw EvaluationError(where + ": " + why);
}

// The type is tested first because get<double> on a text would throw the JSON library's own
// exception instead of an EvaluationError.
double finiteNumber(const Json& value, const std::string& where, const char* what) {
    if (!value.is_number() || !std::isfinite(value.get<double>())) {
        refuse(where, std::string(what) + " is not a finite number");
    }
    return value.get<double>();
}

// A missing "frame" and a null one mean the same: no frame number.
std::optional<long> frameOf(const Json& record, const std::string& where) {
    const auto frame = record.find("frame");
    if (frame == record.end() || frame->is_null()) {
        return std::nullopt;
    }
    // A number written as 3.0 is a floating-point value to the parser and is refused too.
    if (!frame->is_number_integer()) {
        refuse(where, "\"frame\" is neither null nor an integer");
    }
    return frame->get<long>();
}

ScoredBox detectionOf(const Json& detection, const std::string& where) {
    if (!detection.is_object() || !detection.contains("box") || !detection.contains("score")) {
        refuse(where, "a detection without \"box\" and \"score\"");
    }
    const Json& box = detection["box"];
    if (!box.is_array() || box.size() != 4) {
        refuse(where, "a detection's \"box\" is not [x1, y1, x2, y2]");
    }
    ScoredBox found;
    // Braces evaluate from left to right, so the first bad coordinate is the one named.
    found.box = {finiteNumber(box[0], where, "x1"), finiteNumber(box[1], where, "y1"),
                 finiteNumber(box[2], where, "x2"), finiteNumber(box[3], where, "y2")};
    found.score = finiteNumber(detection["score"], where, "a detection's \"score\"");
    return found;
}

std::string textField(const Json& record, const char* key, const std::string& where) {
    const auto field = record.find(key);
    if (field == record.end() || !field->is_string()) {
        refuse(where, std::string("no text \"") + key + "\"");
    }
    return field->get<std::string>();
}

void addRecord(const Json& record, const std::string& where, RecordSet* set) {
    if (!record.is_object()) {
        refuse(where, "not a JSON object");
    }
    // The "error" key alone decides the kind of record, before "class" or "detections" is looked
    // at. An error that is not a text is kept as its JSON, so null becomes "null".
    if (record.contains("error")) {
        set->errors.push_back({textField(record, "input", where), frameOf(record, where),
                               record["error"].is_string() ? record["error"].get<std::string>()
                                                           : record["error"].dump()});
        return;
    }
    ResultRecord result;
    result.input = textField(record, "input", where);
    result.frame = frameOf(record, where);
    result.className = textField(record, "class", where);
    const auto detections = record.find("detections");
    if (detections == record.end() || !detections->is_array()) {
        refuse(where, "no \"detections\" list");
    }
    // An empty list is valid: the record is still added, with no detections.
    for (const Json& detection : *detections) {
        result.detections.push_back(detectionOf(detection, where));
    }
    set->results.push_back(std::move(result));
}

}  // namespace

void addRecordText(const std::string& text, const std::string& where, RecordSet* set) {
    Json record;
    try {
        record = Json::parse(text);
    } catch (const Json::exception& e) {  // a syntax error, or a number out of range
        refuse(where, std::string("not JSON: ") + e.what());
    }
    addRecord(record, where, set);
}

void readRecords(std::istream& in, const std::string& source, RecordSet* set) {
    std::string line;
    // Blank lines are skipped but still counted, so "a.jsonl:3" is the third line as an editor
    // shows it.
    for (long number = 1; std::getline(in, line); ++number) {
        // "\r" is in the set because an empty line of a file with CRLF endings still holds one.
        if (line.find_first_not_of(" \t\r") == std::string::npos) {
            continue;
        }
        addRecordText(line, source + ":" + std::to_string(number), set);
    }
    // getline stops in the same way at the end and at a read error; only bad() tells a broken read
    // from a complete one.
    if (in.bad()) {
        refuse(source, "cannot be read");
    }
}

void readRecordFile(const std::string& path, RecordSet* set) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        refuse(path, "cannot be opened");
    }
    readRecords(in, path, set);
}

}  // namespace spoteval
