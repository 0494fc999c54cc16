// The detection runs as its list of stages: every stage of every group told
// to the observer in order, on every path, and the split path that the
// tests score with refuses a plan it cannot follow.
#include "facade/pipeline.h"

#include "detector/facade/pipeline_cases.h"
#include "support/mat_fixture.h"
#include "support/shared_data.h"

#include <gtest/gtest.h>

#include <opencv2/core.hpp>

#include <random>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace {

using namespace drovan;
using pipelinecases::prepared;
using pipelinecases::noise;
using pipelinecases::viewOf;

using Told = std::vector<std::pair<DetectionStage, int>>;

std::shared_ptr<const PreparedModel> tinyModel() {
    const std::string dir = testdata::scratchDir("detection_stages");
    return prepared(matfixture::writeModelFileIn(dir, "tiny.mat", matfixture::tinyGrammar()));
}

// The four stages of every group in turn, then the suppression once.
Told stagesOf(int groups) {
    Told told;
    for (int g = 0; g < groups; ++g) {
        for (DetectionStage stage : {DetectionStage::kPyramid, DetectionStage::kConvolution, DetectionStage::kGrammar,
                                     DetectionStage::kExtraction}) {
            told.emplace_back(stage, g);
        }
    }
    told.emplace_back(DetectionStage::kSuppression, 0);
    return told;
}

std::string describe(const Told& told) {
    std::string text;
    for (const auto& [stage, group] : told) {
        text += std::string(stageName(stage)) + "/" + std::to_string(group) + " ";
    }
    return text;
}

TEST(DetectionStages, AreToldInOrderForEveryGroupOnEveryPath) {
    const auto model = tinyModel();
    const cv::Mat image = noise(160, 210, 11);
    struct Case {
        const char* name;
        std::size_t groupBytes;
        bool reference;
    };
    const Case cases[] = {{"all levels at once", 0, false},
                          {"a group per chain", 1, false},
                          {"reference paths", 1, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Told told;
        DetectionSettings settings;
        settings.threshold = model->thresh - 0.5;
        settings.levelGroupBytes = c.groupBytes;
        settings.paths.reference = c.reference;
        settings.observer = [&](DetectionStage stage, int group, const Workspace&) { told.emplace_back(stage, group); };
        const DetectionPlan plan = planDetection(*model, viewOf(image), settings, false);
        const int groups = static_cast<int>(plan.groups.size());
        if (c.groupBytes == 1 && !c.reference) {
            ASSERT_EQ(groups, model->levelsPerOctave);
        } else {
            ASSERT_EQ(groups, 1);
        }
        Workspace workspace;
        const std::vector<Detection> found =
            detectObjects(*model, viewOf(image), settings, Parallelism(), ProblemReport(), workspace);
        EXPECT_FALSE(found.empty());
        EXPECT_EQ(told, stagesOf(groups)) << describe(told);
    }
}

// A model without a cell size gives no pyramid: its detection runs every
// stage once, on no level, and finds nothing.
TEST(DetectionStages, AreToldForAModelWithoutLevels) {
    ModelRecord record;
    std::string error;
    ASSERT_TRUE(readModelRecord(matfixture::writeModelFileIn(testdata::scratchDir("detection_stages"), "tiny.mat",
                                                             matfixture::tinyGrammar()),
                                &record, &error))
        << error;
    record.sbin = 0;
    const auto prepared = prepareModel(record, ProblemReport());
    const PreparedModel& model = *prepared;
    const cv::Mat image = noise(60, 80, 11);
    Told told;
    DetectionSettings settings;
    settings.threshold = -1e30;
    settings.observer = [&](DetectionStage stage, int group, const Workspace&) { told.emplace_back(stage, group); };
    Workspace workspace;
    EXPECT_TRUE(detectObjects(model, viewOf(image), settings, Parallelism(), ProblemReport(), workspace).empty());
    EXPECT_EQ(told, stagesOf(1)) << describe(told);
    EXPECT_EQ(workspace.numlevels(), 0);
}

// Models that share their levels pad them in their own pyramid stage and
// run every stage after it, one model after the other.
TEST(DetectionStages, AreToldForEachModelOfASharedPyramid) {
    const auto first = tinyModel();
    const auto second = tinyModel();
    const cv::Mat image = noise(120, 150, 11);
    Told told;
    DetectionSettings settings;
    settings.observer = [&](DetectionStage stage, int group, const Workspace&) { told.emplace_back(stage, group); };
    Workspace one;
    Workspace two;
    int built = 0;
    const std::vector<std::vector<Detection>> found = detectObjectsTogether(
        {{first.get(), &one, first->thresh - 0.5}, {second.get(), &two, second->thresh - 0.5}}, viewOf(image),
        settings, Parallelism(), ProblemReport(), &built);
    EXPECT_EQ(built, 1);
    ASSERT_EQ(found.size(), 2u);
    EXPECT_FALSE(found[0].empty());
    Told expected = stagesOf(1);
    const Told once = expected;
    expected.insert(expected.end(), once.begin(), once.end());
    EXPECT_EQ(told, expected) << describe(told);
}

// The two halves of a detection hold every level; a plan in groups is
// refused before anything is built.
TEST(DetectionStages, TheSplitPathRefusesAPlanInGroups) {
    const auto model = tinyModel();
    const cv::Mat image = noise(160, 210, 11);
    DetectionSettings settings;
    settings.levelGroupBytes = 1;
    const DetectionPlan plan = planDetection(*model, viewOf(image), settings, false);
    ASSERT_TRUE(plan.byGroups());
    Workspace workspace;
    EXPECT_THROW(buildPyramid(*model, viewOf(image), plan, settings, Parallelism(), ProblemReport(), workspace),
                 std::invalid_argument);
    EXPECT_TRUE(workspace.featureMaps().empty());
    EXPECT_THROW(detectInPyramid(*model, plan, workspace, settings, Parallelism(), ProblemReport()),
                 std::invalid_argument);
}

}  // namespace
