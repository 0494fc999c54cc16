// End-to-end detection: a tiny model whose scores and boxes follow by hand
// from the geometry of a uniform image, and the real models on the shared
// photos, checked against boxes marked on the photos and against the
// reference detections.
#include "drovan.h"
#include "numeric/arrays.h"

#include "support/model_builder.h"
#include "support/shared_data.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

using namespace testmodel;

namespace {

// The boundary plane: 1 in padding cells, 0 inside the image.
const int kBorderPlane = 31;

// A uniform 64 x 64 image has no gradient, so every feature is 0 and only the
// boundary plane tells cells apart. With cells of 8 pixels and one level per
// octave the pyramid has two levels: level 0 (4-pixel cells, scale 2) of
// 14 x 14 cells and level 1 (8-pixel cells, scale 1) of 6 x 6 cells, each
// padded by 3 cells (maxsize 2 x 2 plus one).
IplImage* uniformImage() {
    IplImage* image = cvCreateImage(cvSize(64, 64), IPL_DEPTH_8U, 3);
    cvSet(image, cvScalarAll(128));
    return image;
}

// Symbols: 0 start; 1 root terminal (2 x 2); 2 and 4 parts, deformations of
// terminals 3 and 5 (1 x 1), one octave finer.
//
// The root weights the boundary plane +1, +1 / +1, -10, so it scores 3 only
// with its top-left, top-right and bottom-left cells on the border and its
// bottom-right cell inside: at map position (2, 2) of level 1. Each part
// scores 1 on a border cell and pays 0.1 d^2 to move there.
//
// Component 1 (offset -1) places symbol 2 at anchor (2, 1) and symbol 4 at
// (1, 3). At root (2, 2) they sample the finer level at (2*2 + 1 - 2,
// 2*2 + 2 - 2) = (3, 4) and (5, 3): one cell below, resp. right of, the
// border, so each moves one cell for 1 - 0.1 = 0.9. The rule of symbol 2 adds -0.2.
// Component 2 is the root alone with offset secondOffset and a 3 x 3 window.
void buildCornerModel(Model& m, float secondOffset) {
    initModel(m, 6, 3, 1, 8);
    m.maxsize = ints({2, 2});
    m.thresh = 3.0f;
    setTerminal(m, 1, 0, 2, 2);
    setTerminal(m, 3, 1, 1, 1);
    setTerminal(m, 5, 2, 1, 1);
    setWeight(m, 0, 0, 0, kBorderPlane, 1.0);
    setWeight(m, 0, 0, 1, kBorderPlane, 1.0);
    setWeight(m, 0, 1, 0, kBorderPlane, 1.0);
    setWeight(m, 0, 1, 1, kBorderPlane, -10.0);
    setWeight(m, 1, 0, 0, kBorderPlane, 1.0);
    setWeight(m, 2, 0, 0, kBorderPlane, 1.0);
    Rule* start = addRules(m, 0, 2);
    makeStructural(start[0], {1, 2, 4}, {{0, 0, 0}, {2, 1, 1}, {1, 3, 1}}, -1.0f, 2, 2);
    makeStructural(start[1], {1}, {{0, 0, 0}}, secondOffset, 3, 3);
    makeDeformation(addRules(m, 2, 1)[0], 3, 0.1, 0.0, 0.1, 0.0, -0.2f);
    makeDeformation(addRules(m, 4, 1)[0], 5, 0.1, 0.0, 0.1, 0.0, 0.0f);
}

// 1 - 0.1 * 1^2, as the distance transform forms it.
const double kOneCellMove = 1.0 - 0.1 * 1 - 0.0 * 1;
const double kFirstComponentScore = -1.0f + 3.0 + (kOneCellMove + static_cast<double>(-0.2f)) + kOneCellMove;

struct Box {
    double x1, y1, x2, y2;
};

double intersectionOverUnion(const Box& a, const Box& b) {
    const double w = std::min(a.x2, b.x2) - std::max(a.x1, b.x1) + 1;
    const double h = std::min(a.y2, b.y2) - std::max(a.y1, b.y1) + 1;
    if (w <= 0 || h <= 0) {
        return 0.0;
    }
    const double areaA = (a.x2 - a.x1 + 1) * (a.y2 - a.y1 + 1);
    const double areaB = (b.x2 - b.x1 + 1) * (b.y2 - b.y1 + 1);
    return w * h / (areaA + areaB - w * h);
}

Box rowBox(const CvMat* detections, int row) {
    return {CV_MAT_ELEM(*detections, float, row, 0), CV_MAT_ELEM(*detections, float, row, 1),
            CV_MAT_ELEM(*detections, float, row, 2), CV_MAT_ELEM(*detections, float, row, 3)};
}

// The best detection: x1 y1 x2 y2, score and component.
void expectBestDetection(const CvMat* result, const float (&expected)[6]) {
    for (int c = 0; c < 6; ++c) {
        EXPECT_FLOAT_EQ(CV_MAT_ELEM(*result, float, 0, c), expected[c]) << "column " << c;
    }
}

// Detection by the corner model in the pyramid of the uniform image, with
// the part boxes and derivations that backtracking records: makeDetection
// leaves the score maps in the model, and getDetections backtracks every
// start-symbol position above the threshold through them, taken level by
// level in column-major order and sorted as scoring sorts its candidates.
struct UniformPyramidDetection {
    Model model;
    int levels = 0;
    CvMat* dets = nullptr;
    CvMat* boxes = nullptr;
    CvMatND* info = nullptr;

    explicit UniformPyramidDetection(double thresh) {
        buildCornerModel(model, -100.0f);
        IplImage* image = uniformImage();
        CvMat* result = nullptr;
        makeDetection(&result, image, &model, static_cast<float>(thresh), 0.5);
        cvReleaseMat(&result);
        cvReleaseImage(&image);
        levels = model.scoreTemplatesCount;
        std::vector<int> X, Y, L;
        std::vector<double> S;
        const Symbol& start = model.symbols[model.start];
        for (int l = model.interval + 1; l < start.scoreCount; ++l) {
            for (int x = 0; x < start.score[l]->cols; ++x) {
                for (int y = 0; y < start.score[l]->rows; ++y) {
                    const double v = CV_MAT_ELEM(*start.score[l], double, y, x);
                    if (v > static_cast<float>(thresh)) {
                        X.push_back(x + 1);
                        Y.push_back(y + 1);
                        L.push_back(l + 1);
                        S.push_back(v);
                    }
                }
            }
        }
        int32_t* perm = nullptr;
        drovan::shellSort(S.data(), static_cast<int>(S.size()), 1, &perm);
        std::vector<int> sortedX, sortedY, sortedL;
        for (size_t k = 0; k < S.size(); ++k) {
            sortedX.push_back(X[static_cast<size_t>(perm[k])]);
            sortedY.push_back(Y[static_cast<size_t>(perm[k])]);
            sortedL.push_back(L[static_cast<size_t>(perm[k])]);
        }
        delete[] perm;
        // Two levels: 4-pixel cells (scale 2) and 8-pixel cells (scale 1),
        // padded by maxsize.
        const float scales[2] = {2.0f, 1.0f};
        getDetections(&model, 2, 2, scales, sortedX.data(), sortedY.data(), sortedL.data(), S.data(),
                      static_cast<int>(S.size()), &dets, &boxes, &info);
    }
    ~UniformPyramidDetection() {
        cvReleaseMat(&dets);
        cvReleaseMat(&boxes);
        if (info) {
            cvReleaseMatND(&info);
        }
    }
};

}  // namespace

TEST(CornerModel, FindsTheCornerPlacementWithBothPartsMovedOneCell) {
    Model model;
    buildCornerModel(model, -100.0f);
    IplImage* image = uniformImage();
    CvMat* result = nullptr;
    const float used = makeDetection(&result, image, &model, 2147483648.0f, 0.5);
    EXPECT_EQ(used, 3.0f);
    ASSERT_NE(result, nullptr);
    ASSERT_EQ(result->rows, 1);
    ASSERT_EQ(result->cols, 6);
    // Window 2 x 2 cells of 8 pixels at cell (2 - 2, 2 - 2).
    expectBestDetection(result, {1, 1, 16, 16, static_cast<float>(kFirstComponentScore), 1});
    cvReleaseMat(&result);
    cvReleaseImage(&image);
}

TEST(CornerModel, PartBoxesAndDerivationFollowTheMoves) {
    UniformPyramidDetection d(3.0);
    ASSERT_EQ(d.levels, 2);
    ASSERT_NE(d.dets, nullptr);
    ASSERT_EQ(d.dets->rows, 1);
    ASSERT_EQ(d.boxes->cols, 4 * 3 + 2);
    // Symbol 2's part moved up from (3, 4) to (2, 4) of level 0, virtual (6, 4):
    // 4-pixel cells at (6 - 4, 4 - 4). Symbol 4's part moved left from (5, 3) to
    // (5, 2), virtual (4, 7).
    const double expected[14] = {1, 1, 16, 16, 9, 1, 12, 4, 1, 13, 4, 16, 1, kFirstComponentScore};
    for (int c = 0; c < 14; ++c) {
        EXPECT_NEAR(CV_MAT_ELEM(*d.boxes, double, 0, c), expected[c], 1e-12) << "column " << c;
    }
    // The parts' scores: 0.9 after the move (plus the rule's -0.2), and their
    // terminals the transformed value at the chosen border cell.
    EXPECT_NEAR(cvGetReal3D(d.info, 8, 2, 0), kOneCellMove + static_cast<double>(-0.2f), 1e-12);
    EXPECT_NEAR(cvGetReal3D(d.info, 8, 3, 0), 1.0 + static_cast<double>(-0.2f), 1e-12);
    EXPECT_NEAR(cvGetReal3D(d.info, 8, 4, 0), kOneCellMove, 1e-12);
    EXPECT_NEAR(cvGetReal3D(d.info, 8, 1, 0), 3.0, 1e-12);
    // The deformation rule shares its child's maps; the structural rule owns
    // its own.
    EXPECT_EQ(d.model.rules[2].list[0].score[0], d.model.symbols[3].score[0]);
    EXPECT_FALSE(d.model.rules[2].list[0].ownsScore);
    EXPECT_TRUE(d.model.rules[0].list[0].ownsScore);
}

TEST(CornerModel, SecondComponentWinsWithItsOwnWindow) {
    Model model;
    buildCornerModel(model, 2.0f);
    IplImage* image = uniformImage();
    CvMat* result = nullptr;
    makeDetection(&result, image, &model, 3.0f, 0.5);
    ASSERT_NE(result, nullptr);
    // Root 3 plus 2 beats component 1; the window is 3 x 3 cells.
    expectBestDetection(result, {1, 1, 24, 24, 5.0f, 2});
    for (int r = 1; r < result->rows; ++r) {
        EXPECT_GT(CV_MAT_ELEM(*result, float, r, 4), 3.0f);
        EXPECT_LE(CV_MAT_ELEM(*result, float, r, 4), CV_MAT_ELEM(*result, float, r - 1, 4));
    }
    cvReleaseMat(&result);
    cvReleaseImage(&image);
}

TEST(CornerModel, ThresholdAtTheBestScoreFindsNothing) {
    Model model;
    buildCornerModel(model, -100.0f);
    IplImage* image = uniformImage();
    CvMat* result = reinterpret_cast<CvMat*>(image);
    const float thresh = static_cast<float>(kFirstComponentScore) + 0.001f;
    EXPECT_EQ(makeDetection(&result, image, &model, thresh, 0.5), thresh);
    EXPECT_EQ(result, nullptr);
    cvReleaseImage(&image);
}

TEST(CornerModel, RepeatedDetectionsReplaceTheMapsAndGiveTheSameResult) {
    Model model;
    buildCornerModel(model, -100.0f);
    IplImage* image = uniformImage();
    CvMat* first = nullptr;
    CvMat* second = nullptr;
    makeDetection(&first, image, &model, 3.0f, 0.5);
    makeDetection(&second, image, &model, 3.0f, 0.5);
    ASSERT_NE(first, nullptr);
    ASSERT_NE(second, nullptr);
    ASSERT_EQ(first->rows, second->rows);
    for (int c = 0; c < 6; ++c) {
        EXPECT_EQ(CV_MAT_ELEM(*first, float, 0, c), CV_MAT_ELEM(*second, float, 0, c));
    }
    // Each level's maps belong to exactly one holder after the second run
    // (the leak checker of the sanitizer build sees the first run's maps
    // freed).
    EXPECT_EQ(model.scoreTemplatesCount, 2);
    EXPECT_EQ(model.symbols[0].scoreCount, 2);
    model.releaseScores();
    EXPECT_EQ(model.symbols[0].scoreCount, -1);
    EXPECT_EQ(model.symbols[0].score, nullptr);
    cvReleaseMat(&first);
    cvReleaseMat(&second);
    cvReleaseImage(&image);
}

TEST(CornerModel, ThresholdAtTheFloorBacktracksPlacementsOutsideTheMaps) {
    // Near -2^31 every position of level 1 is a candidate, also those whose
    // parts fall outside the finer map or whose root lies on the padded
    // response row: their derivations read only inside the maps (the
    // sanitizer build checks) and keep the floor in their score.
    UniformPyramidDetection d(-2147483648.0 * 4);
    ASSERT_NE(d.dets, nullptr);
    // Every position of the 12 x 12 level-1 map.
    ASSERT_EQ(d.dets->rows, 144);
    EXPECT_NEAR(CV_MAT_ELEM(*d.dets, double, 0, 5), kFirstComponentScore, 1e-12);
    int withFloor = 0;
    for (int r = 0; r < d.dets->rows; ++r) {
        withFloor += CV_MAT_ELEM(*d.dets, double, r, 5) < -1e9 ? 1 : 0;
        EXPECT_TRUE(std::isfinite(CV_MAT_ELEM(*d.dets, double, r, 0)));
    }
    EXPECT_GT(withFloor, 0);
}

TEST(CornerModel, WindowWithoutExtentReachesSuppressionUnharmed) {
    // A window of 0 x 0 cells ends one pixel before it starts: x2 = x1 - 1.
    Model model;
    buildCornerModel(model, -100.0f);
    model.rules[0].list[0].detwindow[0] = 0;
    model.rules[0].list[0].detwindow[1] = 0;
    IplImage* image = uniformImage();
    CvMat* result = nullptr;
    makeDetection(&result, image, &model, 2.0f, 0.5);
    ASSERT_NE(result, nullptr);
    expectBestDetection(result, {1, 1, 0, 0, static_cast<float>(kFirstComponentScore), 1});
    for (int r = 0; r < result->rows; ++r) {
        EXPECT_TRUE(std::isfinite(CV_MAT_ELEM(*result, float, r, 4)));
    }
    cvReleaseMat(&result);
    cvReleaseImage(&image);
}

// ---------------------------------------------------------------------------
// Real models on the shared photos
// ---------------------------------------------------------------------------

namespace {

struct Reference {
    std::vector<std::vector<double>> rows;  // x1 y1 x2 y2 score, best first
};

// The reference file lists the count, then the rows from the last to the
// first.
bool readReference(const std::string& path, Reference* ref) {
    std::ifstream in(path);
    int count = 0;
    if (!(in >> count)) {
        return false;
    }
    for (int k = 0; k < count; ++k) {
        std::vector<double> row(5);
        for (double& v : row) {
            if (!(in >> v)) {
                return false;
            }
        }
        ref->rows.push_back(row);
    }
    std::reverse(ref->rows.begin(), ref->rows.end());
    return true;
}

// A value as the detections file prints it: six significant digits.
std::string printed(double v) {
    std::ostringstream out;
    out << static_cast<float>(v);
    return out.str();
}

// The detections, best first, print as the reference file for name
// ("person_final__000061") does.
void expectMatchesReference(const CvMat* result, const std::string& name) {
    Reference ref;
    ASSERT_TRUE(readReference(testdata::sharedPath("expected/" + name + ".txt"), &ref)) << name;
    ASSERT_EQ(result->rows, static_cast<int>(ref.rows.size()));
    for (int r = 0; r < result->rows; ++r) {
        for (int k = 0; k < 5; ++k) {
            EXPECT_EQ(printed(CV_MAT_ELEM(*result, float, r, k)), printed(ref.rows[r][k]))
                << "row " << r << " column " << k;
        }
    }
}

struct RealCase {
    const char* model;
    const char* image;
    std::vector<Box> marked;  // objects marked by hand on the photo
};

std::string listing(const CvMat* detections) {
    std::ostringstream out;
    for (int r = 0; r < detections->rows; ++r) {
        for (int k = 0; k < 6; ++k) {
            out << CV_MAT_ELEM(*detections, float, r, k) << (k < 5 ? " " : "\n");
        }
    }
    return out.str();
}

std::string caseName(const ::testing::TestParamInfo<RealCase>& info) {
    return std::string(info.param.model) + "_" + info.param.image;
}

class RealDetection : public ::testing::TestWithParam<RealCase> {};

}  // namespace

TEST_P(RealDetection, FindsTheMarkedObjectsAndMatchesTheReference) {
    REQUIRE_SHARED_DATA();
    const RealCase& c = GetParam();
    Drovan detector(testdata::sharedPath(std::string("models/") + c.model + ".mat"));
    CvMat* result = nullptr;
    const std::string imagePath = testdata::sharedPath(std::string("images/") + c.image + ".jpg");
    detector.detect(imagePath.c_str(), 2147483648.0f, &result);
    ASSERT_NE(result, nullptr);
    SCOPED_TRACE("detections, best first:\n" + listing(result));

    for (const Box& marked : c.marked) {
        double best = 0.0;
        for (int r = 0; r < std::min(3, result->rows); ++r) {
            best = std::max(best, intersectionOverUnion(marked, rowBox(result, r)));
        }
        EXPECT_GE(best, 0.4) << "object at " << marked.x1 << " " << marked.y1 << " " << marked.x2 << " "
                             << marked.y2;
    }
    expectMatchesReference(result, std::string(c.model) + "__" + c.image);
    cvReleaseMat(&result);
}

INSTANTIATE_TEST_SUITE_P(
    SharedPhotos, RealDetection,
    ::testing::Values(
        // The woman with the bag and the man by the red door.
        RealCase{"person_final", "000061", {{215, 164, 283, 309}, {449, 159, 504, 327}}},
        RealCase{"inriaperson_final", "000061", {{215, 164, 283, 309}, {449, 159, 504, 327}}},
        // The dark hatchback at the left.
        RealCase{"car_final", "000034", {{21, 296, 168, 374}}},
        // The double-decker, roof to wheels.
        RealCase{"bus_final", "000034", {{205, 8, 578, 420}}},
        // The bicycle in the air, wheels and handlebar.
        RealCase{"bicycle_final", "000084", {{261, 143, 381, 219}}},
        // The rider, helmet to shoes.
        RealCase{"person_final", "000084", {{302, 102, 368, 200}}}),
    caseName);

TEST(RealModelReuse, SecondImageWithTheSameModelMatchesItsReference) {
    // The maps of the first photo (another size, another level count) are
    // replaced, not mixed into the second detection; under the sanitizers the
    // replaced maps must not leak.
    REQUIRE_SHARED_DATA();
    Drovan detector(testdata::sharedPath("models/person_final.mat"));
    for (const char* image : {"000061", "000084"}) {
        CvMat* result = nullptr;
        const std::string path = testdata::sharedPath(std::string("images/") + image + ".jpg");
        detector.detect(path.c_str(), 2147483648.0f, &result);
        ASSERT_NE(result, nullptr) << image;
        SCOPED_TRACE(image);
        expectMatchesReference(result, std::string("person_final__") + image);
        cvReleaseMat(&result);
    }
}
