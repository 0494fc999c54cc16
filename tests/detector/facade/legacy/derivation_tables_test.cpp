// The rows of extraction against the tables of getDetections: the rows
// hold zero-based positions and levels that index the scored maps, and the
// legacy adapter turns them into the same one-based tables that
// getDetections gives when it backtracks the same candidates through the
// maps a detection leaves in a drovan.h Model.
#include "drovan.h"
#include "facade/legacy/derivation_tables.h"
#include "facade/pipeline.h"
#include "model/reader.h"

#include "support/shared_data.h"

#include <gtest/gtest.h>

#include <opencv2/core/core_c.h>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <sstream>
#include <string>
#include <vector>

namespace {

using namespace drovan;

struct Tables {
    CvMat* dets = nullptr;
    CvMat* boxes = nullptr;
    CvMatND* info = nullptr;
    Tables() = default;
    explicit Tables(const LegacyDerivationTables& t) : dets(t.dets), boxes(t.boxes), info(t.info) {}
    Tables(const Tables&) = delete;
    Tables& operator=(const Tables&) = delete;
    ~Tables() {
        cvReleaseMat(&dets);
        cvReleaseMat(&boxes);
        if (info) {
            cvReleaseMatND(&info);
        }
    }
};

// "" when both arrays hold the same values, otherwise where they first differ.
std::string firstDifference(const CvArr* a, const CvArr* b) {
    const cv::Mat x = cv::cvarrToMat(a, false, true, 0, nullptr), y = cv::cvarrToMat(b, false, true, 0, nullptr);
    if (x.size != y.size || x.type() != y.type()) {
        return "sizes or types differ";
    }
    const cv::Mat xs = x.reshape(1, 1), ys = y.reshape(1, 1);
    for (int k = 0; k < xs.cols; ++k) {
        if (xs.at<double>(0, k) != ys.at<double>(0, k)) {
            std::ostringstream text;
            text << "element " << k << ": " << xs.at<double>(0, k) << " against " << ys.at<double>(0, k);
            return text.str();
        }
    }
    return "";
}

// A photo at a third of its size: enough candidates, quickly.
cv::Mat smallPhoto(const std::string& name) {
    const cv::Mat image = cv::imread(testdata::sharedPath("images/" + name + ".jpg"));
    cv::Mat small;
    cv::resize(image, small, cv::Size(image.cols / 3, image.rows / 3), 0, 0, cv::INTER_AREA);
    return small;
}

TEST(DerivationTables, RowsAreZeroBasedAndTheAdapterGivesTheTablesOfGetDetections) {
    REQUIRE_SHARED_DATA();
    const std::pair<const char*, const char*> cases[] = {
        {"person_final", "000084"}, {"bicycle_final", "000084"}, {"car_final", "000034"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.first);
        const std::string path = testdata::sharedPath(std::string("models/") + c.first + ".mat");
        ModelRecord record;
        std::string error;
        ASSERT_TRUE(readModelRecord(path, &record, &error)) << error;
        const auto model = prepareModel(record, ProblemReport());
        cv::Mat image = smallPhoto(c.second);
        const double thresh = model->thresh - 1.0;

        DetectionSettings settings;
        settings.threshold = thresh;
        Workspace workspace;
        const ImageView view{image.data, image.rows, image.cols, 3, PixelDepth::U8, image.step[0]};
        const DetectionPlan plan = planDetection(*model, view, settings, true);
        buildPyramid(*model, view, plan, settings, Parallelism(), ProblemReport(), workspace);
        const Derivations derivations = detectInPyramid(*model, plan, workspace, settings, Parallelism(), ProblemReport());
        const int n = derivations.count();
        ASSERT_GT(n, 3);

        // Each row's placement indexes the start symbol's map, zero-based,
        // where its score lies, and the start symbol's record places it
        // there too.
        const DerivationMaps maps = derivationMaps(*model, workspace);
        std::vector<int> X, Y, L;
        std::vector<double> S;
        for (int i = 0; i < n; ++i) {
            const DerivationRow& row = derivations.rows[static_cast<size_t>(i)];
            ASSERT_TRUE(row.derived()) << "row " << i;
            const MapView<double>& start = maps.symbol[static_cast<size_t>(model->start)][static_cast<size_t>(row.level)];
            ASSERT_TRUE(start.covers(row.y, row.x)) << "row " << i;
            EXPECT_EQ(start.at(row.y, row.x), row.score) << "row " << i;
            const SymbolDerivation& own = derivations.symbol(i, model->start);
            ASSERT_TRUE(own.placement && own.position) << "row " << i;
            EXPECT_EQ(own.placement->level, row.level) << "row " << i;
            EXPECT_EQ(own.rule, row.component) << "row " << i;
            X.push_back(row.x + 1);
            Y.push_back(row.y + 1);
            L.push_back(row.level + 1);
            S.push_back(row.score);
        }

        // The same candidates, one-based, through the maps that a detection
        // leaves in the facade's Model.
        Model legacy(path);
        IplImage header = cvIplImage(image);
        CvMat* result = nullptr;
        makeDetection(&result, &header, &legacy, static_cast<float>(thresh), 0.5);
        cvReleaseMat(&result);
        Tables expected;
        getDetections(&legacy, workspace.padx(), workspace.pady(), workspace.scales().data(), X.data(), Y.data(), L.data(),
                      S.data(), n, &expected.dets, &expected.boxes, &expected.info);
        const Tables converted(legacyDerivationTables(*model, derivations));
        EXPECT_EQ(firstDifference(converted.dets, expected.dets), "") << "dets";
        EXPECT_EQ(firstDifference(converted.boxes, expected.boxes), "") << "boxes";
        EXPECT_EQ(firstDifference(converted.info, expected.info), "") << "info";
        for (int i = 0; i < n; ++i) {
            const DerivationRow& row = derivations.rows[static_cast<size_t>(i)];
            EXPECT_EQ(cvGetReal2D(expected.dets, i, 0), row.box.x1 + 1) << "row " << i;
            EXPECT_EQ(cvGetReal2D(expected.dets, i, 4), row.component + 1) << "row " << i;
            EXPECT_EQ(cvGetReal3D(expected.info, 4, model->start, i), row.level + 1) << "row " << i;
        }
    }
}

}  // namespace
