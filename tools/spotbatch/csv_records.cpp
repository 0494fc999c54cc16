/*
 * Turns one model's result into CSV text. The columns that all its rows share are built and quoted
 * once, then each detection adds its own numbers, in the column order that the header fixes.
 */
#include "csv_records.h"

namespace spotbatch {

namespace {

const char kLineEnd[] = "\r\n";

// Going through Json keeps the digits identical to those of the JSON records.
std::string number(float value) { return Json(value).dump(); }

}  // namespace

std::string csvHeader() { return std::string("input,frame,class,score,component,x1,y1,x2,y2") + kLineEnd; }

std::string csvField(const std::string& text) {
    if (text.find_first_of(",\"\r\n") == std::string::npos) {
        return text;
    }
    // For example, a "b" becomes "a ""b""", with the outer quotes added.
    std::string quoted = "\"";
    for (const char c : text) {
        quoted += c;
        if (c == '"') {
            quoted += '"';
        }
    }
    return quoted + "\"";
}

std::string csvRows(const Result& r) {
    // The fields every row of the result shares.
    const std::string lead = csvField(r.input) + "," + (r.frame ? std::to_string(*r.frame) : std::string()) + "," +
                             csvField(r.detector->className()) + ",";
    std::string rows;
    for (const drovan::Detection& d : *r.found) {
        rows += lead + number(d.score) + "," + std::to_string(d.component) + "," + number(d.x1) + "," +
                number(d.y1) + "," + number(d.x2) + "," + number(d.y2) + kLineEnd;
    }
    return rows;
}

}  // namespace spotbatch
