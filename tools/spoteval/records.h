// Reading the JSON Lines records that spotbatch writes.
#ifndef DROVAN_SPOTEVAL_RECORDS_H
#define DROVAN_SPOTEVAL_RECORDS_H

#include "matching.h"

#include <istream>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace spoteval {

// A file that cannot be evaluated: unreadable records or annotations. The
// message names the file and, where there is one, the line or element.
class EvaluationError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// What one model found in one image or video frame.
struct ResultRecord {
    std::string input;
    std::optional<long> frame;
    std::string className;
    std::vector<ScoredBox> detections;  // in the record's order
};

// An input that spotbatch could not process.
struct ErrorRecord {
    std::string input;
    std::optional<long> frame;
    std::string error;
};

struct RecordSet {
    std::vector<ResultRecord> results;
    std::vector<ErrorRecord> errors;
};

// Adds the records of one JSON Lines text to set; empty lines are skipped.
// throws: EvaluationError naming source and the line when a line is not a
//   JSON object of either kind, or a detection lacks a finite box or score.
void readRecords(std::istream& in, const std::string& source, RecordSet* set);

// Adds the record held by one parsed JSON object (the text of a line).
// throws: EvaluationError naming where when the object is not a record.
void addRecordText(const std::string& text, const std::string& where, RecordSet* set);

// Adds the records of the file at path.
// throws: EvaluationError when the file cannot be read or holds a bad line.
void readRecordFile(const std::string& path, RecordSet* set);

}  // namespace spoteval

#endif
