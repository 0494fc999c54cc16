// Matching detections to annotated boxes and the average precision of each
// benchmark's definition, for one class over a set of images.
#ifndef DROVAN_SPOTEVAL_MATCHING_H
#define DROVAN_SPOTEVAL_MATCHING_H

#include "boxes.h"

#include <vector>

namespace spoteval {

struct TruthBox {
    Box box;
    bool difficult = false;  // neither counted nor penalised
    bool crowd = false;      // a region of many objects (COCO's iscrowd)
};

struct ScoredBox {
    Box box;
    double score = 0;
};

// One image's annotated boxes of the class and its detections of the class,
// the detections in the order of the records.
struct ImageCase {
    std::vector<TruthBox> truth;
    std::vector<ScoredBox> detections;
};

// The ranked list's precision and recall after each counted detection.
struct Curve {
    std::vector<double> precision;
    std::vector<double> recall;
};

// What one class gave.
struct ClassScore {
    int positives = 0;         // annotated boxes that count (not difficult, not crowd)
    int detections = 0;        // detections of the class in the images evaluated
    double ap = 0;
    double ap50 = 0, ap75 = 0; // COCO's only
    // At the end of the ranked list, i.e. at the threshold the records were
    // made with, and at the IoU given.
    int truePositives = 0;
    int falsePositives = 0;
    Curve curve;               // at the IoU given (COCO: at 0.5)
};

// The way each benchmark matches and averages.
enum class Method { Voc07, Voc12, Coco };

// requires: 0 < iou <= 1.
// ensures: the class's score over images by method. VOC: all detections by
//   descending score, ties in the order of images and records; a detection
//   whose best-overlapping box of its image (pixelIou; a crowd region
//   counts as difficult) reaches iou is a true
//   positive when that box is neither matched nor difficult, is left out when
//   the box is difficult, and is a false positive otherwise. Voc07 averages
//   the best precision at recall >= 0, 0.1, ..., 1; Voc12 takes the area
//   under the precision envelope. Coco: at most 100 detections per image by
//   score; at each IoU of 0.50:0.05:0.95 a detection takes the best box
//   reaching it (continuousIou), boxes that count before difficult or crowd
//   ones, each counting box once, while difficult and crowd boxes absorb any
//   number of detections, which are then left out; AP is the mean over the
//   IoUs of the mean precision envelope at recall 0, 0.01, ..., 1. The counts
//   and the curve are those at iou (Voc) or at 0.5 (Coco, with the counts at
//   iou).
ClassScore scoreClass(const std::vector<ImageCase>& images, Method method, double iou);

// ensures: at each step of precision, the best precision at that step or any
//   later one (at that recall or any higher).
std::vector<double> envelope(std::vector<double> precision);

// The two VOC averages of a curve, exposed for the tests of the definitions.
double elevenPointAp(const Curve& curve);
double envelopeAreaAp(const Curve& curve);

}  // namespace spoteval

#endif
