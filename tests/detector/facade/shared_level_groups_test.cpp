// Models that share their levels, detected group of levels by group: the
// same detections, in the same order, as every level at once and as each
// model alone; what the models hold together against what their plan gives
// each group; limits between the grouped and the whole need.
#include "drovan/detector.hpp"
#include "drovan/memory_check.hpp"
#include "facade/detector_internals.h"
#include "facade/pipeline.h"
#include "facade/shared_pyramid_plan.h"

#include "detector/facade/pipeline_cases.h"
#include "detector/facade/real_cases.h"
#include "support/mat_fixture.h"
#include "support/shared_data.h"
#include "support/small_fixtures.h"

#include <gtest/gtest.h>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace {

using namespace drovan;
using pipelinecases::noise;
using pipelinecases::prepared;
using pipelinecases::viewOf;
using realcases::expectSameDetections;

using Models = std::vector<std::shared_ptr<const PreparedModel>>;

// The small grammar and a variant of it of the same cell size with other
// weights and a larger window, so another padding; a third of another cell
// size detects on a pyramid of its own.
std::vector<std::string> tinyModelFiles(bool withOtherCellSize) {
    const std::string dir = testdata::scratchDir("shared_level_groups");
    matfixture::ModelContents wider = matfixture::tinyGrammar();
    wider.maxsize = {5, 4};
    for (double& w : wider.filters[0].w) {
        w *= -0.75;
    }
    std::vector<std::string> files{matfixture::writeModelFileIn(dir, "tiny.mat", matfixture::tinyGrammar()),
                                   matfixture::writeModelFileIn(dir, "wider.mat", wider)};
    if (withOtherCellSize) {
        matfixture::ModelContents coarse = matfixture::tinyGrammar();
        coarse.sbin = 6;
        files.push_back(matfixture::writeModelFileIn(dir, "coarse.mat", coarse));
    }
    return files;
}

Models tinyModels(bool withOtherCellSize) {
    Models models;
    for (const std::string& file : tinyModelFiles(withOtherCellSize)) {
        models.push_back(prepared(file));
    }
    return models;
}

std::vector<const PreparedModel*> pointers(const Models& models) {
    std::vector<const PreparedModel*> raw;
    for (const auto& model : models) {
        raw.push_back(model.get());
    }
    return raw;
}

PlanChoices choicesWith(std::size_t groupBytes) {
    PlanChoices choices;
    choices.groupBytes = groupBytes;
    return choices;
}

// Detections of the models together, each at its threshold lowered by
// `lowering`, with the settings given.
struct Together {
    std::vector<Workspace> workspaces;
    std::vector<std::vector<Detection>> found;
    int built = 0;

    Together(const Models& models, const cv::Mat& image, const DetectionSettings& settings, double lowering)
        : workspaces(models.size()) {
        std::vector<ModelOnImage> entries;
        for (size_t k = 0; k < models.size(); ++k) {
            entries.push_back(ModelOnImage{models[k].get(), &workspaces[k], models[k]->thresh - lowering});
        }
        found = detectObjectsTogether(entries, viewOf(image), settings, Parallelism(), ProblemReport(), &built);
    }
};

DetectionSettings withGroups(std::size_t groupBytes, double overlap) {
    DetectionSettings settings;
    settings.levelGroupBytes = groupBytes;
    settings.overlap = overlap;
    return settings;
}

std::vector<Detection> alone(const PreparedModel& model, const cv::Mat& image, DetectionSettings settings,
                             double lowering) {
    settings.threshold = model.thresh - lowering;
    Workspace workspace;
    return detectObjects(model, viewOf(image), settings, Parallelism(), ProblemReport(), workspace);
}

// The shared models' bytes of every level at once, features and maps: the
// size whose fractions force groups.
std::size_t wholeBytes(const Models& models, const cv::Mat& image) {
    return planSharedPyramid(pointers(models), image.rows, image.cols, 3, choicesWith(0)).needed.value();
}

// Every chain a group of its own, groups of about a third of the whole, and
// the default size (one group for these images): the same detections as
// every level at once and as each model alone, in groups or not. An
// overlap of 1 suppresses nothing, so the order of every candidate shows
// (equal scores of different levels on the flat image included).
TEST(SharedLevelGroups, GiveTheDetectionsOfEveryLevelAtOnceAndOfEachModelAlone) {
    const Models models = tinyModels(true);
    const Models sharing(models.begin(), models.begin() + 2);
    const std::pair<const char*, cv::Mat> images[] = {
        {"noise 120 x 170", noise(120, 170, 7)},
        {"noise 81 x 203", noise(81, 203, 3)},
        {"flat 110 x 90", cv::Mat(110, 90, CV_8UC3, cv::Scalar(90, 120, 200))},
    };
    for (const auto& [name, image] : images) {
        SCOPED_TRACE(name);
        if (testdata::kSmallFixtures && &image == &images[1].second) {
            continue;  // another size, on the same paths
        }
        const std::size_t whole = wholeBytes(sharing, image);
        const int levelsPerOctave = models[0]->levelsPerOctave;
        const std::pair<std::size_t, int> sizes[] = {
            {1, levelsPerOctave}, {whole / 3, 0}, {kDefaultLevelGroupBytes, 1}};
        for (double overlap : {1.0, kDefaultOverlap}) {
            SCOPED_TRACE(overlap);
            if (testdata::kSmallFixtures && overlap != 1.0) {
                continue;
            }
            const Together everyLevel(models, image, withGroups(0, overlap), 0.5);
            EXPECT_EQ(everyLevel.built, 2);
            for (size_t k = 0; k < models.size(); ++k) {
                SCOPED_TRACE(k);
                const std::vector<Detection> expected = alone(*models[k], image, withGroups(0, overlap), 0.5);
                ASSERT_FALSE(expected.empty());
                expectSameDetections(everyLevel.found[k], expected);
            }
            for (const auto& [groupBytes, groups] : sizes) {
                SCOPED_TRACE("groups of " + std::to_string(groupBytes) + " bytes");
                const SharedPyramidPlan plan =
                    planSharedPyramid(pointers(sharing), image.rows, image.cols, 3, choicesWith(groupBytes));
                if (groups > 0) {
                    EXPECT_EQ(static_cast<int>(plan.groupBytes.size()), groups);
                } else {
                    EXPECT_GT(plan.groupBytes.size(), 1u);
                    EXPECT_LT(static_cast<int>(plan.groupBytes.size()), levelsPerOctave);
                }
                const Together grouped(models, image, withGroups(groupBytes, overlap), 0.5);
                EXPECT_EQ(grouped.built, 2);
                for (size_t k = 0; k < models.size(); ++k) {
                    SCOPED_TRACE(k);
                    expectSameDetections(grouped.found[k], everyLevel.found[k]);
                }
            }
        }
    }
}

// The groups of the models' plans are the same chains, every level once,
// each with its whole chain; the plan needs its largest group, less than
// every level at once.
TEST(SharedLevelGroups, PlanTheSameWholeChainsForEveryModel) {
    const Models models = tinyModels(false);
    const cv::Mat image = noise(160, 210, 7);
    const SharedPyramidPlan whole = planSharedPyramid(pointers(models), image.rows, image.cols, 3, choicesWith(0));
    ASSERT_FALSE(whole.byGroups());
    const SharedPyramidPlan plan =
        planSharedPyramid(pointers(models), image.rows, image.cols, 3, choicesWith(whole.needed.value() / 3));
    ASSERT_TRUE(plan.byGroups());
    ASSERT_EQ(plan.plans.size(), models.size());
    ByteCount largest;
    for (ByteCount bytes : plan.groupBytes) {
        largest = max(largest, bytes);
    }
    EXPECT_EQ(plan.needed, largest);
    EXPECT_LT(plan.needed, whole.needed);
    const DetectionPlan& first = plan.plans.front();
    std::vector<int> seen(static_cast<size_t>(first.numlevels()), 0);
    for (size_t g = 0; g < plan.groupBytes.size(); ++g) {
        for (const DetectionPlan& own : plan.plans) {
            ASSERT_EQ(own.groups.size(), plan.groupBytes.size());
            EXPECT_EQ(own.groups[g].chains, first.groups[g].chains);
            EXPECT_EQ(own.groups[g].levels, first.groups[g].levels);
            EXPECT_EQ(own.needed, plan.needed);
        }
        for (int l : first.groups[g].levels) {
            ++seen[static_cast<size_t>(l)];
            EXPECT_TRUE(first.groups[g].chains[static_cast<size_t>(first.geometry[static_cast<size_t>(l)].chain)]);
        }
    }
    for (int l = 0; l < first.numlevels(); ++l) {
        EXPECT_EQ(seen[static_cast<size_t>(l)], 1) << "level " << l;
    }
    // Every map kept, or the reference paths: every level at once.
    PlanChoices everyMap = choicesWith(1);
    everyMap.everyMap = true;
    EXPECT_FALSE(planSharedPyramid(pointers(models), image.rows, image.cols, 3, everyMap).byGroups());
    PlanChoices reference = choicesWith(1);
    reference.reference = true;
    EXPECT_FALSE(planSharedPyramid(pointers(models), image.rows, image.cols, 3, reference).byGroups());
}

// While a model scores a group, the models together hold that group's
// padded levels and one model's maps of it, nothing of another group and
// nothing of another model: within what the plan gives the group besides
// its shared levels. The stages are told group by group, every model on a
// group before the next, each model's suppression after its last group.
TEST(SharedLevelGroups, HoldOneGroupOfOneModelAtATime) {
    const Models models = tinyModels(false);
    const cv::Mat image = noise(160, 210, 7);
    const std::size_t groupBytes = wholeBytes(models, image) / 3;
    const SharedPyramidPlan plan =
        planSharedPyramid(pointers(models), image.rows, image.cols, 3, choicesWith(groupBytes));
    ASSERT_TRUE(plan.byGroups());
    std::vector<Workspace> workspaces(models.size());
    std::vector<ModelOnImage> entries;
    for (size_t k = 0; k < models.size(); ++k) {
        entries.push_back(ModelOnImage{models[k].get(), &workspaces[k], models[k]->thresh - 0.5});
    }
    std::vector<std::pair<DetectionStage, int>> told;
    std::vector<std::size_t> mostHeld(plan.groupBytes.size(), 0);
    DetectionSettings settings = withGroups(groupBytes, kDefaultOverlap);
    settings.observer = [&](DetectionStage stage, int g, const Workspace& current) {
        told.emplace_back(stage, g);
        if (stage == DetectionStage::kSuppression) {
            return;
        }
        std::size_t held = 0;
        for (const Workspace& workspace : workspaces) {
            if (&workspace != &current) {
                EXPECT_EQ(workspace.heldMapBytes() + workspace.heldFeatureBytes(), 0u)
                    << "another model holds maps during " << stageName(stage) << " of group " << g;
            }
            held += workspace.heldMapBytes() + workspace.heldFeatureBytes();
        }
        mostHeld[static_cast<size_t>(g)] = std::max(mostHeld[static_cast<size_t>(g)], held);
    };
    const std::vector<std::vector<Detection>> found =
        detectObjectsTogether(entries, viewOf(image), settings, Parallelism(), ProblemReport());
    for (size_t g = 0; g < plan.groupBytes.size(); ++g) {
        SCOPED_TRACE(g);
        EXPECT_GT(mostHeld[g], 0u);
        EXPECT_LE(ByteCount(mostHeld[g]) + plan.sharedBytes[g], plan.groupBytes[g]);
    }
    std::vector<std::pair<DetectionStage, int>> expected;
    const int groups = static_cast<int>(plan.groupBytes.size());
    for (int g = 0; g < groups; ++g) {
        for (size_t k = 0; k < models.size(); ++k) {
            for (DetectionStage stage : {DetectionStage::kPyramid, DetectionStage::kConvolution,
                                         DetectionStage::kGrammar, DetectionStage::kExtraction}) {
                expected.emplace_back(stage, g);
            }
            if (g == groups - 1) {
                expected.emplace_back(DetectionStage::kSuppression, 0);
            }
        }
    }
    EXPECT_EQ(told, expected);
    for (size_t k = 0; k < models.size(); ++k) {
        EXPECT_FALSE(found[k].empty());
    }
}

// A limit between the grouped need and that of every level at once refuses
// the second and lets the first run; a limit below the grouped need refuses
// it before anything is built.
TEST(SharedLevelGroups, ALimitBetweenTheWholeAndTheGroupedNeedPasses) {
    const Models models = tinyModels(false);
    const cv::Mat image = noise(160, 210, 7);
    const std::size_t groupBytes = wholeBytes(models, image) / 3;
    const ByteCount all = planSharedPyramid(pointers(models), image.rows, image.cols, 3, choicesWith(0)).needed;
    const ByteCount grouped =
        planSharedPyramid(pointers(models), image.rows, image.cols, 3, choicesWith(groupBytes)).needed;
    ASSERT_LT(grouped, all);
    DetectionSettings whole = withGroups(0, kDefaultOverlap);
    DetectionSettings split = withGroups(groupBytes, kDefaultOverlap);
    whole.memoryLimit = split.memoryLimit = (grouped.value() + all.value()) / 2;
    EXPECT_THROW(Together(models, image, whole, 0.5), MemoryLimitExceeded);
    const Together passed(models, image, split, 0.5);
    const Together unlimited(models, image, withGroups(0, kDefaultOverlap), 0.5);
    for (size_t k = 0; k < models.size(); ++k) {
        expectSameDetections(passed.found[k], unlimited.found[k]);
    }
    split.memoryLimit = grouped.value() - 1;
    std::vector<Workspace> workspaces(models.size());
    std::vector<ModelOnImage> entries;
    for (size_t k = 0; k < models.size(); ++k) {
        entries.push_back(ModelOnImage{models[k].get(), &workspaces[k], models[k]->thresh});
    }
    EXPECT_THROW(detectObjectsTogether(entries, viewOf(image), split, Parallelism(), ProblemReport()),
                 MemoryLimitExceeded);
    for (const Workspace& workspace : workspaces) {
        EXPECT_EQ(workspace.heldMapBytes() + workspace.heldFeatureBytes(), 0u);
    }
}

// The memory check of detectors together counts what their detection
// holds: the levels they share besides the largest model's maps, or the
// largest group of them (a large image, at the default group size), or the
// model of another cell size alone, whichever is more. One
// byte less refuses the check and the detection alike, none find anything
// above their threshold, so the need alone decides.
TEST(SharedLevelGroups, TheMemoryCheckOfDetectorsTogetherIsTheNeedOfTheirDetection) {
    std::vector<Detector> detectors;
    for (const std::string& file : tinyModelFiles(true)) {
        detectors.emplace_back(file);
    }
    const std::vector<const Detector*> together{&detectors[0], &detectors[1], &detectors[2]};
    const Models models = tinyModels(true);
    const std::pair<cv::Mat, bool> cases[] = {{noise(120, 170, 5), false}, {noise(1000, 1400, 5), true}};
    for (const auto& [image, grouped] : cases) {
        SCOPED_TRACE(image.cols);
        const std::vector<const PreparedModel*> sharing{models[0].get(), models[1].get()};
        const SharedPyramidPlan plan =
            planSharedPyramid(sharing, image.rows, image.cols, 3, choicesWith(kDefaultLevelGroupBytes));
        EXPECT_EQ(plan.byGroups(), grouped);
        const std::size_t need = DetectorInternals::memoryNeed(together, image.rows, image.cols);
        const ByteCount coarse =
            planDetection(*models[2], image.rows, image.cols, 3, choicesWith(kDefaultLevelGroupBytes)).needed;
        EXPECT_EQ(need, max(plan.needed, coarse).value());
        Options options;
        options.threshold = 1e6f;
        options.memoryLimit = need;
        EXPECT_NO_THROW(requireMemoryFor(together, image.rows, image.cols, 0, options));
        // The sanitizer builds run the detection that fits on the small image
        // alone; the refusal below costs nothing.
        if (!testdata::kSmallFixtures || !grouped) {
            const std::vector<std::vector<Detection>> found = detectAll(together, image, options);
            ASSERT_EQ(found.size(), together.size());
        }
        options.memoryLimit = need - 1;
        EXPECT_THROW(requireMemoryFor(together, image.rows, image.cols, 0, options), Error);
        EXPECT_THROW(detectAll(together, image, options), Error);
    }
}

// Two real models of one cell size on a photo in groups of 24 MiB (a
// quarter of it in groups of 4 MiB and a lower threshold in the sanitizer
// builds): what each gives alone, and what every level at once gives.
TEST(SharedLevelGroups, GiveEachRealModelsDetectionsOnAPhoto) {
    REQUIRE_SHARED_DATA();
    const Models models{prepared(realcases::modelPath("person_final")),
                        prepared(realcases::modelPath("inriaperson_final"))};
    ASSERT_EQ(models[0]->sbin, models[1]->sbin);
    const cv::Mat photo = cv::imread(realcases::imagePath("000034"));
    cv::Mat image;
    const int shrink = testdata::kSmallFixtures ? 4 : 2;
    cv::resize(photo, image, cv::Size(photo.cols / shrink, photo.rows / shrink), 0, 0, cv::INTER_AREA);
    const std::size_t groupBytes = std::size_t(testdata::kSmallFixtures ? 4 : 24) << 20;
    ASSERT_TRUE(planSharedPyramid(pointers(models), image.rows, image.cols, 3, choicesWith(groupBytes)).byGroups());
    const double lowering = testdata::kSmallFixtures ? 2.0 : 1.0;
    const Together grouped(models, image, withGroups(groupBytes, kDefaultOverlap), lowering);
    const Together whole(models, image, withGroups(0, kDefaultOverlap), lowering);
    for (size_t k = 0; k < models.size(); ++k) {
        SCOPED_TRACE(k);
        ASSERT_FALSE(whole.found[k].empty());
        expectSameDetections(grouped.found[k], whole.found[k]);
        expectSameDetections(grouped.found[k], alone(*models[k], image, withGroups(0, kDefaultOverlap), lowering));
    }
}

}  // namespace
