// The plan's working memory of the pyramid's construction is what the
// construction lays out: for the whole pyramid and for every group of
// chains, on one thread and on all.
#include "facade/detection_plan.h"
#include "facade/pipeline.h"

#include "detector/facade/pipeline_cases.h"
#include "support/mat_fixture.h"
#include "support/shared_data.h"

#include <gtest/gtest.h>

#include <opencv2/core.hpp>

#include <random>
#include <string>
#include <vector>

namespace {

using namespace drovan;
using pipelinecases::prepared;
using pipelinecases::noise;
using pipelinecases::viewOf;

// The arrays the construction of each group holds once its pyramid is
// built, against the group's planned working bytes: at least its arena (the
// plan less the scratch of every task), at most the arena and the scratch of
// the tasks that ran at once.
void expectWorkingBytesAsPlanned(const PreparedModel& model, const cv::Mat& image, std::size_t groupBytes,
                                 const std::vector<int>& threadCounts) {
    DetectionSettings settings;
    settings.threshold = model.thresh;
    settings.levelGroupBytes = groupBytes;
    const DetectionPlan plan = planDetection(model, viewOf(image), settings, false);
    ASSERT_EQ(plan.byGroups(), groupBytes != 0);
    for (int threads : threadCounts) {
        SCOPED_TRACE(threads);
        const int tasks = Parallelism(threads).threads();
        std::vector<std::size_t> held(plan.groups.size(), 0);
        settings.observer = [&](DetectionStage stage, int g, const Workspace& workspace) {
            if (stage == DetectionStage::kPyramid) {
                held[static_cast<size_t>(g)] = workspace.pyramidArrays().bytes();
            }
        };
        Workspace workspace;
        detectObjects(model, viewOf(image), settings, Parallelism(threads), ProblemReport(), workspace);
        for (size_t g = 0; g < plan.groups.size(); ++g) {
            SCOPED_TRACE(g);
            const LevelGroup& group = plan.groups[g];
            const std::size_t one = chainWorkingBytes(image.rows, image.cols, plan.geometry, model.levelsPerOctave,
                                                      group.chains, PyramidOptions().workingBytes, 1);
            const std::size_t two = chainWorkingBytes(image.rows, image.cols, plan.geometry, model.levelsPerOctave,
                                                      group.chains, PyramidOptions().workingBytes, 2);
            const std::size_t scratch = two - one;
            ASSERT_GT(scratch, 0u);
            const std::size_t arena = one - scratch;
            EXPECT_EQ(group.workingBytes.value(), arena + static_cast<std::size_t>(availableCpus()) * scratch);
            EXPECT_GE(held[g], arena);
            EXPECT_LE(held[g], arena + static_cast<std::size_t>(tasks) * scratch);
        }
    }
}

TEST(DetectionPlan, PlansTheConstructionsArraysAsItLaysThemOut) {
    const auto tiny = prepared(
        matfixture::writeModelFileIn(testdata::scratchDir("detection_plan"), "tiny.mat", matfixture::tinyGrammar()));
    {
        SCOPED_TRACE("small grammar, all levels");
        expectWorkingBytesAsPlanned(*tiny, noise(160, 210, 5), 0, {1, 0});
    }
    {
        SCOPED_TRACE("small grammar, a group per chain");
        expectWorkingBytesAsPlanned(*tiny, noise(160, 210, 5), 1, {1, 0});
    }
    REQUIRE_SHARED_DATA();
    const auto person = prepared(testdata::sharedPath("models/person_final.mat"));
    SCOPED_TRACE("person_final in groups of 8 MiB, on every thread");
    expectWorkingBytesAsPlanned(*person, noise(240, 320, 5), std::size_t(8) << 20, {0});
}

}  // namespace
