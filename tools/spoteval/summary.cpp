// The report as JSON and as a table.
#include "evaluation.h"

#include <algorithm>
#include <cstdio>

namespace spoteval {

namespace {

// An undefined figure becomes null, so its key stays in the output and is not mistaken for 0. Both
// arms are wrapped to give the conditional one type.
nlohmann::ordered_json figure(const std::optional<double>& value) {
    return value ? nlohmann::ordered_json(*value) : nlohmann::ordered_json(nullptr);
}

// A figure with four decimals, or "-" when it is undefined, right-aligned in
// width characters.
std::string cell(const std::optional<double>& value, int width) {
    char text[64];
    if (value) {
        // 0.75 in width 8 becomes "  0.7500". The width is a minimum: a longer number is not cut
        // but shifts the rest of its row.
        std::snprintf(text, sizeof text, "%*.4f", width, *value);
    } else {
        std::snprintf(text, sizeof text, "%*s", width, "-");
    }
    return text;
}

std::string cell(const std::string& value, int width) {
    char text[64];
    std::snprintf(text, sizeof text, "%*s", width, value.c_str());
    return text;
}

}  // namespace

// An ordered_json keeps its keys as inserted, so the order of these assignments is the order in
// the output.
nlohmann::ordered_json summaryJson(const Report& report) {
    nlohmann::ordered_json summary;
    summary["method"] = methodName(report.method);
    summary["iou"] = report.iou;
    // Set up as an array first, so that a report without classes gives [] and not null.
    summary["classes"] = nlohmann::ordered_json::array();
    for (const ClassReport& c : report.classes) {
        nlohmann::ordered_json entry;
        entry["class"] = c.name;
        entry["positives"] = c.score.positives;
        entry["detections"] = c.score.detections;
        entry["ap"] = figure(c.ap);
        // Other methods leave these two keys out altogether; null here means undefined under COCO.
        if (report.method == Method::Coco) {
            entry["ap50"] = figure(c.ap50);
            entry["ap75"] = figure(c.ap75);
        }
        entry["precision"] = figure(c.precision);
        entry["recall"] = figure(c.recall);
        entry["f1"] = figure(c.f1);
        summary["classes"].push_back(entry);
    }
    summary["mean_ap"] = figure(report.meanAp);
    summary["unannotated"] = report.unannotated;
    summary["error_records"] = report.errors.size();
    summary["warnings"] = report.warnings;
    return summary;
}

std::string summaryText(const Report& report, int indent) {
    // dump throws on text that is not valid UTF-8 by default; with replace, a badly encoded name
    // gets replacement characters instead. A negative indent puts everything on one line.
    return summaryJson(report).dump(indent, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

std::string summaryTable(const Report& report) {
    // Starting from the longest fixed label also covers "class", so the unsigned subtraction in
    // line cannot wrap below zero.
    std::size_t nameWidth = 7;  // "mean AP"
    for (const ClassReport& c : report.classes) {
        nameWidth = std::max(nameWidth, c.name.size());
    }
    const bool coco = report.method == Method::Coco;
    // Pads the name to the first column's width, counted in bytes, and ends the row.
    auto line = [&](const std::string& name, const std::string& rest) {
        return name + std::string(nameWidth - name.size(), ' ') + rest + "\n";
    };
    // The widths here must equal those in the class rows and the mean row, or the columns no
    // longer line up.
    std::string table = line("class", cell("positives", 11) + cell("detections", 12) + cell("AP", 8) +
                                          (coco ? cell("AP50", 8) + cell("AP75", 8) : "") +
                                          cell("precision", 11) + cell("recall", 8) + cell("F1", 8));
    for (const ClassReport& c : report.classes) {
        table += line(c.name, cell(std::to_string(c.score.positives), 11) +
                                  cell(std::to_string(c.score.detections), 12) + cell(c.ap, 8) +
                                  (coco ? cell(c.ap50, 8) + cell(c.ap75, 8) : "") + cell(c.precision, 11) +
                                  cell(c.recall, 8) + cell(c.f1, 8));
    }
    // Two blank cells of 11 and 12 stand in for the counts, which puts the mean under AP; the row
    // ends there.
    table += line("mean AP", cell("", 11) + cell("", 12) + cell(report.meanAp, 8));
    return table;
}

}  // namespace spoteval
