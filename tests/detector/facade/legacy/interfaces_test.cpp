// The C++ interface and the facade of drovan.h agree: the same detections
// on the real models and photos, the same refusals of bad model files (an
// exception there, the ended process here), and separate facades detect
// side by side as safely as detectors do.
#include "drovan.h"
#include "drovan/detector.hpp"

#include "detector/facade/real_cases.h"
#include "support/mat_fixture.h"
#include "support/shared_data.h"
#include "support/small_fixtures.h"

#include <gtest/gtest.h>

#include <opencv2/core/core_c.h>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <string>
#include <thread>
#include <vector>

namespace {

using drovan::Detection;
using namespace realcases;

// What the facade finds, row by row as the detection matrix holds them.
std::vector<Detection> facadeDetections(const std::string& model, cv::Mat image, float thresh = 2147483648.0f,
                                        double overlap = 0.5) {
    Drovan facade(model);
    IplImage header = cvIplImage(image);
    CvMat* result = nullptr;
    facade.detect(&header, thresh, overlap, &result);
    std::vector<Detection> rows;
    for (int i = 0; result && i < result->rows; ++i) {
        rows.push_back(Detection{CV_MAT_ELEM(*result, float, i, 0), CV_MAT_ELEM(*result, float, i, 1),
                                 CV_MAT_ELEM(*result, float, i, 2), CV_MAT_ELEM(*result, float, i, 3),
                                 CV_MAT_ELEM(*result, float, i, 4),
                                 static_cast<int>(CV_MAT_ELEM(*result, float, i, 5))});
    }
    cvReleaseMat(&result);
    return rows;
}

// Whether the real models' comparisons run on the photos themselves, at the
// models' own thresholds. With small fixtures the point is memory and
// undefined behaviour on the same paths: every photo at half the size, a
// quarter of the cells, with the threshold lowered by kLowering so that the
// smaller objects are still found and both interfaces still turn as many
// candidates into rows.
constexpr bool kWholePhotos = !testdata::kSmallFixtures;

TEST(InterfacesAgree, OnTheDetectionsOfTheRealModels) {
    REQUIRE_SHARED_DATA();
    for (const RealCase& c : kRealCases) {
        SCOPED_TRACE(std::string(c.model) + " on " + c.image);
        const drovan::Detector detector(modelPath(c.model));
        if (kWholePhotos) {
            const cv::Mat image = cv::imread(imagePath(c.image));
            const std::vector<Detection> found = detector.detect(image);
            EXPECT_FALSE(found.empty());
            expectSameDetections(found, facadeDetections(modelPath(c.model), image));
        } else {
            const cv::Mat image = smallPhoto(c.image);
            const drovan::Options options = loweredOptions(detector);
            const std::vector<Detection> found = detector.detect(image, options);
            EXPECT_FALSE(found.empty());
            expectSameDetections(found, facadeDetections(modelPath(c.model), image, *options.threshold));
        }
    }
}

TEST(InterfacesAgree, OnThresholdOverlapAndThreadOptions) {
    REQUIRE_SHARED_DATA();
    const drovan::Detector detector(modelPath("person_final"));
    const cv::Mat image = kWholePhotos ? cv::imread(imagePath("000084")) : smallPhoto("000084");
    EXPECT_EQ(detector.className(), "person");
    EXPECT_EQ(detector.path(), modelPath("person_final"));
    drovan::Options options;
    options.threshold = detector.threshold() - 0.4f - (kWholePhotos ? 0.0f : kLowering);
    options.overlap = 0.3;
    options.threads = 1;
    const std::vector<Detection> found = detector.detect(image, options);
    EXPECT_FALSE(found.empty());
    expectSameDetections(found, facadeDetections(modelPath("person_final"), image, *options.threshold, 0.3));
    // The thread count changes nothing.
    options.threads = 3;
    expectSameDetections(detector.detect(image, options),
                         facadeDetections(modelPath("person_final"), image, *options.threshold, 0.3));
}

TEST(InterfacesAgree, ModelFilesTheFacadeRefusesThrowWithTheSameMessageAndTheProcessGoesOn) {
    const std::string dir = testdata::scratchDir("detector_faults");
    const std::string good = matfixture::writeModelFileIn(dir, "good.mat", matfixture::tinyGrammar());
    for (const matfixture::FaultFixture& fault : matfixture::faultFixtures()) {
        SCOPED_TRACE(fault.name);
        const std::string path = matfixture::writeModelFileIn(dir, fault.name + ".mat", fault.contents);
        // The facade prints the refusal and ends the process.
        const matfixture::ChildResult child = matfixture::runInChild([&] { Drovan facade(path); });
        ASSERT_TRUE(child.exited);
        EXPECT_EQ(child.status, 1);
        const std::string prefix = "ERROR >> ";
        ASSERT_EQ(child.output.rfind(prefix, 0), 0u) << child.output;
        const std::string facadeLine = child.output.substr(prefix.size(), child.output.find('\n') - prefix.size());
        try {
            drovan::Detector detector(path);
            ADD_FAILURE() << "accepted";
        } catch (const drovan::Error& e) {
            EXPECT_EQ(std::string(e.what()), facadeLine);
            EXPECT_NE(std::string(e.what()).find(fault.expected), std::string::npos) << e.what();
        }
        // Nothing was left behind: the next model loads.
        EXPECT_EQ(drovan::Detector(good).className(), "fixture");
    }
    EXPECT_THROW(drovan::Detector(dir + "/missing.mat"), drovan::Error);
}

// A cyclic grammar: the facade reports the cycle on each detection and
// detects all the same, as it always has; the C++ interface refuses the
// model with the same words.
TEST(InterfacesAgree, CyclicGrammarIsReportedByTheFacadeAndRefusedByTheDetector) {
    const std::string dir = testdata::scratchDir("interfaces_cyclic");
    matfixture::ModelContents contents = matfixture::tinyGrammar();
    contents.rules[2][0].rhs = {1};  // part A's deformation rule leads back to the start symbol
    const std::string path = matfixture::writeModelFileIn(dir, "cyclic.mat", contents);
    const cv::Mat image(48, 64, CV_8UC3, cv::Scalar(40, 90, 160));
    const matfixture::ChildResult child = matfixture::runInChild([&] {
        facadeDetections(path, image);
        facadeDetections(path, image);
    });
    ASSERT_TRUE(child.exited);
    EXPECT_EQ(child.status, 0);
    EXPECT_EQ(child.output, "ERROR >> Cycle detected in grammar!\nERROR >> Cycle detected in grammar!\n");
    try {
        drovan::Detector detector(path);
        ADD_FAILURE() << "accepted";
    } catch (const drovan::Error& e) {
        EXPECT_EQ(std::string(e.what()), "Model file <" + path + ">: Cycle detected in grammar!");
    }
}

TEST(FacadeThreads, SeparateFacadesDetectSideBySideAsOneAfterTheOther) {
    REQUIRE_SHARED_DATA();
    const cv::Mat street = smallPhoto("000061");
    const float thresh = drovan::Detector(modelPath("inriaperson_final")).threshold() - kLowering;
    const std::vector<Detection> alone = facadeDetections(modelPath("inriaperson_final"), street, thresh);
    ASSERT_FALSE(alone.empty());
    std::vector<std::vector<Detection>> results(4);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back(
            [&, t] { results[t] = facadeDetections(modelPath("inriaperson_final"), street, thresh); });
    }
    for (std::thread& t : threads) {
        t.join();
    }
    for (const std::vector<Detection>& result : results) {
        expectSameDetections(result, alone);
    }
}

}  // namespace
