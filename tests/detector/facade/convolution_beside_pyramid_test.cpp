// A detection that convolves each level while the pyramid's later levels
// are still being built against one that builds the whole pyramid first:
// every map and every detection the same, bit for bit.
#include "facade/pipeline.h"

#include "detector/facade/pipeline_cases.h"
#include "support/mat_fixture.h"
#include "support/shared_data.h"

#include <gtest/gtest.h>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <memory>
#include <random>
#include <string>
#include <vector>

namespace {

using namespace drovan;

using pipelinecases::prepared;
using pipelinecases::viewOf;

struct Detected {
    Workspace workspace;
    std::vector<Detection> detections;
    std::vector<DetectionStage> stages;
};

std::unique_ptr<Detected> detect(const PreparedModel& model, const cv::Mat& image, double thresh, bool overlap,
                                 bool everyMap, int threads, VectorTarget target = widestTarget()) {
    auto detected = std::make_unique<Detected>();
    DetectionSettings settings;
    settings.threshold = thresh;
    settings.paths.overlap = overlap;
    settings.paths.target = target;
    settings.everyMap = everyMap;
    settings.observer = [&stages = detected->stages](DetectionStage stage, int, const Workspace&) {
        stages.push_back(stage);
    };
    detected->detections =
        detectObjects(model, viewOf(image), settings, Parallelism(threads), ProblemReport(), detected->workspace);
    return detected;
}

// Every map and choice map of both detections, and their detections, are
// the same; the maps compared are those both hold (everyMap keeps them all).
void expectSame(const PreparedModel& model, const Detected& overlapped, const Detected& after) {
    ASSERT_EQ(overlapped.workspace.numlevels(), after.workspace.numlevels());
    int compared = 0;
    for (int s = 0; s < model.storeCount; ++s) {
        for (int l = 0; l < after.workspace.numlevels(); ++l) {
            ASSERT_EQ(overlapped.workspace.holds(s, l), after.workspace.holds(s, l)) << "store " << s << " level " << l;
            if (!after.workspace.holds(s, l)) {
                continue;
            }
            const size_t cells = after.workspace.levelSize(l).cells();
            const double* a = overlapped.workspace.store(s, l);
            const double* b = after.workspace.store(s, l);
            for (size_t k = 0; k < cells; ++k) {
                ASSERT_EQ(a[k], b[k]) << "store " << s << " level " << l << " cell " << k;
            }
            ++compared;
        }
    }
    for (int c = 0; c < model.choiceCount; ++c) {
        for (int l = 0; l < after.workspace.numlevels(); ++l) {
            ASSERT_EQ(overlapped.workspace.holdsChoice(c, l), after.workspace.holdsChoice(c, l));
            if (after.workspace.holdsChoice(c, l)) {
                const size_t cells = after.workspace.levelSize(l).cells();
                ASSERT_TRUE(std::equal(after.workspace.choice(c, l), after.workspace.choice(c, l) + cells,
                                       overlapped.workspace.choice(c, l)))
                    << "choice " << c << " level " << l;
            }
        }
    }
    EXPECT_GT(compared, 0);
    ASSERT_EQ(overlapped.detections.size(), after.detections.size());
    for (size_t k = 0; k < after.detections.size(); ++k) {
        const Detection& a = overlapped.detections[k];
        const Detection& b = after.detections[k];
        EXPECT_TRUE(a.x1 == b.x1 && a.y1 == b.y1 && a.x2 == b.x2 && a.y2 == b.y2 && a.score == b.score &&
                    a.component == b.component)
            << "detection " << k;
    }
    // Both tell every stage once, in order.
    EXPECT_EQ(overlapped.stages, after.stages);
    // The features are released once every filter has read them.
    EXPECT_EQ(overlapped.workspace.heldFeatureBytes(), 0u);
}

// Under the sanitizers the point is memory and threads, which one model
// and the budgets of several threads show: the models differ in their
// filters and parts, not in how the levels are handed over.
#if defined(__SANITIZE_ADDRESS__)
constexpr int kRealModels = 1;
const int kBudgets[] = {2, 0};
#else
constexpr int kRealModels = 3;
const int kBudgets[] = {1, 2, 0};
#endif

TEST(ConvolutionBesidePyramid, GivesTheMapsAndDetectionsOfTheWholePyramidFirstOnRealModels) {
    REQUIRE_SHARED_DATA();
    const std::pair<const char*, const char*> cases[] = {
        {"person_final", "000084"}, {"inriaperson_final", "000061"}, {"car_final", "000034"}};
    // Halved photos: levels enough for every kind of wave and filter.
    for (int index = 0; index < kRealModels; ++index) {
        const auto& [name, photo] = cases[index];
        SCOPED_TRACE(name);
        const auto model = prepared(testdata::sharedPath(std::string("models/") + name + ".mat"));
        const cv::Mat full = cv::imread(testdata::sharedPath(std::string("images/") + photo + ".jpg"));
        ASSERT_FALSE(full.empty());
        cv::Mat image;
        cv::resize(full, image, cv::Size(full.cols / 2, full.rows / 2), 0, 0, cv::INTER_AREA);
        // Low enough for several detections.
        const double thresh = model->thresh - 1.0;
        const auto after = detect(*model, image, thresh, false, true, 0);
        EXPECT_FALSE(after->detections.empty());
        for (int threads : kBudgets) {
            SCOPED_TRACE("threads " + std::to_string(threads));
            expectSame(*model, *detect(*model, image, thresh, true, true, threads), *after);
        }
        // Only the maps the windows need, released as the grammar goes.
        const auto windows = detect(*model, image, thresh, false, false, 0);
        expectSame(*model, *detect(*model, image, thresh, true, false, 0), *windows);
    }
}

TEST(ConvolutionBesidePyramid, GivesTheMapsAndDetectionsOfTheWholePyramidFirstOnASmallGrammar) {
    const std::string dir = testdata::scratchDir("convolution_beside_pyramid");
    const auto model = prepared(matfixture::writeModelFileIn(dir, "tiny.mat", matfixture::tinyGrammar()));
    std::mt19937 random(11);
    std::uniform_int_distribution<int> pixel(0, 255);
    // Sizes whose coarsest levels have no cells, or whose filters fit none.
    for (const cv::Size size : {cv::Size(131, 97), cv::Size(40, 33), cv::Size(9, 7)}) {
        SCOPED_TRACE(std::to_string(size.width) + " x " + std::to_string(size.height));
        cv::Mat image(size, CV_8UC3);
        for (int y = 0; y < image.rows; ++y) {
            for (int x = 0; x < image.cols; ++x) {
                image.at<cv::Vec3b>(y, x) = cv::Vec3b(pixel(random), pixel(random), pixel(random));
            }
        }
        for (double thresh : {static_cast<double>(model->thresh), -2147483648.0 * 4}) {
            SCOPED_TRACE(thresh);
            const auto after = detect(*model, image, thresh, false, true, 0);
            for (VectorTarget target : supportedTargets()) {
                for (int threads : {1, 0}) {
                    SCOPED_TRACE(vectorTargetName(target) + ", threads " + std::to_string(threads));
                    expectSame(*model, *detect(*model, image, thresh, true, true, threads, target), *after);
                }
            }
        }
    }
}

// A stop met during the construction ends the detection, and the workspace
// serves the next detection, which finds what one in a new workspace finds.
TEST(ConvolutionBesidePyramid, AStopEndsTheDetectionAndTheWorkspaceServesTheNext) {
    REQUIRE_SHARED_DATA();
    const auto model = prepared(testdata::sharedPath("models/person_final.mat"));
    const cv::Mat full = cv::imread(testdata::sharedPath("images/000034.jpg"));
    ASSERT_FALSE(full.empty());
    cv::Mat image;
    cv::resize(full, image, cv::Size(full.cols / 2, full.rows / 2), 0, 0, cv::INTER_AREA);
    Workspace workspace;
    for (const auto& deadline : {std::chrono::microseconds(0), std::chrono::microseconds(1000)}) {
        DetectionSettings settings;
        settings.threshold = model->thresh;
        settings.stop = StopCondition(nullptr, StopCondition::Clock::now() + deadline);
        try {
            detectObjects(*model, viewOf(image), settings, Parallelism(0), ProblemReport(), workspace);
        } catch (const Stopped& stopped) {
            EXPECT_EQ(stopped.reason(), StopReason::DeadlinePassed);
        }
    }
    const auto fresh = detect(*model, image, model->thresh, true, false, 0);
    DetectionSettings settings;
    settings.threshold = model->thresh;
    const std::vector<Detection> again =
        detectObjects(*model, viewOf(image), settings, Parallelism(0), ProblemReport(), workspace);
    ASSERT_EQ(again.size(), fresh->detections.size());
    for (size_t k = 0; k < again.size(); ++k) {
        EXPECT_EQ(again[k].score, fresh->detections[k].score) << k;
        EXPECT_EQ(again[k].x1, fresh->detections[k].x1) << k;
    }
}

}  // namespace
