/*
 * Turns records and annotations into a Report. gather groups the records by annotated class into
 * one ImageCase per image, and classReport scores each group through scoreClass and derives
 * precision, recall and F1 from its counts. Model classes are mapped before grouping, so scoring
 * works with the annotations' names. The steps add their warnings to the same Report.
 */
#include "evaluation.h"

#include <algorithm>
#include <set>
#include <utility>

namespace spoteval {

namespace {

// The class a record of modelClass stands for in the annotations.
std::string annotatedClass(const std::string& modelClass, const EvaluationOptions& options) {
    const auto mapped = options.classes.find(modelClass);
    return mapped == options.classes.end() ? modelClass : mapped->second;
}

std::string inputName(const std::string& input, const std::optional<long>& frame) {
    return frame ? input + "#" + std::to_string(*frame) : input;
}

// The images of each class in the order of the records, and the classes in
// the order the records first name them.
struct Gathered {
    // Kept beside the map because the map would sort the classes by name and lose the order of
    // first mention.
    std::vector<std::string> classes;
    std::map<std::string, std::vector<ImageCase>> images;
};

Gathered gather(const RecordSet& records, const Annotations& annotations, const EvaluationOptions& options,
                Report* report) {
    Gathered g;
    std::set<std::string> unannotated;
    // The image is the annotation key, not the full path: under VOC, a/1.jpg and b/1.png share the
    // key "1" and count as one image.
    std::set<std::pair<std::string, std::string>> seen;  // (class, image)
    for (const ResultRecord& record : records.results) {
        const std::string key = annotationKey(record.input, record.frame, annotations.format);
        const auto image = annotations.images.find(key);
        if (image == annotations.images.end()) {
            const std::string name = inputName(record.input, record.frame);
            // An input can have one record per class; the set keeps it from being listed more than
            // once.
            if (unannotated.insert(name).second) {
                report->unannotated.push_back(name);
            }
            continue;
        }
        const std::string className = annotatedClass(record.className, options);
        // This runs after the mapping. If cat and dog both map to animal, the later of an image's
        // two records is left out too.
        if (!seen.insert({className, key}).second) {
            report->warnings.push_back("a second record of " + inputName(record.input, record.frame) +
                                       " for the class '" + className + "' is left out");
            continue;
        }
        // Must come before g.images[className] below, which creates the entry this test looks for.
        if (!g.images.count(className)) {
            g.classes.push_back(className);
        }
        ImageCase c;
        const auto truth = image->second.find(className);
        // An annotated image without a box of this class keeps an empty truth, so its detections
        // count as false positives.
        if (truth != image->second.end()) {
            c.truth = truth->second;
        }
        c.detections = record.detections;
        g.images[className].push_back(std::move(c));
    }
    return g;
}

bool annotationsName(const Annotations& annotations, const std::string& className) {
    // Searches the annotated images whether or not a record names them, so the warning points to a
    // class name that does not fit rather than to a class absent from the evaluated images.
    return std::any_of(annotations.images.begin(), annotations.images.end(),
                       [&className](const auto& image) { return image.second.count(className) > 0; });
}

void warnOfUnusedMappings(const RecordSet& records, const EvaluationOptions& options, Report* report) {
    for (const auto& mapping : options.classes) {
        // Compares the model's own class names, since the keys of options.classes are the names
        // before mapping.
        const bool named = std::any_of(records.results.begin(), records.results.end(),
                                       [&mapping](const ResultRecord& r) { return r.className == mapping.first; });
        if (!named) {
            report->warnings.push_back("no record is of the class '" + mapping.first + "' given to --class");
        }
    }
}

ClassReport classReport(const std::string& name, const std::vector<ImageCase>& images,
                        const EvaluationOptions& options) {
    ClassReport c;
    c.name = name;
    c.score = scoreClass(images, options.method, options.iou);
    // Without a counting box recall would divide by zero. The figures stay absent, but the counts
    // in c.score are kept.
    if (c.score.positives == 0) {
        return c;
    }
    const ClassScore& s = c.score;
    c.ap = s.ap;
    if (options.method == Method::Coco) {
        c.ap50 = s.ap50;
        c.ap75 = s.ap75;
    }
    // Detections matched to difficult or crowd boxes are in neither count, so this can be less
    // than s.detections.
    const int counted = s.truePositives + s.falsePositives;
    const double precision = counted > 0 ? static_cast<double>(s.truePositives) / counted : 0.0;
    const double recall = static_cast<double>(s.truePositives) / s.positives;
    c.precision = precision;
    c.recall = recall;
    // With 6 true positives, 4 false positives and 8 positives, precision is 0.6, recall 0.75 and
    // F1 0.9 / 1.35, about 0.67.
    c.f1 = precision + recall > 0 ? 2 * precision * recall / (precision + recall) : 0.0;
    return c;
}

}  // namespace

std::string methodName(Method method) {
    switch (method) {
        case Method::Voc07: return "voc07";
        case Method::Voc12: return "voc12";
        default: return "coco";
    }
}

std::optional<Method> methodNamed(const std::string& text) {
    for (const Method m : {Method::Voc07, Method::Voc12, Method::Coco}) {
        if (text == methodName(m)) {
            return m;
        }
    }
    return std::nullopt;
}

Report evaluate(const RecordSet& records, const Annotations& annotations, const EvaluationOptions& options) {
    Report report;
    report.method = options.method;
    report.iou = options.iou;
    report.errors = records.errors;
    if (records.results.empty()) {
        report.warnings.push_back("the records hold no result record: nothing to evaluate");
    }
    const Gathered g = gather(records, annotations, options, &report);
    warnOfUnusedMappings(records, options, &report);
    double sum = 0;
    int withAp = 0;
    for (const std::string& name : g.classes) {
        if (!annotationsName(annotations, name)) {
            report.warnings.push_back("the annotations name no object of the class '" + name +
                                      "' (--class MODELCLASS=ANNOTATIONCLASS maps a model's class)");
        }
        report.classes.push_back(classReport(name, g.images.at(name), options));
        // A class without an AP is left out of the mean instead of counting as 0: APs of 0.8, 0.4
        // and one absent give 0.6.
        if (report.classes.back().ap) {
            sum += *report.classes.back().ap;
            ++withAp;
        }
    }
    if (withAp > 0) {
        report.meanAp = sum / withAp;
    }
    return report;
}

}  // namespace spoteval
