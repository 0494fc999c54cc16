// A detector's kept plans: each is the plan its shape and choices would get
// now, a shape met again gets the kept one, and the least recently used
// goes first.
#include "facade/plan_cache.h"

#include "drovan/memory_check.hpp"
#include "facade/pipeline.h"

#include "detector/facade/pipeline_cases.h"
#include "support/shared_data.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace {

using namespace drovan;
using pipelinecases::prepared;

void expectSamePlan(const DetectionPlan& a, const DetectionPlan& b) {
    EXPECT_EQ(a.hasPyramid, b.hasPyramid);
    ASSERT_EQ(a.numlevels(), b.numlevels());
    for (int l = 0; l < a.numlevels(); ++l) {
        const LevelGeometry& x = a.geometry[static_cast<size_t>(l)];
        const LevelGeometry& y = b.geometry[static_cast<size_t>(l)];
        EXPECT_TRUE(x.imageRows == y.imageRows && x.imageCols == y.imageCols && x.rows == y.rows &&
                    x.cols == y.cols && x.scale == y.scale && x.chain == y.chain)
            << "level " << l;
        EXPECT_EQ(a.sizes[static_cast<size_t>(l)].cells(), b.sizes[static_cast<size_t>(l)].cells()) << "level " << l;
    }
    EXPECT_EQ(a.everyMap, b.everyMap);
    EXPECT_EQ(a.windowsOnly, b.windowsOnly);
    EXPECT_EQ(a.withBoxesAndInfo, b.withBoxesAndInfo);
    EXPECT_EQ(a.needed, b.needed);
    EXPECT_EQ(a.workingBytes, b.workingBytes);
    ASSERT_EQ(a.groups.size(), b.groups.size());
    for (size_t g = 0; g < a.groups.size(); ++g) {
        EXPECT_EQ(a.groups[g].levels, b.groups[g].levels) << "group " << g;
        EXPECT_EQ(a.groups[g].bytes, b.groups[g].bytes) << "group " << g;
    }
}

struct Shape {
    const char* name;
    int rows;
    int cols;
    PlanChoices choices;
};

PlanChoices grouped() {
    PlanChoices choices;
    choices.groupBytes = kDefaultLevelGroupBytes;
    return choices;
}

PlanChoices with(bool everyMap, bool boxes, bool reference) {
    PlanChoices choices = grouped();
    choices.everyMap = everyMap;
    choices.withBoxesAndInfo = boxes;
    choices.reference = reference;
    return choices;
}

// Shapes that differ in one field of the key each, a transposed image among
// them, and an image large enough to be planned in groups.
const Shape kShapes[] = {
    {"640 x 480", 480, 640, grouped()},
    {"480 x 640", 640, 480, grouped()},
    {"every map", 480, 640, with(true, false, false)},
    {"boxes and records", 480, 640, with(false, true, false)},
    {"reference paths", 480, 640, with(false, false, true)},
    {"all levels at once", 480, 640, PlanChoices()},
    {"1920 x 1080 in groups", 1080, 1920, grouped()},
};

TEST(PlanCache, GivesEachShapeItsOwnPlanAndTheKeptOneWhenMetAgain) {
    REQUIRE_SHARED_DATA();
    const auto model = prepared(testdata::sharedPath("models/person_final.mat"));
    ASSERT_TRUE(planDetection(*model, 1080, 1920, 3, grouped()).byGroups());
    for (const Shape& shape : kShapes) {
        SCOPED_TRACE(shape.name);
        PlanCache cache;
        // The other shapes first, fewer than the cache keeps, so that a key
        // that misses a field would hand one of them out.
        for (const Shape& other : kShapes) {
            if (&other != &shape && &other - kShapes < static_cast<std::ptrdiff_t>(PlanCache::kPlansKept) - 1) {
                cache.planFor(*model, other.rows, other.cols, 3, other.choices);
            }
        }
        const auto plan = cache.planFor(*model, shape.rows, shape.cols, 3, shape.choices);
        expectSamePlan(*plan, planDetection(*model, shape.rows, shape.cols, 3, shape.choices));
        EXPECT_EQ(cache.planFor(*model, shape.rows, shape.cols, 3, shape.choices), plan);
    }
}

TEST(PlanCache, ForgetsTheLeastRecentlyUsedShape) {
    REQUIRE_SHARED_DATA();
    const auto model = prepared(testdata::sharedPath("models/inriaperson_final.mat"));
    PlanCache cache;
    std::vector<std::shared_ptr<const DetectionPlan>> first;
    for (size_t k = 0; k < PlanCache::kPlansKept; ++k) {
        first.push_back(cache.planFor(*model, 100 + static_cast<int>(k), 120, 3, grouped()));
    }
    // The first shape is used again, so the second is the oldest.
    EXPECT_EQ(cache.planFor(*model, 100, 120, 3, grouped()), first[0]);
    cache.planFor(*model, 99, 120, 3, grouped());
    EXPECT_EQ(cache.planFor(*model, 100, 120, 3, grouped()), first[0]);
    EXPECT_EQ(cache.planFor(*model, 102, 120, 3, grouped()), first[2]);
    const auto again = cache.planFor(*model, 101, 120, 3, grouped());
    EXPECT_NE(again, first[1]);
    expectSamePlan(*again, *first[1]);
}

TEST(PlanCache, CallersAtOnceGetEqualPlans) {
    REQUIRE_SHARED_DATA();
    const auto model = prepared(testdata::sharedPath("models/inriaperson_final.mat"));
    PlanCache cache;
    const DetectionPlan expected = planDetection(*model, 240, 320, 3, grouped());
    std::vector<std::shared_ptr<const DetectionPlan>> got(4);
    std::vector<std::thread> callers;
    for (size_t t = 0; t < got.size(); ++t) {
        callers.emplace_back([&, t] {
            for (int k = 0; k < 20; ++k) {
                got[t] = cache.planFor(*model, 240 + k % 2, 320, 3, grouped());
            }
        });
    }
    for (std::thread& caller : callers) {
        caller.join();
    }
    for (const auto& plan : got) {
        expectSamePlan(*plan, planDetection(*model, 241, 320, 3, grouped()));
    }
    expectSamePlan(*cache.planFor(*model, 240, 320, 3, grouped()), expected);
}

// The memory a detector's callers check an image's shape against (the
// window of images in flight asks it for every image) is the estimate of a
// plan made afresh, for shapes in any order, a shape met before included.
TEST(PlanCache, TheDetectorsMemoryNeedIsThatOfAFreshPlanForEveryShape) {
    REQUIRE_SHARED_DATA();
    const std::string path = testdata::sharedPath("models/person_final.mat");
    const Detector detector(path);
    const auto model = prepared(path);
    for (const auto& [rows, cols] : std::vector<std::pair<int, int>>{{480, 640}, {1080, 1920}, {640, 480}, {480, 640}}) {
        SCOPED_TRACE(std::to_string(cols) + " x " + std::to_string(rows));
        ImageView shape;
        shape.rows = rows;
        shape.cols = cols;
        shape.channels = 3;
        const std::size_t needed = estimateDetectionBytes(*model, shape, false);
        Options options;
        options.memoryLimit = needed;
        EXPECT_NO_THROW(requireMemoryFor({&detector}, rows, cols, 0, options));
        options.memoryLimit = needed - 1;
        EXPECT_THROW(requireMemoryFor({&detector}, rows, cols, 0, options), Error);
    }
}

}  // namespace
