// The pipeline's fast path against the straightforward reference path, bit
// for bit, on the real models and on a synthetic one; which maps a detection
// skips; buffer reuse; memory limits.
#include "facade/pipeline.h"

#include "model/reader.h"
#include "support/mat_fixture.h"
#include "support/shared_data.h"

#include <gtest/gtest.h>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <random>
#include <set>
#include <string>
#include <vector>

namespace {

using namespace drovan;

std::shared_ptr<const PreparedModel> prepared(const std::string& path) {
    ModelRecord record;
    std::string error;
    EXPECT_TRUE(readModelRecord(path, &record, &error)) << error;
    return prepareModel(record, MessageSink());
}

ImageView viewOf(const cv::Mat& image) {
    return ImageView{image.data, image.rows, image.cols, 3, PixelDepth::U8, image.step[0]};
}

// One scored detection, kept with its workspace.
struct Scored {
    Workspace workspace;
    DerivationTables tables;
};

std::unique_ptr<Scored> score(const PreparedModel& model, const cv::Mat& image, double thresh, bool reference,
                              bool everyMap, int threads, std::optional<KernelWidth> kernel = std::nullopt) {
    auto scored = std::make_unique<Scored>();
    DetectionSettings settings;
    settings.threshold = thresh;
    settings.paths.reference = reference;
    settings.paths.kernel = kernel;
    settings.everyMap = everyMap;
    const Parallelism parallel(threads);
    buildPyramid(model, viewOf(image), settings, parallel, MessageSink(), scored->workspace);
    scored->tables = detectInPyramid(model, scored->workspace, settings, true, parallel, MessageSink());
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
    ASSERT_EQ(fast.tables.count, reference.tables.count);
    EXPECT_EQ(fast.tables.dets, reference.tables.dets);
    EXPECT_EQ(fast.tables.boxes, reference.tables.boxes);
    EXPECT_EQ(fast.tables.info, reference.tables.info);
}

cv::Mat halfPhoto(const std::string& name) {
    cv::Mat image = cv::imread(testdata::sharedPath("images/" + name + ".jpg"));
    cv::Mat half;
    cv::resize(image, half, cv::Size(image.cols / 2, image.rows / 2), 0, 0, cv::INTER_AREA);
    return half;
}

TEST(FastPath, MatchesTheReferenceOnTheRealModels) {
    REQUIRE_SHARED_DATA();
    const std::pair<const char*, const char*> cases[] = {
        {"person_final", "000084"}, {"inriaperson_final", "000061"}, {"bicycle_final", "000084"},
        {"bus_final", "000034"},    {"car_final", "000034"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.first);
        const auto model = prepared(testdata::sharedPath(std::string("models/") + c.first + ".mat"));
        const cv::Mat image = halfPhoto(c.second);
        // Low enough for many candidates and detailed derivations.
        const double thresh = model->thresh - 1.0;
        const auto reference = score(*model, image, thresh, true, true, 0);
        EXPECT_GT(reference->tables.count, 10);
        for (int threads : {1, 2, 0}) {
            SCOPED_TRACE("threads " + std::to_string(threads));
            expectSameAsReference(*model, *score(*model, image, thresh, false, false, threads), *reference);
        }
        for (KernelWidth width : supportedKernelWidths()) {
            SCOPED_TRACE(kernelWidthName(width));
            expectSameAsReference(*model, *score(*model, image, thresh, false, false, 0, width), *reference);
        }
        expectSameAsReference(*model, *score(*model, image, thresh, false, true, 0), *reference);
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
        for (KernelWidth width : supportedKernelWidths()) {
            SCOPED_TRACE(kernelWidthName(width));
            expectSameAsReference(*model, *score(*model, image, thresh, false, false, 0, width), *reference);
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

TEST(Workspace, NextDetectionOfTheSameSizeReusesEveryBuffer) {
    REQUIRE_SHARED_DATA();
    const auto model = prepared(testdata::sharedPath("models/inriaperson_final.mat"));
    const cv::Mat image = halfPhoto("000061");
    DetectionSettings settings;
    settings.threshold = model->thresh;
    Workspace workspace;
    const std::vector<Detection> first =
        detectObjects(*model, viewOf(image), settings, Parallelism(), MessageSink(), workspace);
    std::vector<const double*> buffers;
    for (int s = 0; s < model->storeCount; ++s) {
        for (int l = 0; l < workspace.numlevels(); ++l) {
            buffers.push_back(workspace.holds(s, l) ? workspace.store(s, l) : nullptr);
        }
    }
    const std::vector<Detection> second =
        detectObjects(*model, viewOf(image), settings, Parallelism(), MessageSink(), workspace);
    std::multiset<const double*> before(buffers.begin(), buffers.end());
    std::multiset<const double*> after;
    for (int s = 0; s < model->storeCount; ++s) {
        for (int l = 0; l < workspace.numlevels(); ++l) {
            after.insert(workspace.holds(s, l) ? workspace.store(s, l) : nullptr);
        }
    }
    EXPECT_EQ(before, after);
    ASSERT_EQ(first.size(), second.size());
    for (size_t i = 0; i < first.size(); ++i) {
        EXPECT_EQ(first[i].score, second[i].score);
    }
}

TEST(MemoryLimit, MapsBeyondTheLimitAreRefusedBeforeTheyAreAllocated) {
    REQUIRE_SHARED_DATA();
    const auto model = prepared(testdata::sharedPath("models/person_final.mat"));
    const cv::Mat image = halfPhoto("000084");
    DetectionSettings settings;
    settings.threshold = model->thresh;
    Workspace probe;
    buildPyramid(*model, viewOf(image), settings, Parallelism(), MessageSink(), probe);
    const std::size_t maps = Workspace::mapBytes(*model, levelSizes(*model, probe.features), false);
    settings.memoryLimit = maps;  // the pyramid does not fit beside the maps
    Workspace workspace;
    EXPECT_THROW(detectObjects(*model, viewOf(image), settings, Parallelism(), MessageSink(), workspace),
                 MemoryLimitExceeded);
    EXPECT_EQ(workspace.numlevels(), 0) << "maps were allocated";
    // Candidates: every position above a threshold far below every score
    // needs its lists and its part boxes and derivation records, more than
    // room for the pyramid leaves beside the maps.
    std::size_t positions = 0;
    for (int l = model->levelsPerOctave; l < static_cast<int>(probe.features.size()); ++l) {
        positions += levelSizes(*model, probe.features)[static_cast<size_t>(l)].cells();
    }
    std::size_t pyramid = 0;
    for (const FeatureMap& map : probe.features) {
        pyramid += map.bytes();
    }
    ASSERT_GT(derivationTableBytes(*model, positions, true), pyramid);
    settings.memoryLimit = maps + pyramid;
    settings.threshold = -1e30;
    Workspace scored;
    buildPyramid(*model, viewOf(image), settings, Parallelism(), MessageSink(), scored);
    EXPECT_THROW(detectInPyramid(*model, scored, settings, true, Parallelism(), MessageSink()), MemoryLimitExceeded);
}

}  // namespace
