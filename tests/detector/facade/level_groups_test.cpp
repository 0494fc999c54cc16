// Detections that build, score and backtrack their levels group by group:
// the same detections, in the same order, as every level at once and as the
// reference paths; the memory the plan gives against what the detection
// holds; limits between the two needs.
#include "facade/pipeline.h"
#include "grammar/extraction_maps.h"
#include "grammar/scoring.h"

#include "detector/facade/pipeline_cases.h"
#include "detector/facade/real_cases.h"
#include "support/mat_fixture.h"
#include "support/shared_data.h"

#include <gtest/gtest.h>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

namespace {

using namespace drovan;
using realcases::expectSameDetections;

using pipelinecases::prepared;
using pipelinecases::noise;
using pipelinecases::viewOf;

std::shared_ptr<const PreparedModel> tinyModel() {
    const std::string dir = testdata::scratchDir("level_groups");
    return prepared(matfixture::writeModelFileIn(dir, "tiny.mat", matfixture::tinyGrammar()));
}

std::vector<Detection> detect(const PreparedModel& model, const cv::Mat& image, double thresh, double overlap,
                              std::size_t groupBytes, bool reference) {
    DetectionSettings settings;
    settings.threshold = thresh;
    settings.overlap = overlap;
    settings.levelGroupBytes = groupBytes;
    settings.paths.reference = reference;
    Workspace workspace;
    return detectObjects(model, viewOf(image), settings, Parallelism(), ProblemReport(), workspace);
}

// The groups of a plan hold every level once, each with its whole chain.
void expectWholeChains(const PreparedModel& model, const DetectionPlan& plan) {
    std::vector<int> seen(static_cast<size_t>(plan.numlevels()), 0);
    for (const LevelGroup& group : plan.groups) {
        for (int l : group.levels) {
            ++seen[static_cast<size_t>(l)];
            EXPECT_TRUE(group.chains[static_cast<size_t>(l % model.levelsPerOctave)]) << l;
        }
    }
    for (int l = 0; l < plan.numlevels(); ++l) {
        EXPECT_EQ(seen[static_cast<size_t>(l)], 1) << "level " << l;
    }
}

// Groups of one chain and groups of several give the same detections as all
// levels at once and as the reference paths, bit for bit; with an overlap
// of 1 nothing is suppressed, so the order of every candidate shows, equal
// scores of different levels included (tiesExpected).
void expectGroupsMatchEveryLevel(const PreparedModel& model, const cv::Mat& image, double thresh,
                                 bool tiesExpected, const std::vector<double>& overlaps = {1.0, 0.5}) {
    const DetectionPlan whole = planDetection(model, viewOf(image), DetectionSettings(), false);
    DetectionSettings split;
    split.levelGroupBytes = 1;
    const DetectionPlan chains = planDetection(model, viewOf(image), split, false);
    ASSERT_EQ(static_cast<int>(chains.groups.size()), model.levelsPerOctave);
    expectWholeChains(model, chains);
    // Groups of about a third of the whole.
    const std::size_t third = (whole.featureBytes + whole.mapBytes).value() / 3;
    split.levelGroupBytes = third;
    const DetectionPlan thirds = planDetection(model, viewOf(image), split, false);
    ASSERT_GT(thirds.groups.size(), 1u);
    ASSERT_LT(thirds.groups.size(), chains.groups.size());
    expectWholeChains(model, thirds);

    for (double overlap : overlaps) {
        SCOPED_TRACE(overlap);
        const std::vector<Detection> reference = detect(model, image, thresh, overlap, 0, true);
        ASSERT_FALSE(reference.empty());
        expectSameDetections(detect(model, image, thresh, overlap, 0, false), reference);
        expectSameDetections(detect(model, image, thresh, overlap, 1, false), reference);
        expectSameDetections(detect(model, image, thresh, overlap, third, false), reference);
        if (tiesExpected && overlap == 1.0) {
            int tiesAcrossLevels = 0;
            for (size_t i = 1; i < reference.size(); ++i) {
                tiesAcrossLevels += reference[i].score == reference[i - 1].score &&
                                    reference[i].x2 - reference[i].x1 != reference[i - 1].x2 - reference[i - 1].x1;
            }
            EXPECT_GT(tiesAcrossLevels, 0) << "the fixture makes no tie between levels";
        }
    }
}

// The small grammar places its parts at twice the resolution over ten levels
// per octave; a flat image gives equal scores at every level.
TEST(LevelGroups, GiveTheDetectionsOfEveryLevelAtOnceOnSmallFixtures) {
    const auto model = tinyModel();
    {
        SCOPED_TRACE("noise");
        expectGroupsMatchEveryLevel(*model, noise(160, 210, 7), model->thresh - 0.5, false);
    }
    {
        SCOPED_TRACE("flat image");
        expectGroupsMatchEveryLevel(*model, cv::Mat(160, 210, CV_8UC3, cv::Scalar(90, 120, 200)),
                                    model->thresh - 0.5, true);
    }
}

TEST(LevelGroups, GiveTheDetectionsOfEveryLevelAtOnceOnPhotos) {
    REQUIRE_SHARED_DATA();
    const std::pair<const char*, const char*> cases[] = {
        {"person_final", "000084"}, {"inriaperson_final", "000061"}, {"car_final", "000034"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.first);
        const auto model = prepared(testdata::sharedPath(std::string("models/") + c.first + ".mat"));
        const cv::Mat photo = cv::imread(testdata::sharedPath(std::string("images/") + c.second + ".jpg"));
        cv::Mat image;
        cv::resize(photo, image, cv::Size(photo.cols / 2, photo.rows / 2), 0, 0, cv::INTER_AREA);
        expectGroupsMatchEveryLevel(*model, image, model->thresh - 1.0, false, {1.0});
    }
}

// Photos of the shared reference results at their own size, each chain a
// group of its own, against every level at once: person_final, whose
// grammar's shape the other models of 54 filters share, and the INRIA model.
TEST(LevelGroups, GiveTheReferenceCasesDetectionsChainByChain) {
    REQUIRE_SHARED_DATA();
    const realcases::RealCase cases[] = {{"person_final", "000061"}, {"inriaperson_final", "000061"}};
    for (const realcases::RealCase& c : cases) {
        SCOPED_TRACE(std::string(c.model) + " on " + c.image);
        const auto model = prepared(realcases::modelPath(c.model));
        const cv::Mat image = cv::imread(realcases::imagePath(c.image));
        const std::vector<Detection> whole = detect(*model, image, model->thresh, kDefaultOverlap, 0, false);
        ASSERT_FALSE(whole.empty());
        expectSameDetections(detect(*model, image, model->thresh, kDefaultOverlap, 1, false), whole);
    }
}

// The model's threshold, and groups of levels of 24 MiB, a few for a photo.
DetectionSettings smallGroups(const PreparedModel& model) {
    DetectionSettings settings;
    settings.threshold = model.thresh;
    settings.levelGroupBytes = std::size_t(24) << 20;
    return settings;
}

// What a grouped detection holds after each stage, its features, maps and
// the construction's arrays, stays within its group's share of the plan,
// and the largest group is what the plan needs.
TEST(LevelGroups, HoldNoMoreThanThePlanGivesEachGroup) {
    REQUIRE_SHARED_DATA();
    const auto model = prepared(testdata::sharedPath("models/person_final.mat"));
    const cv::Mat image = cv::imread(testdata::sharedPath("images/000034.jpg"));
    DetectionSettings settings = smallGroups(*model);
    const DetectionPlan plan = planDetection(*model, viewOf(image), settings, false);
    ASSERT_TRUE(plan.byGroups());
    ByteCount largest;
    for (const LevelGroup& group : plan.groups) {
        largest = max(largest, group.bytes);
    }
    EXPECT_EQ(plan.needed, largest);
    EXPECT_LT(plan.needed, plan.featureBytes + plan.mapBytes + plan.workingBytes);
    std::vector<std::size_t> heldAfterPyramid(plan.groups.size(), 0);
    std::vector<std::size_t> heldAfterScoring(plan.groups.size(), 0);
    std::vector<std::size_t> arena(plan.groups.size(), 0);
    settings.observer = [&](DetectionStage stage, int g, const Workspace& workspace) {
        if (stage == DetectionStage::kPyramid) {
            arena[static_cast<size_t>(g)] = workspace.pyramidArrays().bytes();
        }
        if (stage == DetectionStage::kSuppression) {
            return;
        }
        const std::size_t held = workspace.heldMapBytes() + workspace.heldFeatureBytes();
        (stage == DetectionStage::kPyramid ? heldAfterPyramid : heldAfterScoring)[static_cast<size_t>(g)] =
            std::max(held, stage == DetectionStage::kPyramid ? heldAfterPyramid[static_cast<size_t>(g)]
                                                             : heldAfterScoring[static_cast<size_t>(g)]);
    };
    Workspace workspace;
    detectObjects(*model, viewOf(image), settings, Parallelism(), ProblemReport(), workspace);
    for (size_t g = 0; g < plan.groups.size(); ++g) {
        SCOPED_TRACE(g);
        ASSERT_GT(heldAfterPyramid[g], 0u) << "the group was not observed";
        EXPECT_LE(ByteCount(heldAfterPyramid[g] + arena[g]), plan.groups[g].bytes);
        EXPECT_LE(ByteCount(heldAfterScoring[g]), plan.groups[g].bytes);
        // The features of the group alone, nothing of the groups before.
        std::size_t features = 0;
        for (int l : plan.groups[g].levels) {
            features += static_cast<std::size_t>(plan.padded[static_cast<size_t>(l)].cells()) * 32 * sizeof(double);
        }
        EXPECT_EQ(heldAfterPyramid[g], features);
    }
}

// A limit between the need of every level at once and that of the groups
// refuses the first and lets the second run.
TEST(LevelGroups, ALimitBetweenTheWholeAndTheGroupedNeedPasses) {
    REQUIRE_SHARED_DATA();
    const auto model = prepared(testdata::sharedPath("models/person_final.mat"));
    const cv::Mat image = cv::imread(testdata::sharedPath("images/000061.jpg"));
    DetectionSettings settings = smallGroups(*model);
    DetectionSettings whole = settings;
    whole.levelGroupBytes = 0;
    const ByteCount grouped = planDetection(*model, viewOf(image), settings, false).needed;
    const ByteCount all = planDetection(*model, viewOf(image), whole, false).needed;
    ASSERT_LT(grouped, all);
    settings.memoryLimit = whole.memoryLimit = (grouped.value() + all.value()) / 2;
    Workspace workspace;
    EXPECT_THROW(detectObjects(*model, viewOf(image), whole, Parallelism(), ProblemReport(), workspace),
                 MemoryLimitExceeded);
    const std::vector<Detection> found =
        detectObjects(*model, viewOf(image), settings, Parallelism(), ProblemReport(), workspace);
    whole.memoryLimit = 0;
    expectSameDetections(found, detectObjects(*model, viewOf(image), whole, Parallelism(), ProblemReport(), workspace));
}

void expectSameViews(const MapView<double>& a, const MapView<double>& b, const std::string& where) {
    EXPECT_TRUE(a.data == b.data && a.rows == b.rows && a.cols == b.cols && a.rowStep == b.rowStep &&
                a.colStep == b.colStep)
        << where;
}

// Every view of a and b, level by level, the same maps.
void expectSameMaps(const DerivationMaps& a, const DerivationMaps& b) {
    ASSERT_EQ(a.symbol.size(), b.symbol.size());
    for (size_t s = 0; s < a.symbol.size(); ++s) {
        ASSERT_EQ(a.symbol[s].size(), b.symbol[s].size()) << "symbol " << s;
        for (size_t l = 0; l < a.symbol[s].size(); ++l) {
            expectSameViews(a.symbol[s][l], b.symbol[s][l], "symbol " + std::to_string(s) + " level " + std::to_string(l));
        }
        ASSERT_EQ(a.rule[s].size(), b.rule[s].size());
        for (size_t r = 0; r < a.rule[s].size(); ++r) {
            const std::string rule = "symbol " + std::to_string(s) + " rule " + std::to_string(r);
            ASSERT_EQ(a.rule[s][r].size(), b.rule[s][r].size()) << rule;
            for (size_t l = 0; l < a.rule[s][r].size(); ++l) {
                expectSameViews(a.rule[s][r][l], b.rule[s][r][l], rule + " level " + std::to_string(l));
            }
            ASSERT_EQ(a.choice[s][r].size(), b.choice[s][r].size()) << rule;
            for (size_t l = 0; l < a.choice[s][r].size(); ++l) {
                const ChoiceView& p = a.choice[s][r][l];
                const ChoiceView& q = b.choice[s][r][l];
                EXPECT_TRUE(p.columns.data == q.columns.data && p.columns.rows == q.columns.rows &&
                            p.columns.cols == q.columns.cols && p.combinedRows == q.combinedRows)
                    << rule << " choice, level " << l;
            }
        }
    }
}

// What derivationMaps gives of the start symbol, every other view empty.
DerivationMaps startViewsOf(const PreparedModel& model, DerivationMaps maps) {
    for (size_t s = 0; s < maps.symbol.size(); ++s) {
        if (static_cast<int>(s) == model.start) {
            continue;
        }
        std::fill(maps.symbol[s].begin(), maps.symbol[s].end(), MapView<double>());
        for (size_t r = 0; r < maps.rule[s].size(); ++r) {
            std::fill(maps.rule[s][r].begin(), maps.rule[s][r].end(), MapView<double>());
            std::fill(maps.choice[s][r].begin(), maps.choice[s][r].end(), ChoiceView());
        }
    }
    return maps;
}

// The views a detection in groups backtracks each group with, laid out once
// and moved from group to group, are those of the start symbol's maps that
// the workspace holds then: none left at the levels of the group before.
TEST(LevelGroups, EachGroupIsBacktrackedInTheViewsOfItsOwnMaps) {
    const auto model = tinyModel();
    const cv::Mat image = noise(160, 210, 7);
    DetectionSettings settings;
    settings.threshold = model->thresh - 0.5;
    settings.levelGroupBytes = 1;
    const DetectionPlan plan = planDetection(*model, viewOf(image), settings, false);
    ASSERT_TRUE(plan.byGroups());
    GroupViews views;
    int seen = 0;
    settings.observer = [&](DetectionStage stage, int g, const Workspace& workspace) {
        if (stage != DetectionStage::kExtraction) {
            return;
        }
        SCOPED_TRACE("group " + std::to_string(g));
        ++seen;
        expectSameMaps(views.of(*model, workspace, plan.groups[static_cast<size_t>(g)].levels),
                       startViewsOf(*model, derivationMaps(*model, workspace)));
    };
    Workspace workspace;
    detectObjects(*model, viewOf(image), settings, Parallelism(), ProblemReport(), workspace);
    EXPECT_EQ(seen, static_cast<int>(plan.groups.size()));
}

// A photo of 6000 x 6000 pixels needs, with the default settings, at most
// 3 GiB; every level at once it needs several times that.
TEST(LevelGroups, ALargePhotoFitsThreeGibibytes) {
    REQUIRE_SHARED_DATA();
    const auto model = prepared(testdata::sharedPath("models/person_final.mat"));
    DetectionSettings whole;
    whole.levelGroupBytes = 0;
    const DetectionPlan plan = planDetection(*model, 6000, 6000, 3, PlanChoices{false, false, false,
                                                                                kDefaultLevelGroupBytes});
    EXPECT_TRUE(plan.byGroups());
    EXPECT_LE(plan.needed, ByteCount(std::size_t(3) << 30)) << plan.needed.value();
    const DetectionPlan all = planDetection(*model, 6000, 6000, 3, PlanChoices{});
    EXPECT_GT(all.needed, ByteCount(std::size_t(12) << 30));
}

}  // namespace
