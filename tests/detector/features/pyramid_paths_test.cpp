// The fast pyramid against the straightforward one, bit for bit, for every
// thread budget, and the geometry against both.
#include "features/geometry.h"
#include "features/pyramid.h"
#include "reference/paths.h"

#include "model/reader.h"
#include "feature_fixtures.h"
#include "support/shared_data.h"
#include "support/vector_targets.h"

#include <gtest/gtest.h>
#include <opencv2/imgcodecs.hpp>

#include <climits>
#include <cmath>
#include <stdexcept>
#include <string>
#include <vector>

using namespace features_test;
using drovan::FeatureLevels;
using drovan::FeaturePyramid;
using drovan::LevelGeometry;
using drovan::Parallelism;
using drovan::PyramidOptions;
using drovan::PyramidPath;

namespace {

// Thread budgets of one thread, of two, and of every CPU.
const int kBudgets[] = {1, 2, 0};

// The options of one construction with the path that builds it.
struct PathOptions : PyramidOptions {
    // A member of the derived struct only, because the library takes the path as an argument of
    // its own. The wrappers below hand over this field first and then the same object as plain
    // PyramidOptions.
    PyramidPath path = PyramidPath::Fast;
};

// Gathers what the tests vary in one call. A thread count of 0 stands for every CPU, as in
// kBudgets, and the target defaults to the widest one. The workspace and the working budget keep
// the library's defaults, so a test that needs them sets them on the returned object.
PathOptions optionsFor(PyramidPath path, int threads, const drovan::ProblemReport& problems = {},
                       drovan::VectorTarget target = drovan::widestTarget()) {
    PathOptions options;
    options.path = path;
    options.target = target;
    options.parallelism = Parallelism(threads);
    options.problems = problems;
    return options;
}

// Fills a pyramid the caller owns, so a second call can work in the maps left by the first.
// ReusesTheMapsOfAnEarlierPyramid depends on this overload; the one below returns a new pyramid
// each time.
void buildPyramid(const drovan::ImageView& image, int sbin, int levelsPerOctave, int padx, int pady,
                  const PathOptions& options, FeaturePyramid& pyramid) {
    drovan::buildFeaturePyramid(options.path, image, sbin, levelsPerOctave, padx, pady, options, pyramid);
}

FeaturePyramid buildPyramid(const drovan::ImageView& image, int sbin, int levelsPerOctave, int padx, int pady,
                            const PathOptions& options) {
    return drovan::buildFeaturePyramid(options.path, image, sbin, levelsPerOctave, padx, pady, options);
}

// The unpadded counterpart of buildPyramid: it takes no padx or pady, and the caller's levels
// object is filled in place.
void buildLevels(const drovan::ImageView& image, int sbin, int levelsPerOctave, const PathOptions& options,
                 FeatureLevels& levels) {
    drovan::buildFeatureLevels(options.path, image, sbin, levelsPerOctave, options, levels);
}

FeatureLevels buildLevels(const drovan::ImageView& image, int sbin, int levelsPerOctave, const PathOptions& options) {
    return drovan::buildFeatureLevels(options.path, image, sbin, levelsPerOctave, options);
}

// "" when the pyramids hold the same levels, scales and padding bit for bit,
// else what differs first.
std::string pyramidDifference(const FeaturePyramid& a, const FeaturePyramid& b) {
    // Comparing the counts first keeps b.maps[l] in range in the loop below. The scales are
    // compared as exact floats, without a tolerance, because both paths have to arrive at the same
    // rounding.
    if (a.numlevels != b.numlevels || a.maps.size() != b.maps.size() || a.scales != b.scales) {
        return "levels or scales";
    }
    if (a.padx != b.padx || a.pady != b.pady) {
        return "padding";
    }
    // Stops at the first level that differs and puts its index in front of the text from
    // firstDifference, so a failed EXPECT_EQ against "" prints where to look.
    for (size_t l = 0; l < a.maps.size(); ++l) {
        const std::string difference = firstDifference(a.maps[l], b.maps[l]);
        if (!difference.empty()) {
            return "level " + std::to_string(l) + ": " + difference;
        }
    }
    return "";
}

// Works like pyramidDifference but without the padding check, since the levels are compared before
// any border is put around them.
std::string levelsDifference(const FeatureLevels& a, const FeatureLevels& b) {
    if (a.numlevels != b.numlevels || a.maps.size() != b.maps.size() || a.scales != b.scales) {
        return "levels or scales";
    }
    for (size_t l = 0; l < a.maps.size(); ++l) {
        const std::string difference = firstDifference(a.maps[l], b.maps[l]);
        if (!difference.empty()) {
            return "level " + std::to_string(l) + ": " + difference;
        }
    }
    return "";
}

// The fast pyramid, its unpadded levels and their padding against the
// reference, for every thread budget, with the target's loops.
void expectFastEqualsReference(const drovan::ImageView& image, int sbin, int levelsPerOctave, int padx, int pady,
                               drovan::VectorTarget target) {
    // Built once, on one thread, and outside the loop, so that every budget is measured against
    // the same result. No target is named here because the target under test concerns only the
    // fast path.
    const FeaturePyramid reference =
        buildPyramid(image, sbin, levelsPerOctave, padx, pady, optionsFor(PyramidPath::Reference, 1));
    const FeatureLevels referenceLevels =
        buildLevels(image, sbin, levelsPerOctave, optionsFor(PyramidPath::Reference, 1));
    for (int threads : kBudgets) {
        SCOPED_TRACE("thread budget " + std::to_string(threads));
        // The empty braces keep the default problem report, which has to be spelled out to reach
        // the target parameter after it.
        const FeaturePyramid fast = buildPyramid(image, sbin, levelsPerOctave, padx, pady,
                                                                optionsFor(PyramidPath::Fast, threads, {}, target));
        EXPECT_EQ(pyramidDifference(fast, reference), "");
        const FeatureLevels levels = buildLevels(image, sbin, levelsPerOctave,
                                                                optionsFor(PyramidPath::Fast, threads, {}, target));
        EXPECT_EQ(levelsDifference(levels, referenceLevels), "");
        // Padding the fast levels in a separate step must end in the same pyramid as building it
        // padded in one go. This ties the two entry points together and also runs the padding
        // itself under the thread budget.
        EXPECT_EQ(pyramidDifference(drovan::padFeatureLevels(levels, padx, pady, Parallelism(threads)), reference), "");
    }
}

// The field order matters, since the case tables fill this by position: {8, 10, 3, 2} means cells
// of 8, ten levels per octave, padx 3 and pady 2. Columns come before rows here, the reverse of
// the H, W order of the image sizes.
struct Settings {
    int sbin;
    int levelsPerOctave;
    int padx;
    int pady;
};

// The pyramid settings of a real model: its cell size, levels per octave
// and maxsize.
Settings modelSettings(const std::string& name) {
    drovan::ModelRecord model;
    std::string error;
    EXPECT_TRUE(drovan::readModelRecord(testdata::sharedPath("models/" + name), &model, &error)) << error;
    // The model stores interval as one less than the levels per octave, hence the + 1. Its maxsize
    // is (rows, columns), so element 1 becomes padx and element 0 becomes pady.
    return Settings{model.sbin, model.interval + 1, (*model.maxsize)[1], (*model.maxsize)[0]};
}

// The cases below run on every vector target.
class FastPyramidTargets : public testtargets::OnEveryTarget {};

}  // namespace

TEST_P(FastPyramidTargets, EqualsTheReferenceOnPhotos) {
    // Has to come before modelSettings, which already reads a file from the shared data.
    REQUIRE_SHARED_DATA();
    const Settings s = modelSettings("person_final.mat");
    for (const char* name : {"000034.jpg", "000084.jpg"}) {
        SCOPED_TRACE(name);
        // IMREAD_COLOR yields three 8-bit channels whatever the file holds. A file that cannot be
        // read gives an empty Mat and no exception, which is why the next line checks for it.
        const cv::Mat photo = cv::imread(testdata::sharedPath(std::string("images/") + name), cv::IMREAD_COLOR);
        ASSERT_FALSE(photo.empty());
        expectFastEqualsReference(viewOf(photo), s.sbin, s.levelsPerOctave, s.padx, s.pady, target());
    }
}

// Sizes where the clamped gradient stencil, the rounding of cell grids and
// of halved images, and the stripes' edges all come into play.
TEST_P(FastPyramidTargets, EqualsTheReferenceOnSmallImages) {
    struct Case {
        const char* what;
        int H, W;
        Settings settings;
    };
    // Each row is a label, H, W and then the Settings. Half cells measure sbin / 2 in integer
    // division, so sbin 5 gives 2, sbin 3 gives 1 and sbin 1 gives 0. A padx of -1 gives a border
    // of padx + 1 = 0 columns.
    const Case cases[] = {
        {"odd sizes", 97, 131, {8, 10, 3, 2}},
        {"several octaves", 203, 317, {8, 10, 1, 4}},
        {"one level per octave", 150, 123, {8, 1, 2, 2}},
        {"two levels per octave", 77, 301, {6, 2, 0, 1}},
        {"odd sbin", 61, 83, {5, 3, 1, 1}},
        {"sbin 3: half cells of one pixel", 40, 37, {3, 2, 0, 0}},
        {"sbin 1: half cells of none", 23, 29, {1, 2, 1, 0}},
        {"wide cells", 120, 200, {21, 4, 2, 1}},
        {"no border columns", 64, 64, {8, 3, -1, 0}},
        {"smaller than a cell", 6, 7, {8, 10, 2, 2}},
        {"one pixel", 1, 1, {8, 10, 1, 1}},
        {"one row", 1, 200, {4, 3, 1, 1}},
        {"one column", 200, 1, {4, 3, 1, 1}},
        {"two rows", 2, 90, {2, 3, 0, 0}},
        {"three by three", 3, 3, {1, 1, 0, 0}},
        {"tall and thin", 300, 9, {2, 4, 1, 1}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.what) + ": " + std::to_string(c.H) + " x " + std::to_string(c.W));
        // The seed follows from the size, so a failing case can be repeated with the same pixels:
        // 97 x 131 uses 97 * 131 + 131 = 12838.
        const TestImage image = randomImage(c.H, c.W, static_cast<unsigned>(c.H * 131 + c.W));
        expectFastEqualsReference(image.view(), c.settings.sbin, c.settings.levelsPerOctave, c.settings.padx,
                                  c.settings.pady, target());
    }
}

// Float and double pixels, negative and fractional, in rows with padding,
// with a few that are not numbers or infinite.
TEST_P(FastPyramidTargets, EqualsTheReferenceOnFloatingPointPixels) {
    for (PixelDepth depth : {PixelDepth::F32, PixelDepth::F64}) {
        SCOPED_TRACE(depth == PixelDepth::F32 ? "float" : "double");
        // Seeded inside the loop, so both depths draw the same sequence of values and differ only
        // in how the pixels store them.
        std::mt19937 generator(21);
        std::uniform_real_distribution<double> value(-300.0, 300.0);
        TestImage image = makeImage(71, 93, depth, 3, [&](int, int, int) { return value(generator); }, 24);
        // The three special values sit in three different channels at separate pixels. Since the
        // comparison is with the reference, the test asks only that the fast path treats them the
        // same way, not for any particular result.
        image.set(20, 30, 1, std::nan(""));
        image.set(50, 10, 0, HUGE_VAL);
        image.set(51, 11, 2, -HUGE_VAL);
        expectFastEqualsReference(image.view(), 4, 5, 2, 3, target());
    }
}

// Regions of one colour, ramps and edges: equal bins on long runs of pixels
// and exact ties between channels and orientations.
TEST_P(FastPyramidTargets, EqualsTheReferenceOnFlatRegionsAndTies) {
    // The first 30 columns are one flat colour, so there is no gradient at all between their
    // pixels.
    const TestImage image = makeImage(90, 110, PixelDepth::U8, 3, [](int y, int x, int c) {
        if (x < 30) {
            return 120.0;
        }
        // Channel 0 rises by 2 per column while channels 1 and 2 both rise by 2 per row. Channels
        // 1 and 2 are therefore equal everywhere, and inside the ramp all three have slopes of
        // equal size. The largest value is 2 * 89 = 178, which fits in 8 bits.
        if (x < 60) {
            return c == 0 ? 2.0 * x : 2.0 * y;
        }
        // A checkerboard of tiles 7 columns wide and 5 rows high, equal in all channels, gives
        // long straight edges with the same step of 240 between 10 and 250.
        return ((x / 7 + y / 5) % 2) ? 250.0 : 10.0;
    });
    expectFastEqualsReference(image.view(), 8, 4, 2, 2, target());
}

INSTANTIATE_TEST_SUITE_P(AllTargets, FastPyramidTargets, testtargets::allTargets(), testtargets::targetCaseName);

// A target that this processor does not run is refused, never tried.
TEST(FastPyramid, RefusesATargetTheProcessorLacks) {
    // Only the first target the processor lacks is tried, and the return ends the test there. The
    // skip after the loop is reached only when both targets are supported.
    for (drovan::VectorTarget target : {drovan::VectorTarget::kAvx512, drovan::VectorTarget::kAvx2}) {
        if (!drovan::targetSupported(target)) {
            const TestImage image = randomImage(40, 50, 9);
            EXPECT_THROW(buildPyramid(image.view(), 8, 5, 1, 1,
                                                     optionsFor(PyramidPath::Fast, 0, {}, target)),
                         drovan::UnsupportedTarget);
            return;
        }
    }
    GTEST_SKIP() << "this processor runs every target";
}

TEST(FastPyramid, ReusesTheMapsOfAnEarlierPyramid) {
    const TestImage first = randomImage(120, 160, 3);
    const TestImage second = randomImage(120, 160, 4);
    FeaturePyramid pyramid;
    buildPyramid(first.view(), 8, 5, 2, 3, optionsFor(PyramidPath::Fast, 0), pyramid);
    // Taken between the two builds, because the address is what proves the reuse. Both images are
    // 120 x 160 with equal settings, so the maps need the same room and there is no reason to
    // allocate again.
    const double* storage = pyramid.maps[0].values.data();
    buildPyramid(second.view(), 8, 5, 2, 3, optionsFor(PyramidPath::Fast, 0), pyramid);
    EXPECT_EQ(pyramid.maps[0].values.data(), storage);
    // Checked against a pyramid that never saw the first image, so any value left behind in the
    // reused maps would show up as a difference.
    const FeaturePyramid fresh =
        buildPyramid(second.view(), 8, 5, 2, 3, optionsFor(PyramidPath::Reference, 1));
    EXPECT_EQ(pyramidDifference(pyramid, fresh), "");

    FeatureLevels levels;
    buildLevels(first.view(), 8, 5, optionsFor(PyramidPath::Fast, 0), levels);
    // The same check for the unpadded levels, which are a separate type with maps of their own.
    const double* levelStorage = levels.maps[0].values.data();
    buildLevels(second.view(), 8, 5, optionsFor(PyramidPath::Fast, 0), levels);
    EXPECT_EQ(levels.maps[0].values.data(), levelStorage);
    EXPECT_EQ(levelsDifference(levels, buildLevels(second.view(), 8, 5,
                                                                  optionsFor(PyramidPath::Reference, 1))),
              "");
}

// One workspace serves constructions of different images, sizes and
// settings in turn, keeping its memory from one to the next.
TEST(FastPyramid, WorkspaceServesOneConstructionAfterAnother) {
    struct Case {
        int H, W, sbin, levelsPerOctave;
        unsigned seed;
    };
    // The order is deliberate: the same size with new pixels, then another shape with smaller
    // cells, then a small image after larger ones. Contents or sizes left from an earlier
    // construction would spoil a later one.
    const Case cases[] = {{150, 200, 8, 5, 1}, {150, 200, 8, 5, 2}, {300, 90, 4, 3, 3}, {60, 70, 8, 10, 4}};
    drovan::PyramidWorkspace workspace;
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.H) + " x " + std::to_string(c.W) + ", seed " + std::to_string(c.seed));
        const TestImage image = randomImage(c.H, c.W, c.seed);
        PathOptions options = optionsFor(PyramidPath::Fast, 0);
        // The options hold only a pointer, so the workspace is declared outside the loop and
        // outlives every build that uses it.
        options.workspace = &workspace;
        const FeaturePyramid fast = buildPyramid(image.view(), c.sbin, c.levelsPerOctave, 1, 2, options);
        const FeaturePyramid reference = buildPyramid(image.view(), c.sbin, c.levelsPerOctave, 1, 2,
                                                                     optionsFor(PyramidPath::Reference, 1));
        EXPECT_EQ(pyramidDifference(fast, reference), "");
        // Shows that the build really worked in this workspace: the first case must leave at least
        // 150 * 200 * 12 = 360000 bytes in it. The cast comes first so that the whole product is
        // computed as size_t.
        EXPECT_GE(workspace.bytes(), static_cast<size_t>(c.H) * c.W * 12);
    }
    workspace.release();
    EXPECT_EQ(workspace.bytes(), 0u);
}

// Budgets too small for every scale of the first octave at once run them
// one after another, with arrays laid out for lifetimes that no longer line
// up; the maps stay the same and the memory held shrinks with the budget.
TEST(FastPyramid, SmallWorkingBudgetsGiveTheSameMapsInLessMemory) {
    const TestImage image = randomImage(203, 317, 5);
    const FeaturePyramid reference =
        buildPyramid(image.view(), 8, 10, 1, 4, optionsFor(PyramidPath::Reference, 1));
    for (int threads : kBudgets) {
        SCOPED_TRACE("thread budget " + std::to_string(threads));
        // One entry per working budget, in rising order, so held[0] belongs to budget 0 and
        // held[2] to 128 MiB. It starts afresh for each thread budget.
        std::vector<size_t> held;
        // Nothing (one scale at a time), about three scales, everything.
        for (size_t budget : {size_t(0), size_t(6) << 20, size_t(128) << 20}) {
            SCOPED_TRACE("working budget " + std::to_string(budget));
            PathOptions options = optionsFor(PyramidPath::Fast, threads);
            options.workingBytes = budget;
            // New for every budget, because a workspace keeps its memory between constructions. A
            // shared one could report what a neighbouring budget needed.
            drovan::PyramidWorkspace workspace;
            options.workspace = &workspace;
            const FeaturePyramid fast = buildPyramid(image.view(), 8, 10, 1, 4, options);
            EXPECT_EQ(pyramidDifference(fast, reference), "");
            held.push_back(workspace.bytes());
        }
        // The comparisons are strict, so each larger budget must really be put to use. The last
        // one also asks that working on one scale at a time takes less than a third of the memory
        // of having no effective limit.
        EXPECT_LT(held[0], held[1]);
        EXPECT_LT(held[1], held[2]);
        EXPECT_LT(3 * held[0], held[2]);
    }
}

// Both paths refuse an image without three channels once per scale of the
// first octave and give levels of border cells only.
TEST(FastPyramid, ReportsAnImageWithoutThreeChannelsLikeTheReference) {
    // One channel is too few and four are too many, so a check in only one direction would fail
    // here.
    for (int channels : {1, 4}) {
        SCOPED_TRACE(std::to_string(channels) + " channels");
        const TestImage image = makeImage(50, 50, PixelDepth::U8, channels, [](int y, int x, int) { return x * y; });
        // Each build gets a collector of its own, so that the two lists can be compared
        // afterwards.
        CapturedProblems referenceProblems;
        const FeaturePyramid reference = buildPyramid(
            image.view(), 8, 3, 1, 1, optionsFor(PyramidPath::Reference, 1, referenceProblems.report()));
        CapturedProblems fastProblems;
        const FeaturePyramid fast =
            buildPyramid(image.view(), 8, 3, 1, 1, optionsFor(PyramidPath::Fast, 0, fastProblems.report()));
        // Three levels per octave make three scales in the first octave, hence exactly three
        // reports. The fast path must give the same number even though it runs on every CPU.
        EXPECT_EQ(referenceProblems.problems(), std::vector<drovan::Problem>(3, drovan::Problem::kImageNotColour));
        EXPECT_EQ(fastProblems.problems(), referenceProblems.problems());
        EXPECT_EQ(pyramidDifference(fast, reference), "");
    }
}

// The geometry, worked out without pixels, against the pyramid the
// straightforward procedure builds from real images.
TEST(PyramidGeometry, AgreesWithTheBuiltPyramidForEveryLevel) {
    struct Case {
        int H, W;
        Settings settings;
    };
    const Case cases[] = {
        {480, 640, {8, 10, 7, 11}}, {425, 640, {8, 10, 5, 5}}, {97, 131, {8, 10, 3, 2}},
        {150, 123, {8, 1, 0, 0}},   {61, 83, {5, 3, 1, 1}},    {23, 29, {1, 2, 1, 0}},
        {1, 1, {8, 10, 1, 1}},      {1, 200, {4, 3, -1, 2}},   {300, 9, {2, 4, 1, 1}},
        {333, 77, {3, 7, 2, 6}},
    };
    for (const Case& c : cases) {
        const Settings& s = c.settings;
        SCOPED_TRACE(std::to_string(c.H) + " x " + std::to_string(c.W) + ", sbin " + std::to_string(s.sbin) +
                     ", " + std::to_string(s.levelsPerOctave) + " per octave");
        const TestImage image = randomImage(c.H, c.W, 9);
        const FeaturePyramid built = buildPyramid(image.view(), s.sbin, s.levelsPerOctave, s.padx,
                                                                 s.pady, optionsFor(PyramidPath::Reference, 1));
        // The geometry's rows and cols describe the level before padding, so the unpadded levels
        // are built as well as the padded pyramid.
        const FeatureLevels unpadded =
            buildLevels(image.view(), s.sbin, s.levelsPerOctave, optionsFor(PyramidPath::Reference, 1));
        const std::vector<LevelGeometry> geometry = drovan::pyramidGeometry(c.H, c.W, s.sbin, s.levelsPerOctave);
        // An assertion and not an expectation, because the loop indexes the built scales and maps
        // with the geometry's own level numbers.
        ASSERT_EQ(static_cast<int>(geometry.size()), built.numlevels);
        for (size_t l = 0; l < geometry.size(); ++l) {
            SCOPED_TRACE("level " + std::to_string(l));
            const LevelGeometry& g = geometry[l];
            EXPECT_EQ(g.scale, built.scales[l]);
            EXPECT_EQ(g.rows, unpadded.maps[l].rows);
            EXPECT_EQ(g.cols, unpadded.maps[l].cols);
            // The padded size takes in the border ring as well, pady + 1 rows at the top and
            // bottom and padx + 1 columns on each side.
            EXPECT_EQ(g.paddedRows(s.pady), built.maps[l].rows);
            EXPECT_EQ(g.paddedCols(s.padx), built.maps[l].cols);
            EXPECT_EQ(g.paddedBytes(s.padx, s.pady), static_cast<int64_t>(built.maps[l].bytes()));
            const bool halfCells = static_cast<int>(l) < s.levelsPerOctave;
            // The first levelsPerOctave levels use half cells and all later ones full cells. With
            // sbin 5 and 3 levels per octave, levels 0 to 2 have cells of 2 and level 3 onwards
            // cells of 5.
            EXPECT_EQ(g.cellSize, halfCells ? s.sbin / 2 : s.sbin);
            // Levels a whole octave apart share a resize chain: with ten levels per octave, levels
            // 3, 13 and 23 all belong to chain 3.
            EXPECT_EQ(g.chain, static_cast<int>(l) % s.levelsPerOctave);
        }
    }
}

// The image sizes of the levels: full size at level I, each later octave
// the earlier one halved with halves rounding up.
TEST(PyramidGeometry, ImageSizesFollowTheResizeChains) {
    const std::vector<LevelGeometry> g = drovan::pyramidGeometry(425, 641, 8, 10);
    // The shorter side decides: 425 / (5 * 8) = 10.625, and 10 * log2(10.625) is about 34.1. That
    // makes 1 + 34 = 35 levels of full cells, plus the 10 of half cells.
    ASSERT_EQ(g.size(), 45u);
    EXPECT_EQ(g[0].imageRows, 425);
    EXPECT_EQ(g[10].imageCols, 641);
    EXPECT_EQ(g[20].imageRows, 213);  // 212.5 rounds up
    EXPECT_EQ(g[20].imageCols, 321);  // 320.5
    EXPECT_EQ(g[30].imageRows, 107);
    // The columns go 641, 321, 161, 81 over levels 10, 20, 30 and 40, which is three halvings.
    EXPECT_EQ(g[40].imageCols, 81);
    EXPECT_EQ(g[40].halvings, 3);
    for (size_t l = 10; l < g.size(); ++l) {
        EXPECT_EQ(g[l].cellSize, 8);
        // Levels 10 to 19 use the very image of the level ten below them, only with full cells in
        // place of half cells. Halving starts at level 20, where (n + 1) / 2 rounds an odd size
        // up.
        EXPECT_EQ(g[l].imageRows, l < 20 ? g[l - 10].imageRows : (g[l - 10].imageRows + 1) / 2) << l;
    }
}

// The largest images and the most levels the engine plans for: every size
// and product stays in range (the sanitizer build traps any overflow).
TEST(PyramidGeometry, HugeImagesAndManyLevelsStayInRange) {
    struct Case {
        int H, W, sbin, levelsPerOctave;
    };
    // The INT_MAX cell size is far larger than the image, so no level can hold a cell, yet the
    // geometry must still come out with valid sizes.
    const Case cases[] = {
        {100000, 100000, 1, 1000}, {100000, 100000, 2, 1000}, {100000, 3, 1, 1000},
        {100000, 100000, INT_MAX, 1}, {100000, 100000, 8, 10},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.H) + " x " + std::to_string(c.W) + ", sbin " + std::to_string(c.sbin) + ", " +
                     std::to_string(c.levelsPerOctave) + " per octave");
        const std::vector<LevelGeometry> geometry = drovan::pyramidGeometry(c.H, c.W, c.sbin, c.levelsPerOctave);
        // The half cell band and at least one octave of full cells are there however small the
        // image is next to a cell.
        ASSERT_GE(geometry.size(), 2u * c.levelsPerOctave);
        int64_t total = 0;
        for (const LevelGeometry& g : geometry) {
            ASSERT_GE(g.rows, 0);
            ASSERT_GE(g.cols, 0);
            ASSERT_LE(g.imageRows, c.H);
            ASSERT_LE(g.imageCols, c.W);
            ASSERT_GT(g.scale, 0.0f);
            // The cast widens the product before it is formed: 99998 * 99998 is about 10^10,
            // beyond a 32-bit int.
            ASSERT_EQ(g.cells(), static_cast<int64_t>(g.rows) * g.cols);
            // With this padding a full-size level at sbin 1 has 99998 + 2 * 100001 = 300000 rows
            // and as many columns, about 2.3 * 10^13 bytes. Dividing by 1024 keeps the sum over
            // thousands of levels well inside 64 bits.
            total += g.paddedBytes(100000, 100000) / 1024;
        }
        EXPECT_GT(total, 0);
    }
    // 10^5 pixels at sbin 1: one cell per pixel, 99998 inside the ring.
    const LevelGeometry full = drovan::pyramidGeometry(100000, 100000, 1, 1000)[1000];
    EXPECT_EQ(full.rows, 99998);
    // Padding 0 still adds the ring of one cell on each side, so 99998 becomes 100000. Each cell
    // holds 32 planes of 8-byte doubles, which makes 2.56 * 10^12 bytes.
    EXPECT_EQ(full.paddedBytes(0, 0), int64_t(100000) * 100000 * 32 * 8);
    // Each padded side would be over 4 * 10^9 cells, and their product times 256 bytes no longer
    // fits in int64_t, so the call has to throw instead of wrapping round.
    EXPECT_THROW(full.paddedBytes(INT_MAX, INT_MAX), std::length_error);
}

TEST(PyramidGeometry, RefusesWhatCannotMakeAPyramid) {
    struct Case {
        const char* what;
        int H, W, sbin, levelsPerOctave;
        bool lengthError;
    };
    // The last column picks the exception. Zero or negative settings are invalid arguments, while
    // INT_MAX levels per octave is a valid number whose two bands together exceed an int.
    const Case cases[] = {
        {"no rows", 0, 10, 8, 10, false},      {"no columns", 10, 0, 8, 10, false},
        {"cell size 0", 10, 10, 0, 10, false}, {"no levels per octave", 10, 10, 8, 0, false},
        {"negative levels", 10, 10, 8, -3, false}, {"levels beyond int", 100, 100, 8, INT_MAX, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Neither exception type derives from the other, so each branch fails if the wrong kind is
        // thrown.
        if (c.lengthError) {
            EXPECT_THROW(drovan::pyramidGeometry(c.H, c.W, c.sbin, c.levelsPerOctave), std::length_error);
        } else {
            EXPECT_THROW(drovan::pyramidGeometry(c.H, c.W, c.sbin, c.levelsPerOctave), std::invalid_argument);
        }
    }
}
