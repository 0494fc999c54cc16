/*
 * Scores the detections of one class and computes its average precision. scoreClass counts the
 * positives and hands over to scoreVoc or scoreCoco. There rankDetections orders the detections of
 * all images by score, a matcher gives each an Outcome in that order, tally turns the outcomes
 * into a curve, and an AP function reduces the curve to a number. The ranking must come first,
 * because a counting box goes to the first detection that matches it.
 */
#include "matching.h"

#include <algorithm>
#include <cstddef>
#include <limits>
#include <numeric>

namespace spoteval {

namespace {

// COCO's limit of detections per image.
constexpr std::size_t kCocoDetectionsPerImage = 100;

// A detection's place in the ranked list.
struct Ranked {
    int image = 0;
    int index = 0;  // in the image's detections
};

// LeftOut is for a detection matched to a difficult or crowd box; tally counts it neither as right
// nor as wrong.
enum class Outcome { TruePositive, FalsePositive, LeftOut };

// ensures: the detections of every image, at most perImage of the best of
//   each, by descending score; equal scores in the order of the images and,
//   within an image, of its records.
std::vector<Ranked> rankDetections(const std::vector<ImageCase>& images, std::size_t perImage) {
    std::vector<Ranked> ranked;
    for (std::size_t i = 0; i < images.size(); ++i) {
        const std::vector<ScoredBox>& found = images[i].detections;
        std::vector<int> order(found.size());
        std::iota(order.begin(), order.end(), 0);
        std::stable_sort(order.begin(), order.end(),
                         [&found](int a, int b) { return found[a].score > found[b].score; });
        // Cut after sorting, so the best are kept: of 130 detections with perImage 100, the 30
        // lowest scores go.
        order.resize(std::min(order.size(), perImage));
        for (const int index : order) {
            ranked.push_back({static_cast<int>(i), index});
        }
    }
    // Stable, so equal scores keep the order of images and records built above and the result is
    // repeatable.
    std::stable_sort(ranked.begin(), ranked.end(), [&images](const Ranked& a, const Ranked& b) {
        return images[a.image].detections[a.index].score > images[b.image].detections[b.index].score;
    });
    return ranked;
}

bool isLeftOut(const TruthBox& truth) {
    return truth.difficult || truth.crowd;
}

int countedPositives(const std::vector<ImageCase>& images) {
    int count = 0;
    for (const ImageCase& image : images) {
        count += static_cast<int>(std::count_if(image.truth.begin(), image.truth.end(),
                                                [](const TruthBox& t) { return !isLeftOut(t); }));
    }
    return count;
}

// VOC: the best-overlapping box decides, the first of equal overlaps.
std::vector<Outcome> matchVoc(const std::vector<ImageCase>& images, const std::vector<Ranked>& ranked,
                              double iou) {
    std::vector<std::vector<bool>> taken(images.size());
    for (std::size_t i = 0; i < images.size(); ++i) {
        taken[i].assign(images[i].truth.size(), false);
    }
    std::vector<Outcome> outcomes;
    for (const Ranked& r : ranked) {
        const std::vector<TruthBox>& truth = images[r.image].truth;
        const Box& found = images[r.image].detections[r.index].box;
        // Below any overlap, so the first box becomes the candidate even at overlap 0, and bestBox
        // stays -1 just for an image without boxes.
        double best = -std::numeric_limits<double>::infinity();
        int bestBox = -1;
        for (std::size_t t = 0; t < truth.size(); ++t) {
            const double overlap = pixelIou(found, truth[t].box, truth[t].crowd);
            // Taken boxes compete as well; whether the best one is still free is checked after the
            // loop.
            if (overlap > best) {
                best = overlap;
                bestBox = static_cast<int>(t);
            }
        }
        if (bestBox < 0 || best < iou) {
            outcomes.push_back(Outcome::FalsePositive);
        } else if (isLeftOut(truth[bestBox])) {
            outcomes.push_back(Outcome::LeftOut);
        } else if (taken[r.image][bestBox]) {
            // The detection does not fall back on its next best box. With overlap 0.8 to a taken
            // box and 0.6 to a free one, it is a false positive at iou 0.5.
            outcomes.push_back(Outcome::FalsePositive);
        } else {
            taken[r.image][bestBox] = true;
            outcomes.push_back(Outcome::TruePositive);
        }
    }
    return outcomes;
}

// COCO: each detection takes the best box that reaches iou, boxes that count
// before those left out; a counting box is taken once, a difficult or crowd
// box any number of times.
std::vector<Outcome> matchCoco(const std::vector<ImageCase>& images, const std::vector<Ranked>& ranked,
                               double iou) {
    std::vector<std::vector<int>> boxOrder(images.size());
    std::vector<std::vector<bool>> taken(images.size());
    for (std::size_t i = 0; i < images.size(); ++i) {
        const std::vector<TruthBox>& truth = images[i].truth;
        boxOrder[i].resize(truth.size());
        std::iota(boxOrder[i].begin(), boxOrder[i].end(), 0);
        // Puts the counting boxes first, otherwise in their given order. The break in the matching
        // loop relies on this.
        std::stable_partition(boxOrder[i].begin(), boxOrder[i].end(),
                              [&truth](int t) { return !isLeftOut(truth[t]); });
        taken[i].assign(truth.size(), false);
    }
    std::vector<Outcome> outcomes;
    for (const Ranked& r : ranked) {
        const std::vector<TruthBox>& truth = images[r.image].truth;
        const Box& found = images[r.image].detections[r.index].box;
        // Both the threshold and the best overlap so far. The cap just under 1 lets an exact fit
        // pass at iou 1 despite rounding.
        double best = std::min(iou, 1 - 1e-10);
        int match = -1;
        for (const int t : boxOrder[r.image]) {
            // Unlike in matchVoc, a taken box is passed over, so the detection can still match
            // another box that reaches the threshold.
            if (taken[r.image][t] && !isLeftOut(truth[t])) {
                continue;
            }
            // A counting box already matches and the boxes from here on are all left out, so none
            // of them may replace it, however large its overlap.
            if (match >= 0 && !isLeftOut(truth[match]) && isLeftOut(truth[t])) {
                break;
            }
            const double overlap = continuousIou(found, truth[t].box, truth[t].crowd);
            // An equal overlap is accepted, so the later of two equal boxes wins, where matchVoc
            // keeps the first.
            if (overlap < best) {
                continue;
            }
            best = overlap;
            match = t;
        }
        if (match < 0) {
            outcomes.push_back(Outcome::FalsePositive);
        } else if (isLeftOut(truth[match])) {
            // The box is not marked as taken, so further detections can match it and be left out
            // too.
            outcomes.push_back(Outcome::LeftOut);
        } else {
            taken[r.image][match] = true;
            outcomes.push_back(Outcome::TruePositive);
        }
    }
    return outcomes;
}

struct Tally {
    Curve curve;
    int truePositives = 0;
    int falsePositives = 0;
};

// Adds one curve point per counted detection. With 4 positives, the outcomes true, left out,
// false, true give precision 1, 0.5, 0.67 and recall 0.25, 0.25, 0.5.
Tally tally(const std::vector<Outcome>& outcomes, int positives) {
    Tally t;
    for (const Outcome o : outcomes) {
        if (o == Outcome::LeftOut) {
            continue;
        }
        (o == Outcome::TruePositive ? t.truePositives : t.falsePositives) += 1;
        t.curve.precision.push_back(static_cast<double>(t.truePositives) / (t.truePositives + t.falsePositives));
        t.curve.recall.push_back(positives > 0 ? static_cast<double>(t.truePositives) / positives : 0.0);
    }
    return t;
}

// COCO's mean of the envelope at recall 0, 0.01, ..., 1: at each, the
// envelope at the first step that reaches it, or 0.
double hundredOnePointAp(const Curve& curve) {
    const std::vector<double> best = envelope(curve.precision);
    double sum = 0;
    for (int k = 0; k <= 100; ++k) {
        const double level = k / 100.0;
        // The binary search needs recall that never falls, which holds because truePositives only
        // grows in tally. A curve at precision 1 that ends at recall 0.5 serves 51 of the 101
        // levels, an AP of about 0.505.
        const auto reached = std::lower_bound(curve.recall.begin(), curve.recall.end(), level);
        if (reached != curve.recall.end()) {
            sum += best[reached - curve.recall.begin()];
        }
    }
    return sum / 101;
}

void setCounts(ClassScore* score, const Tally& t) {
    score->truePositives = t.truePositives;
    score->falsePositives = t.falsePositives;
}

ClassScore scoreVoc(const std::vector<ImageCase>& images, Method method, double iou, ClassScore score) {
    // The largest size_t as limit keeps all detections of an image.
    const Tally t = tally(matchVoc(images, rankDetections(images, std::numeric_limits<std::size_t>::max()), iou),
                          score.positives);
    setCounts(&score, t);
    score.curve = t.curve;
    score.ap = method == Method::Voc07 ? elevenPointAp(t.curve) : envelopeAreaAp(t.curve);
    return score;
}

ClassScore scoreCoco(const std::vector<ImageCase>& images, double iou, ClassScore score) {
    // The ranking does not depend on the threshold, so one serves all the matchings below.
    const std::vector<Ranked> ranked = rankDetections(images, kCocoDetectionsPerImage);
    double sum = 0;
    for (int step = 0; step < 10; ++step) {
        // Whole percents allow exact comparison with 50 and 75 and avoid the rounding that
        // repeated adding of 0.05 would build up.
        const int percent = 50 + 5 * step;
        const Tally t = tally(matchCoco(images, ranked, percent / 100.0), score.positives);
        const double ap = hundredOnePointAp(t.curve);
        sum += ap;
        if (percent == 50) {
            score.ap50 = ap;
            score.curve = t.curve;
        } else if (percent == 75) {
            score.ap75 = ap;
        }
    }
    score.ap = sum / 10;
    // The counts come from one more matching at the caller's iou, so precision and recall may
    // belong to another threshold than score.curve, which is taken at 0.50.
    setCounts(&score, tally(matchCoco(images, ranked, iou), score.positives));
    return score;
}

}  // namespace

std::vector<double> envelope(std::vector<double> precision) {
    // Runs from the last element down to index 1, raising each predecessor to the best precision
    // at or after it: 1, 0.5, 0.67 becomes 1, 0.67, 0.67. Empty and single-element input skips the
    // loop.
    for (std::size_t i = precision.size(); i-- > 1;) {
        precision[i - 1] = std::max(precision[i - 1], precision[i]);
    }
    return precision;
}

double elevenPointAp(const Curve& curve) {
    double sum = 0;
    for (int k = 0; k <= 10; ++k) {
        const double level = k / 10.0;
        double best = 0;
        for (std::size_t i = 0; i < curve.recall.size(); ++i) {
            // Takes the best precision at this recall or beyond. For recall 0.25, 0.25, 0.5 with
            // precision 1, 0.5, 2/3, levels 0 to 0.2 give 1, levels 0.3 to 0.5 give 2/3 and the
            // rest 0: 5 / 11, about 0.45.
            if (curve.recall[i] >= level) {
                best = std::max(best, curve.precision[i]);
            }
        }
        sum += best;
    }
    return sum / 11;
}

double envelopeAreaAp(const Curve& curve) {
    // The added ends at recall 0 and 1 close the curve; the final precision of 0 means that recall
    // never reached adds no area.
    std::vector<double> recall{0.0};
    recall.insert(recall.end(), curve.recall.begin(), curve.recall.end());
    recall.push_back(1.0);
    std::vector<double> precision{0.0};
    precision.insert(precision.end(), curve.precision.begin(), curve.precision.end());
    precision.push_back(0.0);
    precision = envelope(precision);
    double area = 0;
    for (std::size_t i = 0; i + 1 < recall.size(); ++i) {
        // Steps without a gain in recall have width 0. The curve of the example in elevenPointAp
        // gives 0.25 * 1 + 0.25 * 2/3, about 0.42.
        area += (recall[i + 1] - recall[i]) * precision[i + 1];
    }
    return area;
}

ClassScore scoreClass(const std::vector<ImageCase>& images, Method method, double iou) {
    ClassScore score;
    // Set before the scoring functions receive score, because tally divides by it for recall.
    score.positives = countedPositives(images);
    for (const ImageCase& image : images) {
        // Counts all detections, including those later left out or cut by COCO's limit per image.
        score.detections += static_cast<int>(image.detections.size());
    }
    return method == Method::Coco ? scoreCoco(images, iou, score) : scoreVoc(images, method, iou, score);
}

}  // namespace spoteval
