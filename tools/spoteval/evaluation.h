// Evaluating spotbatch's records against annotations: per class, the counts,
// the average precision of a benchmark's definition and the precision,
// recall and F1 of the records as they are, and the summary as a table, as
// JSON and as a precision-recall picture.
#ifndef DROVAN_SPOTEVAL_EVALUATION_H
#define DROVAN_SPOTEVAL_EVALUATION_H

#include "annotations.h"
#include "matching.h"
#include "records.h"

#include <nlohmann/json.hpp>
#include <opencv2/core.hpp>

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace spoteval {

struct EvaluationOptions {
    Method method = Method::Voc07;
    double iou = 0.5;                            // 0 < iou <= 1
    std::map<std::string, std::string> classes; // model's class -> annotations' class
};

// One class as the annotations name it. The figures are absent when the
// evaluated images hold no box of the class that counts.
struct ClassReport {
    std::string name;
    ClassScore score;
    std::optional<double> ap, ap50, ap75, precision, recall, f1;
};

struct Report {
    Method method = Method::Voc07;
    double iou = 0.5;
    std::vector<ClassReport> classes;  // in the order the records first name them
    std::optional<double> meanAp;      // over the classes that have an AP
    std::vector<std::string> unannotated;  // inputs (with "#frame" for a frame) without annotation
    std::vector<ErrorRecord> errors;
    std::vector<std::string> warnings;
};

// ensures: the report of records against annotations. An image or frame is
//   evaluated for a class when it is annotated and a record of the class
//   (after options.classes) names it; its annotated boxes of the class count
//   then, and a second record of the same image and class is left out with a
//   warning. Records of inputs without annotation are listed by name, error
//   records are kept; records without any result, a class that the
//   annotations never name, and a mapping of a class that no record names
//   give warnings.
Report evaluate(const RecordSet& records, const Annotations& annotations, const EvaluationOptions& options);

// "voc07", "voc12", "coco".
std::string methodName(Method method);
std::optional<Method> methodNamed(const std::string& text);

// {"method", "iou", "classes": [{"class", "positives", "detections", "ap",
//  ("ap50", "ap75" for coco), "precision", "recall", "f1"}], "mean_ap",
//  "unannotated": [...], "error_records": n, "warnings": [...]}; absent
//  figures are null.
nlohmann::ordered_json summaryJson(const Report& report);

// ensures: summaryJson(report) as text, indented by indent spaces (-1: on
//   one line); a name that is not valid UTF-8 (an annotation file of another
//   encoding) has each bad byte written as U+FFFD.
std::string summaryText(const Report& report, int indent);

// The table of the classes, one line each, and the mean AP.
std::string summaryTable(const Report& report);

// requires: size at least 320 x 240.
// ensures: a BGR picture of size: precision over recall, both 0 to 1, with
//   ticks, labels and a grid; each class's precision envelope as steps
//   (COCO: at IoU 0.5) in its
//   colour (drovan_tools::classColour), drawn without smoothing so that its
//   pixels hold exactly that colour; a legend with each class's AP.
cv::Mat drawPrecisionRecall(const Report& report, cv::Size size);

}  // namespace spoteval

#endif
