// The matching and average precision of each method on small sets whose
// figures are worked out by hand from the definitions.
#include "boxes.h"
#include "matching.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace spoteval {
namespace {

constexpr double kTolerance = 1e-6;

// Box k of a row of 10 x 10 boxes 20 pixels apart: no two of them meet.
Box boxAt(int k) {
    return {1.0 + 20 * k, 1, 10.0 + 20 * k, 10};
}

// A detection exactly on box k, or (k < 0) one that meets no box.
ScoredBox detectionOn(int k, double score) {
    return {k >= 0 ? boxAt(k) : Box{1, 500, 10, 509}, score};
}

// One image with `positives` boxes and detections on the boxes named by
// hits (-1: a false positive), scores falling in the list's order.
ImageCase rankedImage(int positives, const std::vector<int>& hits) {
    ImageCase image;
    for (int k = 0; k < positives; ++k) {
        image.truth.push_back({boxAt(k), false, false});
    }
    double score = 1;
    for (const int k : hits) {
        image.detections.push_back(detectionOn(k, score));
        score -= 0.01;
    }
    return image;
}

struct HandCase {
    std::string name;
    std::vector<ImageCase> images;
    double voc07, voc12, coco;
};

std::vector<HandCase> handCases() {
    return {
        // Hits T F T on 2 boxes: precision 1, 1/2, 2/3 at recall 1/2, 1/2, 1.
        // voc07: 1 at recall 0..0.5 (6 points), 2/3 at 0.6..1 (5): (6 + 10/3)/11 = 28/33.
        // voc12: 0.5 * 1 + 0.5 * 2/3 = 5/6.
        // coco: envelope 1 at recall 0..0.50 (51 points), 2/3 at 0.51..1 (50):
        //   (51 + 100/3)/101 = 253/303, at every IoU since the hits are exact.
        {"true false true", {rankedImage(2, {0, -1, 1})}, 28.0 / 33, 5.0 / 6, 253.0 / 303},
        // Hits T F T T F T on 5 boxes: precision 1, 1/2, 2/3, 3/4, 3/5, 2/3 at
        // recall 0.2, 0.2, 0.4, 0.6, 0.6, 0.8.
        // voc07: 1 at 0..0.2 (3 points), 3/4 at 0.3..0.6 (4), 2/3 at 0.7, 0.8, 0
        //   at 0.9, 1: (3 + 3 + 4/3)/11 = 2/3.
        // voc12: envelope 1, 3/4, 3/4, 2/3 over the recall steps of 0.2:
        //   0.2 + 0.15 + 0.15 + 0.2 * 2/3 = 19/30.
        // coco: 1 at 0..0.20 (21 points), 3/4 at 0.21..0.60 (40), 2/3 at
        //   0.61..0.80 (20), 0 above: (21 + 30 + 40/3)/101 = 193/303.
        {"five boxes", {rankedImage(5, {0, -1, 1, 2, -1, 3})}, 2.0 / 3, 19.0 / 30, 193.0 / 303},
        // Every box found first, then false positives: the precision falls
        // only after full recall.
        {"perfect then false", {rankedImage(3, {0, 1, 2, -1, -1})}, 1, 1, 1},
        {"perfect", {rankedImage(2, {1, 0}), rankedImage(1, {0})}, 1, 1, 1},
        {"all false", {rankedImage(2, {-1, -1}), rankedImage(1, {-1})}, 0, 0, 0},
        {"nothing found", {rankedImage(2, {})}, 0, 0, 0},
    };
}

TEST(AveragePrecision, SetsWorkedOutByHand) {
    for (const HandCase& c : handCases()) {
        SCOPED_TRACE(c.name);
        EXPECT_NEAR(scoreClass(c.images, Method::Voc07, 0.5).ap, c.voc07, kTolerance);
        EXPECT_NEAR(scoreClass(c.images, Method::Voc12, 0.5).ap, c.voc12, kTolerance);
        const ClassScore coco = scoreClass(c.images, Method::Coco, 0.5);
        EXPECT_NEAR(coco.ap, c.coco, kTolerance);
        EXPECT_NEAR(coco.ap50, c.coco, kTolerance);
        EXPECT_NEAR(coco.ap75, c.coco, kTolerance);
    }
}

// The VOC averages straight from a curve, where the recall levels fall
// exactly on the 11 points: a recall of 0.3 (3 of 10) reaches the point 0.3.
TEST(AveragePrecision, ElevenPointsReachRecallsThatEqualThem) {
    const Curve curve{{1.0, 0.5}, {0.3, 0.3}};
    // 1 at recall 0, 0.1, 0.2, 0.3, 0 above: 4/11.
    EXPECT_NEAR(elevenPointAp(curve), 4.0 / 11, kTolerance);
    // 0.3 * 1.
    EXPECT_NEAR(envelopeAreaAp(curve), 0.3, kTolerance);
}

// COCO averages over IoU 0.50:0.05:0.95: a detection whose continuous IoU
// with its box is 0.6 is a hit at 0.50, 0.55 and 0.60 only.
TEST(AveragePrecision, CocoAveragesOverTheIouLevels) {
    ImageCase image;
    image.truth.push_back({{1, 1, 10, 10}, false, false});  // [0, 10] x [0, 10]: area 100
    image.detections.push_back({{1, 1, 10, 6}, 0.9});       // [0, 10] x [0, 6]: 60 inside, IoU 0.6
    const ClassScore coco = scoreClass({image}, Method::Coco, 0.5);
    EXPECT_NEAR(coco.ap, 3.0 / 10, kTolerance);
    EXPECT_NEAR(coco.ap50, 1, kTolerance);
    EXPECT_NEAR(coco.ap75, 0, kTolerance);
    // The counts follow the IoU given.
    EXPECT_EQ(scoreClass({image}, Method::Coco, 0.6).truePositives, 1);
    EXPECT_EQ(scoreClass({image}, Method::Coco, 0.65).truePositives, 0);
    EXPECT_NEAR(scoreClass({image}, Method::Voc07, 0.6).ap, 1, kTolerance);
    EXPECT_NEAR(scoreClass({image}, Method::Voc07, 0.61).ap, 0, kTolerance);
}

// A detection on a difficult box (or a crowd region) neither helps nor
// hurts, nor does the box count among the positives.
TEST(Matching, DetectionsOnDifficultAndCrowdBoxesChangeNothing) {
    const ImageCase plain = rankedImage(2, {0, -1, 1});
    for (const bool crowd : {false, true}) {
        SCOPED_TRACE(crowd ? "crowd" : "difficult");
        ImageCase withLeftOut = plain;
        // A region much larger than the detection: as a crowd it matches by
        // the detection's own area, as a difficult box by plain overlap.
        const Box region = crowd ? Box{1, 100, 200, 300} : Box{1, 100, 20, 120};
        const Box inside = crowd ? Box{11, 110, 30, 130} : Box{1, 101, 20, 120};
        withLeftOut.truth.push_back({region, !crowd, crowd});
        withLeftOut.detections.insert(withLeftOut.detections.begin() + 1, {inside, 0.995});
        withLeftOut.detections.push_back({inside, 0.2});
        for (const Method method : {Method::Voc07, Method::Voc12, Method::Coco}) {
            const ClassScore before = scoreClass({plain}, method, 0.5);
            const ClassScore after = scoreClass({withLeftOut}, method, 0.5);
            EXPECT_EQ(after.positives, 2);
            EXPECT_EQ(after.detections, before.detections + 2);
            EXPECT_NEAR(after.ap, before.ap, kTolerance);
            EXPECT_EQ(after.truePositives, before.truePositives);
            EXPECT_EQ(after.falsePositives, before.falsePositives);
        }
    }
}

// The second detection of one box is a false positive.
TEST(Matching, ADuplicateDetectionCountsOnce) {
    ImageCase image = rankedImage(2, {0, 0, 1});
    for (const Method method : {Method::Voc07, Method::Voc12, Method::Coco}) {
        const ClassScore score = scoreClass({image}, method, 0.5);
        EXPECT_EQ(score.truePositives, 2);
        EXPECT_EQ(score.falsePositives, 1);
        // The same ranks as T F T.
        EXPECT_NEAR(score.ap, scoreClass({rankedImage(2, {0, -1, 1})}, method, 0.5).ap, kTolerance);
    }
}

// Equal scores keep the order of the images and detections as given: a
// miss and a hit of the same score give 3/11 in one order and 6/11 in the
// other (voc07: precision 0 then 1/2 at recall 0 then 1/2, or 1 then 1/2
// at 1/2, over 6 of the 11 points).
TEST(Matching, TiesKeepTheRecordsOrder) {
    ImageCase miss = rankedImage(1, {-1});
    ImageCase hit = rankedImage(1, {0});
    miss.detections[0].score = hit.detections[0].score = 0.5;
    EXPECT_NEAR(scoreClass({miss, hit}, Method::Voc07, 0.5).ap, 3.0 / 11, kTolerance);
    EXPECT_NEAR(scoreClass({hit, miss}, Method::Voc07, 0.5).ap, 6.0 / 11, kTolerance);
    // Within one image as well: the miss first gives precision 1/2 at
    // recall 1, at all 11 points.
    ImageCase both = rankedImage(1, {-1, 0});
    both.detections[1].score = both.detections[0].score;
    EXPECT_NEAR(scoreClass({both}, Method::Voc07, 0.5).ap, 0.5, kTolerance);
    std::swap(both.detections[0], both.detections[1]);
    EXPECT_NEAR(scoreClass({both}, Method::Voc07, 0.5).ap, 1, kTolerance);
}

// VOC lets the box of the greatest overlap decide; COCO prefers any box that
// counts to a difficult one.
TEST(Matching, BestOverlapAgainstCountingBoxesFirst) {
    ImageCase image;
    image.truth.push_back({{1, 1, 10, 10}, false, false});  // IoU 0.6 with the detection
    image.truth.push_back({{1, 1, 10, 7}, true, false});    // difficult, IoU 60/70
    image.detections.push_back({{1, 1, 10, 6}, 0.9});
    EXPECT_EQ(scoreClass({image}, Method::Voc07, 0.5).truePositives, 0);
    EXPECT_EQ(scoreClass({image}, Method::Voc07, 0.5).falsePositives, 0);
    EXPECT_EQ(scoreClass({image}, Method::Coco, 0.5).truePositives, 1);
}

// COCO keeps the 100 best detections of each image; VOC keeps all.
TEST(Matching, CocoKeepsAHundredDetectionsPerImage) {
    ImageCase crowded = rankedImage(1, std::vector<int>(100, -1));
    crowded.detections.push_back(detectionOn(0, 0.001));
    const ClassScore coco = scoreClass({crowded}, Method::Coco, 0.5);
    EXPECT_EQ(coco.detections, 101);
    EXPECT_EQ(coco.truePositives, 0);
    EXPECT_EQ(coco.falsePositives, 100);
    EXPECT_NEAR(coco.ap, 0, kTolerance);
    // The hit at rank 101 of 101: precision 1/101 at every recall level.
    EXPECT_NEAR(scoreClass({crowded}, Method::Voc07, 0.5).ap, 1.0 / 101, kTolerance);
}

TEST(Boxes, CocoBoxesCoverTheSamePixels) {
    const Box b = boxFromCoco(0, 10, 5, 20);  // columns 0..4, rows 10..29, 0-based
    EXPECT_EQ(b.x1, 1);
    EXPECT_EQ(b.y1, 11);
    EXPECT_EQ(b.x2, 5);
    EXPECT_EQ(b.y2, 30);
    const ContinuousBox c = continuousOf(b);
    EXPECT_EQ(c.left, 0);
    EXPECT_EQ(c.top, 10);
    EXPECT_EQ(c.right, 5);
    EXPECT_EQ(c.bottom, 30);
}

TEST(Boxes, OverlapsOfInclusivePixelsAndOfCrowds) {
    struct Case {
        Box a, b;
        double pixel;
    };
    const Case cases[] = {
        {{1, 1, 10, 10}, {1, 1, 10, 10}, 1},
        {{1, 1, 10, 10}, {6, 1, 15, 10}, 50.0 / 150},  // 5 of 10 columns shared
        {{1, 1, 1, 1}, {1, 1, 1, 1}, 1},                // one pixel is one pixel wide
        {{1, 1, 10, 10}, {11, 1, 20, 10}, 0},           // side by side
        {{1, 1, 10, 10}, {10, 10, 19, 19}, 1.0 / 199},  // one pixel shared
    };
    for (const Case& c : cases) {
        EXPECT_NEAR(pixelIou(c.a, c.b, false), c.pixel, 1e-12);
        EXPECT_NEAR(continuousIou(c.a, c.b, false), c.pixel, 1e-12);
    }
    // A crowd region's overlap is over the detection's area alone.
    for (const auto iou : {pixelIou, continuousIou}) {
        EXPECT_NEAR(iou({1, 1, 10, 10}, {1, 1, 100, 100}, true), 1, 1e-12);
        EXPECT_NEAR(iou({1, 1, 10, 10}, {6, 1, 100, 100}, true), 0.5, 1e-12);
    }
}

}  // namespace
}  // namespace spoteval
