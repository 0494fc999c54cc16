// The convolution that follows a pyramid's construction level by level:
// the order in which it takes the levels handed to it at once.
#include "grammar/level_convolution.h"

#include "detector/facade/pipeline_cases.h"
#include "facade/pipeline.h"
#include "grammar/scoring.h"
#include "support/mat_fixture.h"
#include "support/shared_data.h"

#include <gtest/gtest.h>

#include <opencv2/core.hpp>

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>
#include <vector>

namespace {

using namespace drovan;

// The stores of the terminals the workspace computes at level l.
std::vector<int> terminalStores(const PreparedModel& model, const Workspace& workspace, int l) {
    std::vector<int> stores;
    for (const Terminal& terminal : model.terminals) {
        const int store = model.valueStore[static_cast<size_t>(terminal.value)];
        if (workspace.computes(model, store, l)) {
            stores.push_back(store);
        }
    }
    return stores;
}

int untouchedCells(const Workspace& workspace, const std::vector<int>& stores, int l) {
    int untouched = 0;
    for (int s : stores) {
        const double* map = workspace.store(s, l);
        for (std::size_t k = 0; k < workspace.levelSize(l).cells(); ++k) {
            untouched += std::isnan(map[k]) ? 1 : 0;
        }
    }
    return untouched;
}

// Two levels handed over together: every piece of the larger runs before
// any of the smaller, so that the threads share one level's features in
// the cache and the larger level's features go as early as they can; then
// the smaller one's, and every map is whole. The smaller level's root
// filter costs more there than a part filter at the larger level, so
// ordering by cost alone would interleave them.
TEST(LevelConvolution, TakesTheLevelsHandedOverTogetherLargestFirst) {
    const std::string dir = testdata::scratchDir("level_convolution");
    const auto model =
        pipelinecases::prepared(matfixture::writeModelFileIn(dir, "tiny.mat", matfixture::tinyGrammar()));
    const cv::Mat image = pipelinecases::noise(97, 131, 5);
    DetectionSettings settings;
    settings.levelGroupBytes = 0;
    const DetectionPlan plan = planDetection(*model, pipelinecases::viewOf(image), settings, false);
    Workspace workspace;
    buildPyramid(*model, pipelinecases::viewOf(image), plan, settings, Parallelism(1), ProblemReport(), workspace);
    workspace.allocateMaps(*model, plan.sizes, false);
    std::vector<FeatureMap> building;
    for (int l = 0; l < workspace.numlevels(); ++l) {
        const FeatureMap& built = workspace.features(l);
        FeatureMap copy(built.rows, built.cols, built.planes);
        std::copy(built.values.data(), built.values.data() + built.values.size(), copy.values.data());
        building.push_back(std::move(copy));
    }

    const int large = model->levelsPerOctave;
    const int small = large + 1;
    ASSERT_LT(small, workspace.numlevels());
    ASSERT_GT(workspace.levelSize(large).cells(), workspace.levelSize(small).cells());
    const std::vector<int> smallStores = terminalStores(*model, workspace, small);
    ASSERT_GE(terminalStores(*model, workspace, large).size(), 2u);
    ASSERT_GE(smallStores.size(), 2u);

    LevelConvolution convolution(*model, workspace, widestTarget(), building);
    convolution.levelsDone({small, large});
    for (int s : smallStores) {
        std::fill_n(workspace.store(s, small), workspace.levelSize(small).cells(),
                    std::numeric_limits<double>::quiet_NaN());
    }
    const int smallCells = untouchedCells(workspace, smallStores, small);
    while (!building[static_cast<size_t>(large)].values.empty()) {
        ASSERT_TRUE(convolution.runOne()) << "the larger level's features are never released";
        EXPECT_EQ(untouchedCells(workspace, smallStores, small), smallCells)
            << "a piece of the smaller level ran before the larger level was done";
    }
    while (convolution.runOne()) {
    }
    EXPECT_TRUE(building[static_cast<size_t>(small)].values.empty());
    EXPECT_EQ(untouchedCells(workspace, smallStores, small), 0);
}

}  // namespace
