// The pipeline's fast path against the straightforward reference path, bit
// for bit, on the real models and on a synthetic one; which maps a detection
// skips; buffer reuse; memory limits.
#include "facade/pipeline.h"

#include "detector/facade/pipeline_cases.h"
#include "support/mat_fixture.h"
#include "support/shared_data.h"
#include "support/small_fixtures.h"

#include <gtest/gtest.h>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <random>
#include <set>
#include <string>
#include <vector>

namespace {

using namespace drovan;

using pipelinecases::prepared;
using pipelinecases::viewOf;

// One scored detection, kept with its workspace.
struct Scored {
    Workspace workspace;
    Derivations tables;
};

std::unique_ptr<Scored> score(const PreparedModel& model, const cv::Mat& image, double thresh, bool reference,
                              bool everyMap, int threads, std::optional<VectorTarget> target = std::nullopt,
                              bool details = true) {
    auto scored = std::make_unique<Scored>();
    DetectionSettings settings;
    settings.threshold = thresh;
    settings.paths.reference = reference;
    if (target) {
        settings.paths.target = *target;
    }
    settings.everyMap = everyMap;
    const Parallelism parallel(threads);
    const DetectionPlan plan = planDetection(model, viewOf(image), settings, details);
    buildPyramid(model, viewOf(image), plan, settings, parallel, ProblemReport(), scored->workspace);
    scored->tables = detectInPyramid(model, plan, scored->workspace, settings, parallel, ProblemReport());
    return scored;
}

// Every map the fast run computed equals the reference's, and the tables of
// both agree value for value.
void expectSameAsReference(const PreparedModel& model, const Scored& fast, const Scored& reference) {
    ASSERT_EQ(fast.workspace.numlevels(), reference.workspace.numlevels());
    int compared = 0;
    for (int s = 0; s < model.storeCount; ++s) {
        for (int l = 0; l < fast.workspace.numlevels(); ++l) {
            if (!fast.workspace.holds(s, l)) {
                continue;
            }
            ASSERT_TRUE(reference.workspace.holds(s, l));
            const size_t cells = fast.workspace.levelSize(l).cells();
            const double* a = fast.workspace.store(s, l);
            const double* b = reference.workspace.store(s, l);
            for (size_t k = 0; k < cells; ++k) {
                ASSERT_EQ(a[k], b[k]) << "store " << s << " level " << l << " cell " << k;
            }
            ++compared;
        }
    }
    EXPECT_GT(compared, 0);
    for (int c = 0; c < model.choiceCount; ++c) {
        for (int l = 0; l < fast.workspace.numlevels(); ++l) {
            if (fast.workspace.holdsChoice(c, l)) {
                const size_t cells = fast.workspace.levelSize(l).cells();
                ASSERT_TRUE(std::equal(fast.workspace.choice(c, l), fast.workspace.choice(c, l) + cells,
                                       reference.workspace.choice(c, l)))
                    << "choice " << c << " level " << l;
            }
        }
    }
    ASSERT_EQ(fast.tables.count(), reference.tables.count());
    EXPECT_TRUE(fast.tables.rows == reference.tables.rows);
    EXPECT_TRUE(fast.tables.filterBoxes == reference.tables.filterBoxes);
    EXPECT_TRUE(fast.tables.symbolRecords == reference.tables.symbolRecords);
}

cv::Mat halfPhoto(const std::string& name) {
    cv::Mat image = cv::imread(testdata::sharedPath("images/" + name + ".jpg"));
    cv::Mat half;
    cv::resize(image, half, cv::Size(image.cols / 2, image.rows / 2), 0, 0, cv::INTER_AREA);
    return half;
}

// Whether the fast path of the real models' test runs every thread count and
// vector target on every model, or each on one model in turn. The plain
// build runs them all. With small fixtures the point is memory and
// undefined behaviour, and a thread count or a target runs the same code
// whichever model it scores: taken in turn over the five models, every
// thread count and every target is still run, on models of each kind of
// filter size and part layout, with a quarter less work.
constexpr bool kEveryVariantOnEveryModel = !testdata::kSmallFixtures;

// The variants the case of index `index` runs: all, or the one whose turn it is.
template <typename T>
std::vector<T> variantsOfCase(const std::vector<T>& all, size_t index) {
    if (kEveryVariantOnEveryModel || all.empty()) {
        return all;
    }
    return {all[index % all.size()]};
}

TEST(FastPath, MatchesTheReferenceOnTheRealModels) {
    REQUIRE_SHARED_DATA();
    const std::pair<const char*, const char*> cases[] = {
        {"person_final", "000084"}, {"inriaperson_final", "000061"}, {"bicycle_final", "000084"},
        {"bus_final", "000034"},    {"car_final", "000034"},
    };
    const std::vector<VectorTarget> targets = supportedTargets();
    ASSERT_LE(targets.size(), std::size(cases)) << "some target would run on no model";
    for (size_t index = 0; index < std::size(cases); ++index) {
        const auto& c = cases[index];
        SCOPED_TRACE(c.first);
        const auto model = prepared(testdata::sharedPath(std::string("models/") + c.first + ".mat"));
        const cv::Mat image = halfPhoto(c.second);
        // Low enough for many candidates and detailed derivations.
        const double thresh = model->thresh - 1.0;
        const auto reference = score(*model, image, thresh, true, true, 0);
        EXPECT_GT(reference->tables.count(), 10);
        for (int threads : variantsOfCase<int>({1, 2, 0}, index)) {
            SCOPED_TRACE("threads " + std::to_string(threads));
            expectSameAsReference(*model, *score(*model, image, thresh, false, false, threads), *reference);
        }
        for (VectorTarget target : variantsOfCase(targets, index)) {
            SCOPED_TRACE(vectorTargetName(target));
            expectSameAsReference(*model, *score(*model, image, thresh, false, false, 0, target), *reference);
        }
        expectSameAsReference(*model, *score(*model, image, thresh, false, true, 0), *reference);
        // Without part boxes and derivations the windows come from fewer
        // maps, released as soon as the grammar is done with them.
        const auto windows = score(*model, image, thresh, false, false, 0, std::nullopt, false);
        EXPECT_TRUE(windows->workspace.windowsOnly());
        EXPECT_TRUE(windows->tables.rows == reference->tables.rows);
        int held = 0;
        for (int s = 0; s < model->storeCount; ++s) {
            for (int l = 0; l < windows->workspace.numlevels(); ++l) {
                held += windows->workspace.holds(s, l) ? 1 : 0;
            }
        }
        EXPECT_LT(held, model->storeCount * windows->workspace.numlevels() / 4) << "maps were kept";
    }
}

TEST(FastPath, MatchesTheReferenceOnASyntheticModelAtEveryThreshold) {
    const std::string dir = testdata::scratchDir("pipeline_synthetic");
    const auto model = prepared(matfixture::writeModelFileIn(dir, "tiny.mat", matfixture::tinyGrammar()));
    std::mt19937 random(5);
    std::uniform_int_distribution<int> pixel(0, 255);
    cv::Mat image(97, 131, CV_8UC3);
    for (int y = 0; y < image.rows; ++y) {
        for (int x = 0; x < image.cols; ++x) {
            image.at<cv::Vec3b>(y, x) = cv::Vec3b(pixel(random), pixel(random), pixel(random));
        }
    }
    // The lowest threshold takes placements whose parts lie outside their
    // maps too.
    for (double thresh : {static_cast<double>(model->thresh), -3.0, -2147483648.0 * 4}) {
        SCOPED_TRACE(thresh);
        const auto reference = score(*model, image, thresh, true, true, 0);
        for (VectorTarget target : supportedTargets()) {
            SCOPED_TRACE(vectorTargetName(target));
            expectSameAsReference(*model, *score(*model, image, thresh, false, false, 0, target), *reference);
        }
    }
}

// person_final's roots are only read at the levels with candidates, its parts
// only one octave finer than those: neither is computed elsewhere, nor are
// the component and start maps below the candidate levels.
TEST(FastPath, SkipsTheLevelsThatCannotReachACandidate) {
    REQUIRE_SHARED_DATA();
    const auto model = prepared(testdata::sharedPath("models/person_final.mat"));
    const auto scored = score(*model, halfPhoto("000084"), model->thresh, false, false, 0);
    const Workspace& w = scored->workspace;
    const int I = model->levelsPerOctave;
    const int n = w.numlevels();
    ASSERT_GT(n, 2 * I);
    int roots = 0, parts = 0;
    for (const Terminal& t : model->terminals) {
        const int store = model->valueStore[static_cast<size_t>(t.value)];
        const bool root = model->filters[static_cast<size_t>(t.filter)].rows() > 6;
        for (int l = 0; l < n; ++l) {
            const bool expected = root ? l >= I : l < n - I;
            EXPECT_EQ(w.holds(store, l), expected) << "filter " << t.filter << " level " << l;
        }
        (root ? roots : parts) += 1;
    }
    EXPECT_EQ(roots, 6);
    EXPECT_EQ(parts, 48);
    const int start = model->valueStore[static_cast<size_t>(model->startValue)];
    for (int l = 0; l < n; ++l) {
        EXPECT_EQ(w.holds(start, l), l >= I) << l;
    }
}

// The maps a detection releases once the grammar is done with them are
// handed back to the system in a workspace's first detection; from the
// second on, as over the frames of a video, every map goes back into the
// buffer it had in the detection before, and nothing more is allocated.
TEST(Workspace, FromTheSecondDetectionOnEveryBufferIsReused) {
    REQUIRE_SHARED_DATA();
    const auto model = prepared(testdata::sharedPath("models/inriaperson_final.mat"));
    const cv::Mat image = halfPhoto("000061");
    DetectionSettings settings;
    settings.threshold = model->thresh;
    Workspace workspace;
    const std::vector<Detection> first =
        detectObjects(*model, viewOf(image), settings, Parallelism(), ProblemReport(), workspace);
    const std::size_t afterFirst = workspace.heldMapBytes();
    std::vector<LevelSize> sizes;
    for (int l = 0; l < workspace.numlevels(); ++l) {
        sizes.push_back(workspace.levelSize(l));
    }
    const std::size_t allMaps = Workspace::mapBytes(*model, sizes, false);
    EXPECT_LT(afterFirst, allMaps / 4) << "the first detection kept the maps it released";
    detectObjects(*model, viewOf(image), settings, Parallelism(), ProblemReport(), workspace);
    const std::size_t afterSecond = workspace.heldMapBytes();
    EXPECT_GT(afterSecond, afterFirst);
    std::multiset<const double*> before;
    for (int s = 0; s < model->storeCount; ++s) {
        for (int l = 0; l < workspace.numlevels(); ++l) {
            if (workspace.computes(*model, s, l)) {
                before.insert(workspace.produce(s, l));
            }
        }
    }
    const std::vector<Detection> third =
        detectObjects(*model, viewOf(image), settings, Parallelism(), ProblemReport(), workspace);
    EXPECT_EQ(workspace.heldMapBytes(), afterSecond);
    std::multiset<const double*> after;
    for (int s = 0; s < model->storeCount; ++s) {
        for (int l = 0; l < workspace.numlevels(); ++l) {
            if (workspace.computes(*model, s, l)) {
                after.insert(workspace.produce(s, l));
            }
        }
    }
    EXPECT_EQ(after, before);
    ASSERT_EQ(first.size(), third.size());
    for (size_t i = 0; i < first.size(); ++i) {
        EXPECT_EQ(first[i].score, third[i].score);
    }
}

// Five models of one cell size and one number of levels per octave: one
// pyramid from the pixels, each padded for its model, the same detections as
// one by one; a model of another cell size gets a pyramid of its own.
TEST(DetectTogether, ModelsThatShareTheCellSizeShareOnePyramid) {
    REQUIRE_SHARED_DATA();
    std::vector<std::shared_ptr<const PreparedModel>> models;
    for (const char* name : {"person_final", "inriaperson_final", "bicycle_final", "bus_final", "car_final"}) {
        models.push_back(prepared(testdata::sharedPath(std::string("models/") + name + ".mat")));
    }
    ModelRecord coarse;
    std::string error;
    ASSERT_TRUE(readModelRecord(testdata::sharedPath("models/car_final.mat"), &coarse, &error)) << error;
    coarse.sbin = 6;
    models.push_back(prepareModel(coarse, ProblemReport()));
    const cv::Mat image = halfPhoto("000034");
    std::vector<Workspace> workspaces(models.size());
    std::vector<ModelOnImage> together;
    for (size_t k = 0; k < models.size(); ++k) {
        together.push_back(ModelOnImage{models[k].get(), &workspaces[k], models[k]->thresh - 1.0});
    }
    DetectionSettings settings;
    int built = 0;
    const std::vector<std::vector<Detection>> found =
        detectObjectsTogether(together, viewOf(image), settings, Parallelism(), ProblemReport(), &built);
    EXPECT_EQ(built, 2);
    ASSERT_EQ(found.size(), models.size());
    for (size_t k = 0; k < models.size(); ++k) {
        SCOPED_TRACE(k);
        settings.threshold = together[k].threshold;
        Workspace alone;
        const std::vector<Detection> expected =
            detectObjects(*models[k], viewOf(image), settings, Parallelism(), ProblemReport(), alone);
        EXPECT_FALSE(expected.empty());
        ASSERT_EQ(found[k].size(), expected.size());
        for (size_t i = 0; i < expected.size(); ++i) {
            EXPECT_EQ(found[k][i].score, expected[i].score);
            EXPECT_EQ(found[k][i].x1, expected[i].x1);
            EXPECT_EQ(found[k][i].y2, expected[i].y2);
            EXPECT_EQ(found[k][i].component, expected[i].component);
        }
    }
}

TEST(MemoryLimit, DetectionsBeyondTheLimitAreRefusedBeforeTheyAllocate) {
    REQUIRE_SHARED_DATA();
    const auto model = prepared(testdata::sharedPath("models/person_final.mat"));
    const cv::Mat image = halfPhoto("000084");
    DetectionSettings settings;
    settings.threshold = model->thresh;
    const std::size_t needed = estimateDetectionBytes(*model, viewOf(image), false);
    // The estimate covers what the detection holds: the pyramid and the maps.
    Workspace probe;
    buildPyramid(*model, viewOf(image), planDetection(*model, viewOf(image), settings, false), settings,
                 Parallelism(), ProblemReport(), probe);
    const std::size_t pyramid = probe.heldFeatureBytes();
    const std::size_t maps = Workspace::mapBytes(*model, levelSizes(*model, probe.featureMaps()), false);
    EXPECT_GE(needed, pyramid + maps);
    EXPECT_LE(needed, pyramid + maps + (std::size_t(256) << 20));

    settings.memoryLimit = needed - 1;
    Workspace workspace;
    try {
        detectObjects(*model, viewOf(image), settings, Parallelism(), ProblemReport(), workspace);
        ADD_FAILURE() << "a detection needing " << needed << " bytes ran with a limit one byte below";
    } catch (const MemoryLimitExceeded& e) {
        EXPECT_NE(std::string(e.what()).find("needs " + std::to_string((needed + (1 << 20) - 1) >> 20) + " MiB"),
                  std::string::npos)
            << e.what();
    }
    EXPECT_TRUE(workspace.featureMaps().empty()) << "the pyramid was built";
    settings.memoryLimit = needed;
    EXPECT_NO_THROW(detectObjects(*model, viewOf(image), settings, Parallelism(), ProblemReport(), workspace));

    // Candidates: every position above a threshold far below every score
    // needs its lists, its part boxes and its derivation records, more than
    // room for the pyramid leaves beside the maps.
    std::size_t positions = 0;
    for (int l = model->levelsPerOctave; l < static_cast<int>(probe.featureMaps().size()); ++l) {
        positions += levelSizes(*model, probe.featureMaps())[static_cast<size_t>(l)].cells();
    }
    ASSERT_GT(derivationTableBytes(*model, positions, true), needed - maps);
    settings.threshold = -1e30;
    Workspace scored;
    const DetectionPlan withBoxes = planDetection(*model, viewOf(image), settings, true);
    buildPyramid(*model, viewOf(image), withBoxes, settings, Parallelism(), ProblemReport(), scored);
    EXPECT_THROW(detectInPyramid(*model, withBoxes, scored, settings, Parallelism(), ProblemReport()),
                 MemoryLimitExceeded);
}

}  // namespace
