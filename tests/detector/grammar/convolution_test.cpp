#include "grammar/convolution.h"
#include "reference/convolution.h"

#include "features/pyramid.h"
#include "model/reader.h"
#include "support/shared_data.h"
#include "support/captured_problems.h"

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <opencv2/imgcodecs.hpp>
#include <pthread.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <ostream>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

// The test program stands in for the thread calls of the library so that the
// tests can see which convolution threads are created and joined, in what
// order, and can make a creation fail. Calls for other thread entries pass
// straight through.
namespace {

struct ThreadEvent {
    bool create;
    pthread_t handle;
};

struct ThreadRecorder {
    std::mutex lock;
    bool recording = false;
    int failingCreate = -1;  // 0-based index of the convolution thread to refuse
    int createCalls = 0;
    std::vector<ThreadEvent> events;
    std::vector<pthread_t> created;
    int joinsOfUnknownHandles = 0;
};

ThreadRecorder& recorder() {
    static ThreadRecorder instance;
    return instance;
}

template <typename Function>
Function nextDefinition(const char* name) {
    return reinterpret_cast<Function>(dlsym(RTLD_NEXT, name));
}

bool isKnownHandle(const ThreadRecorder& r, pthread_t handle) {
    for (pthread_t known : r.created) {
        if (pthread_equal(known, handle)) {
            return true;
        }
    }
    return false;
}

}  // namespace

extern "C" int pthread_create(pthread_t* __restrict thread, const pthread_attr_t* __restrict attr,
                              void* (*entry)(void*), void* __restrict arg) noexcept {
    using Create = int (*)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);
    static const Create realCreate = nextDefinition<Create>("pthread_create");
    ThreadRecorder& r = recorder();
    if (entry != drovan::convolveJob) {
        return realCreate(thread, attr, entry, arg);
    }
    std::lock_guard<std::mutex> guard(r.lock);
    const int call = r.createCalls++;
    if (r.recording && call == r.failingCreate) {
        return EAGAIN;
    }
    const int status = realCreate(thread, attr, entry, arg);
    if (r.recording && status == 0) {
        r.events.push_back({true, *thread});
        r.created.push_back(*thread);
    }
    return status;
}

extern "C" int pthread_join(pthread_t thread, void** status) {
    using Join = int (*)(pthread_t, void**);
    static const Join realJoin = nextDefinition<Join>("pthread_join");
    ThreadRecorder& r = recorder();
    {
        std::lock_guard<std::mutex> guard(r.lock);
        if (r.recording) {
            if (!isKnownHandle(r, thread)) {
                ++r.joinsOfUnknownHandles;
                return ESRCH;
            }
            r.events.push_back({false, thread});
        }
    }
    return realJoin(thread, status);
}

namespace drovan {

// Names the width in the messages of failed tests.
void PrintTo(KernelWidth width, std::ostream* out) {
    *out << kernelWidthName(width);
}

}  // namespace drovan

namespace {

using drovan::FeatureMap;
using drovan::FilterWeights;
using drovan::Grid;
using drovan::KernelWidth;
using drovan::Problem;
using drovan::ProblemReport;
using drovan::ResponseKernel;

constexpr int kModelPlanes = 32;

struct ThreadRecording {
    explicit ThreadRecording(int failingCreate = -1) {
        ThreadRecorder& r = recorder();
        std::lock_guard<std::mutex> guard(r.lock);
        r.recording = true;
        r.failingCreate = failingCreate;
        r.createCalls = 0;
        r.events.clear();
        r.created.clear();
        r.joinsOfUnknownHandles = 0;
    }
    ~ThreadRecording() {
        std::lock_guard<std::mutex> guard(recorder().lock);
        recorder().recording = false;
    }
};

// Values spread over six orders of magnitude and both signs, so that adding
// the same products in another order changes the last bits of many sums.
std::vector<double> spreadValues(size_t count, std::mt19937* random) {
    std::uniform_real_distribution<double> mantissa(-1.0, 1.0);
    std::uniform_real_distribution<double> exponent(-3.0, 3.0);
    std::vector<double> values(count);
    for (double& v : values) {
        v = mantissa(*random) * std::pow(10.0, exponent(*random));
    }
    return values;
}

FeatureMap makeMap(int rows, int cols, int planes, const std::vector<double>& values) {
    FeatureMap map(rows, cols, planes);
    std::copy(values.begin(), values.end(), map.values.data());
    return map;
}

FeatureMap randomMap(int rows, int cols, int planes, std::mt19937* random) {
    return makeMap(rows, cols, planes, spreadValues(static_cast<size_t>(rows) * cols * planes, random));
}

FilterWeights randomFilter(int rows, int cols, int planes, std::mt19937* random) {
    return FilterWeights(rows, cols, planes, spreadValues(static_cast<size_t>(rows) * cols * planes, random).data());
}

enum class RowOrder { kByHeight, kAlwaysUp, kAlwaysDown };

// The straightforward form of the response: plane after plane, each element
// summed column by column; within a column from the last row up for filters
// of at most 20 rows and from row 0 down for taller ones (kByHeight). The
// other orders exist to show that the test data tells the orders apart.
Grid<double> plainResponse(const FeatureMap& A, const FilterWeights& B, RowOrder order = RowOrder::kByHeight) {
    const int b0 = B.rows(), b1 = B.cols();
    const int rows = A.rows - b0 + 1, cols = A.cols - b1 + 1;
    const bool bottomUp = order == RowOrder::kByHeight ? b0 <= 20 : order == RowOrder::kAlwaysUp;
    Grid<double> response(rows, cols);
    response.fill(0.0);
    for (int f = 0; f < A.planes; ++f) {
        for (int x = 0; x < cols; ++x) {
            for (int y = 0; y < rows; ++y) {
                double val = 0;
                for (int c = 0; c < b1; ++c) {
                    for (int k = 0; k < b0; ++k) {
                        const int r = bottomUp ? b0 - 1 - k : k;
                        val += A.at(y + r, x + c, f) * B.at(r, c, f);
                    }
                }
                response.at(y, x) += val;
            }
        }
    }
    return response;
}

std::uint64_t bitsOf(double value) {
    std::uint64_t bits;
    std::memcpy(&bits, &value, sizeof(bits));
    return bits;
}

// Number of elements whose bits differ (so that 0 and -0 count as
// different); -1 when the sizes differ.
int differingElements(const Grid<double>& a, const Grid<double>& b) {
    if (a.rows != b.rows || a.cols != b.cols) {
        return -1;
    }
    int differing = 0;
    for (size_t k = 0; k < a.size(); ++k) {
        differing += bitsOf(a.values[k]) != bitsOf(b.values[k]);
    }
    return differing;
}

int differingElements(const std::optional<Grid<double>>& a, const Grid<double>& b) {
    return a ? differingElements(*a, b) : -1;
}

// The reference path's response of one filter.
Grid<double> referenceResponse(const FeatureMap& map, const FilterWeights& filter) {
    std::vector<std::optional<Grid<double>>> responses =
        drovan::convolveFilters(map, {&filter}, 1, 1, ProblemReport());
    if (!responses[0]) {
        throw std::runtime_error("the reference path gave no response");
    }
    return std::move(*responses[0]);
}

std::string shapeName(const FeatureMap& map, const FilterWeights& filter) {
    return "map " + std::to_string(map.rows) + "x" + std::to_string(map.cols) + "x" + std::to_string(map.planes) +
           ", filter " + std::to_string(filter.rows()) + "x" + std::to_string(filter.cols());
}

// ---------------------------------------------------------------------------
// The reference path
// ---------------------------------------------------------------------------

// Filter heights 1 to 24 cover every column length summed from the bottom and
// the taller ones summed from the top; the map heights make response columns
// of 1 to 70 rows.
TEST(ConvolveFilters, MatchesThePlainSumsBitForBit) {
    struct Shape {
        int mapRows, mapCols, planes, filterRows, filterCols;
    };
    std::vector<Shape> shapes;
    const int responseRows[] = {1, 3, 4, 5, 7, 9, 16, 17, 31, 33, 40, 70};
    int pick = 0;
    for (int height = 1; height <= 24; ++height) {
        for (int width : {1, 2, 5}) {
            const int rows = responseRows[pick++ % (sizeof(responseRows) / sizeof(responseRows[0]))];
            shapes.push_back({height + rows - 1, width + 3, 3, height, width});
        }
    }
    shapes.push_back({80, 30, kModelPlanes, 6, 6});
    shapes.push_back({40, 20, kModelPlanes, 15, 5});
    shapes.push_back({50, 20, kModelPlanes, 21, 3});

    std::mt19937 random(11);
    for (const Shape& s : shapes) {
        FeatureMap map = randomMap(s.mapRows, s.mapCols, s.planes, &random);
        FilterWeights filter = randomFilter(s.filterRows, s.filterCols, s.planes, &random);
        SCOPED_TRACE(shapeName(map, filter));
        EXPECT_EQ(differingElements(referenceResponse(map, filter), plainResponse(map, filter)), 0);
    }
}

// Guards the tests that compare sums: with these values the two summation
// orders give different bits, so a path that summed in the wrong order would
// be caught.
TEST(ConvolveFilters, TestDataTellsTheSummationOrdersApart) {
    std::mt19937 random(5);
    for (int height : {7, 20, 21, 24}) {
        SCOPED_TRACE("filter height " + std::to_string(height));
        FeatureMap map = randomMap(height + 30, 8, 4, &random);
        FilterWeights filter = randomFilter(height, 3, 4, &random);
        EXPECT_GT(differingElements(plainResponse(map, filter, RowOrder::kAlwaysUp),
                                    plainResponse(map, filter, RowOrder::kAlwaysDown)),
                  0);
    }
}

TEST(ConvolveFilters, OneByOneFilterOfOnesSumsEachCellsPlanes) {
    std::mt19937 random(3);
    FeatureMap map = randomMap(6, 5, kModelPlanes, &random);
    const std::vector<double> ones(kModelPlanes, 1.0);
    FilterWeights filter(1, 1, kModelPlanes, ones.data());
    Grid<double> response = referenceResponse(map, filter);
    ASSERT_EQ(response.rows, 6);
    ASSERT_EQ(response.cols, 5);
    for (int y = 0; y < 6; ++y) {
        for (int x = 0; x < 5; ++x) {
            double sum = 0;
            for (int p = 0; p < kModelPlanes; ++p) {
                sum += map.at(y, x, p);
            }
            EXPECT_EQ(response.at(y, x), sum) << "cell " << y << "," << x;
        }
    }
}

// Small integers make every sum exact, so the dot product can be formed in
// any order.
TEST(ConvolveFilters, FilterAsLargeAsTheMapGivesTheirDotProduct) {
    const int rows = 23, cols = 4, planes = kModelPlanes;
    std::vector<double> a, b;
    double dot = 0;
    for (int k = 0; k < rows * cols * planes; ++k) {
        a.push_back(k % 7 - 3);
        b.push_back(k % 5 - 2);
        dot += a.back() * b.back();
    }
    FeatureMap map = makeMap(rows, cols, planes, a);
    FilterWeights filter(rows, cols, planes, b.data());
    Grid<double> response = referenceResponse(map, filter);
    ASSERT_EQ(response.rows, 1);
    ASSERT_EQ(response.cols, 1);
    EXPECT_EQ(response.at(0, 0), dot);
}

TEST(ConvolveFilters, EntryKBelongsToFilterStartPlusK) {
    std::mt19937 random(17);
    FeatureMap map = randomMap(30, 25, 4, &random);
    const int sizes[][2] = {{3, 2}, {5, 4}, {1, 7}, {22, 3}, {6, 6}};
    std::vector<FilterWeights> filters;
    std::vector<const FilterWeights*> pointers;
    for (const auto& size : sizes) {
        filters.push_back(randomFilter(size[0], size[1], 4, &random));
    }
    for (const FilterWeights& f : filters) {
        pointers.push_back(&f);
    }

    for (const auto& run : std::vector<std::pair<int, int>>{{1, 5}, {2, 4}, {5, 5}, {3, 3}}) {
        const int start = run.first, end = run.second;
        SCOPED_TRACE("filters " + std::to_string(start) + " to " + std::to_string(end));
        std::vector<std::optional<Grid<double>>> responses =
            drovan::convolveFilters(map, pointers, start, end, ProblemReport());
        ASSERT_EQ(responses.size(), static_cast<size_t>(end - start + 1));
        for (int k = 0; k <= end - start; ++k) {
            EXPECT_EQ(differingElements(responses[k], plainResponse(map, filters[start - 1 + k])), 0)
                << "entry " << k;
        }
    }
}

// A run of one filter starts exactly one thread.
TEST(ConvolveFilters, StartsEveryThreadBeforeJoiningAndJoinsInCreationOrder) {
    std::mt19937 random(23);
    FeatureMap map = randomMap(20, 20, 2, &random);
    std::vector<FilterWeights> filters;
    std::vector<const FilterWeights*> pointers;
    for (int k = 0; k < 6; ++k) {
        filters.push_back(randomFilter(2 + k, 3, 2, &random));
    }
    for (const FilterWeights& f : filters) {
        pointers.push_back(&f);
    }
    for (int count : {1, 6}) {
        SCOPED_TRACE(std::to_string(count) + " filters");
        std::vector<ThreadEvent> events;
        std::vector<pthread_t> created;
        {
            ThreadRecording recording;
            drovan::convolveFilters(map, pointers, 1, count, ProblemReport());
            events = recorder().events;
            created = recorder().created;
            EXPECT_EQ(recorder().joinsOfUnknownHandles, 0);
        }
        ASSERT_EQ(created.size(), static_cast<size_t>(count));
        ASSERT_EQ(events.size(), static_cast<size_t>(2 * count));
        for (int k = 0; k < count; ++k) {
            EXPECT_TRUE(events[k].create) << "event " << k;
            EXPECT_FALSE(events[count + k].create) << "event " << count + k;
            EXPECT_TRUE(pthread_equal(events[count + k].handle, created[k])) << "join " << k;
        }
    }
}

TEST(ConvolveFilters, FailedThreadLeavesItsEntryEmptyAndTheOthersDone) {
    std::mt19937 random(29);
    FeatureMap map = randomMap(18, 16, 3, &random);
    std::vector<FilterWeights> filters;
    std::vector<const FilterWeights*> pointers;
    for (int k = 0; k < 3; ++k) {
        filters.push_back(randomFilter(3 + k, 2 + k, 3, &random));
    }
    for (const FilterWeights& f : filters) {
        pointers.push_back(&f);
    }
    CapturedProblems reported;
    std::vector<std::optional<Grid<double>>> responses;
    {
        ThreadRecording recording(1);
        responses = drovan::convolveFilters(map, pointers, 1, 3, reported.report());
        EXPECT_EQ(recorder().created.size(), 2u);
        EXPECT_EQ(recorder().joinsOfUnknownHandles, 0);
    }
    EXPECT_EQ(reported.problems(), std::vector<Problem>{Problem::kThreadNotStarted});
    ASSERT_EQ(responses.size(), 3u);
    EXPECT_FALSE(responses[1]);
    for (int k : {0, 2}) {
        EXPECT_EQ(differingElements(responses[k], plainResponse(map, filters[k])), 0) << "entry " << k;
    }
}

// Each case runs filters start..end of its list on a 10 x 8 x 4 map. A filter
// of 0 rows stands for a null entry.
TEST(ConvolveFilters, ReportsUnusableInputAndConvolvesTheUsableFilters) {
    struct FilterShape {
        int rows, cols, planes;
    };
    struct Case {
        const char* name;
        std::vector<FilterShape> filters;
        int start, end;
        std::vector<Problem> problems;
        std::vector<bool> convolved;  // per entry of the result
        size_t threads;
    };
    const FilterShape good{3, 3, 4};
    const FilterShape null{0, 0, 0};
    const std::vector<Case> cases = {
        {"start before the first filter", {good, good}, 0, 1, {Problem::kFilterRunOutsideFilters}, {false, false}, 0},
        {"empty run", {good}, 2, 1, {Problem::kFilterRunOutsideFilters}, {}, 0},
        {"start after end", {good, good}, 2, 1, {Problem::kFilterRunOutsideFilters}, {}, 0},
        {"start far after end", {good, good}, 5, 1, {Problem::kFilterRunOutsideFilters}, {}, 0},
        {"end past the last filter", {good, good}, 1, 3, {Problem::kFilterRunOutsideFilters}, {false, false, false}, 0},
        {"other plane count", {good, {3, 3, 5}, good}, 1, 3, {Problem::kFilterPlanesDiffer}, {true, false, true}, 2},
        {"null filter", {good, null}, 1, 2, {Problem::kFilterPlanesDiffer}, {true, false}, 1},
        {"taller than the map", {{11, 2, 4}, good}, 1, 2, {Problem::kFilterLargerThanMap},
         {false, true}, 1},
        {"wider than the map", {good, {2, 9, 4}}, 1, 2, {Problem::kFilterLargerThanMap},
         {true, false}, 1},
        {"as large as the map", {{10, 8, 4}}, 1, 1, {}, {true}, 1},
        {"larger and other plane count", {{12, 2, 2}}, 1, 1,
         {Problem::kFilterPlanesDiffer, Problem::kFilterLargerThanMap}, {false}, 0},
        {"a run inside the list", {{12, 2, 2}, good, good, null}, 2, 3, {}, {true, true}, 2},
    };
    std::mt19937 random(31);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FeatureMap map = randomMap(10, 8, 4, &random);
        std::vector<FilterWeights> filters;
        for (const FilterShape& f : c.filters) {
            filters.push_back(randomFilter(f.rows, f.cols, f.planes, &random));
        }
        std::vector<const FilterWeights*> pointers;
        for (size_t k = 0; k < filters.size(); ++k) {
            pointers.push_back(c.filters[k].rows == 0 ? nullptr : &filters[k]);
        }
        CapturedProblems reported;
        std::vector<std::optional<Grid<double>>> responses;
        size_t threads = 0;
        {
            ThreadRecording recording;
            responses = drovan::convolveFilters(map, pointers, c.start, c.end, reported.report());
            threads = recorder().created.size();
        }
        EXPECT_EQ(reported.problems(), c.problems);
        EXPECT_EQ(threads, c.threads);
        ASSERT_EQ(responses.size(), c.convolved.size());
        for (size_t k = 0; k < c.convolved.size(); ++k) {
            if (!c.convolved[k]) {
                EXPECT_FALSE(responses[k]) << "entry " << k;
                continue;
            }
            EXPECT_EQ(differingElements(responses[k], plainResponse(map, filters[c.start - 1 + k])), 0)
                << "entry " << k;
        }
    }
}

// ---------------------------------------------------------------------------
// The kernels
// ---------------------------------------------------------------------------

// What one kernel call writes into a larger column-major array, and the
// cells around it that it must leave alone.
struct Placement {
    int x0, x1;       // response columns asked for
    int extraRows;    // rows below the response in every column of the array
    int extraCols;    // columns of the array right of the response
};

// Runs the kernel into an array filled with a marker and checks, bit for bit,
// the asked-for columns against the reference and every other cell against
// the marker. Returns the number of cells that are wrong.
int wrongCells(const ResponseKernel& kernel, const FeatureMap& map, const FilterWeights& filter,
               const Grid<double>& reference, const Placement& place) {
    const double marker = -12345.5;
    const size_t stride = static_cast<size_t>(reference.rows + place.extraRows);
    const int arrayCols = reference.cols + place.extraCols;
    std::vector<double> array(stride * arrayCols, marker);
    kernel.convolve(map, filter, place.x0, place.x1, array.data(), stride);
    int wrong = 0;
    for (int x = 0; x < arrayCols; ++x) {
        for (size_t y = 0; y < stride; ++y) {
            const bool asked = x >= place.x0 && x < place.x1 && y < static_cast<size_t>(reference.rows);
            const double expected = asked ? reference.at(static_cast<int>(y), x) : marker;
            wrong += bitsOf(array[x * stride + y]) != bitsOf(expected);
        }
    }
    return wrong;
}

class KernelWidths : public testing::TestWithParam<KernelWidth> {
protected:
    void SetUp() override {
        if (!drovan::kernelWidthSupported(GetParam())) {
            GTEST_SKIP() << "this processor does not run the " << drovan::kernelWidthName(GetParam())
                         << " kernel";
        }
    }
    ResponseKernel kernel() const { return ResponseKernel(GetParam()); }
};

// Filters of 1 to 24 rows (the taller ones summed from the top) and of 1 to
// 12 columns, and a few of up to 40 of either; responses of 1 to 70 rows,
// which meet every block height, the rows left under whole blocks and
// columns shorter than one vector; responses of 1 to 13 columns, which meet
// every block width, runs of whole blocks and the columns left over; maps as
// small as the filter.
// Eight or 32 planes make every array a whole number of cache lines, so that
// the sanitizer sees a read past the end of the map or the filter.
TEST_P(KernelWidths, MatchTheReferenceBitForBit) {
    struct Shape {
        int filterRows, filterCols, responseRows, responseCols, planes;
    };
    std::vector<Shape> shapes;
    const int responseRows[] = {1, 2, 3, 4, 5, 7, 8, 9, 12, 15, 16, 17, 23, 24, 25, 31, 33, 41, 47, 70};
    const int responseCols[] = {1, 2, 3, 4, 5, 6, 9, 12, 13};
    int pick = 0;
    for (int height = 1; height <= 24; ++height) {
        for (int width = 1; width <= 12; width += (height % 3) + 1) {
            shapes.push_back({height, width, responseRows[pick % 20], responseCols[pick % 9], 8});
            ++pick;
        }
    }
    for (int tall : {30, 40}) {
        for (int width : {1, 7}) {
            shapes.push_back({tall, width, responseRows[pick % 20], responseCols[pick % 9], 8});
            ++pick;
        }
    }
    shapes.push_back({3, 40, 17, 3, 8});
    shapes.push_back({40, 40, 2, 2, 8});
    shapes.push_back({6, 6, 70, 9, kModelPlanes});
    shapes.push_back({11, 4, 13, 6, kModelPlanes});
    // Filters as wide as the widest block and wider: two whole blocks, and
    // two with one or five columns left over.
    shapes.push_back({6, 6, 9, 12, 8});
    shapes.push_back({5, 8, 16, 13, kModelPlanes});
    shapes.push_back({3, 7, 17, 17, 8});

    std::mt19937 random(41);
    const ResponseKernel k = kernel();
    for (const Shape& s : shapes) {
        FeatureMap map = randomMap(s.filterRows + s.responseRows - 1, s.filterCols + s.responseCols - 1, s.planes,
                                   &random);
        FilterWeights filter = randomFilter(s.filterRows, s.filterCols, s.planes, &random);
        SCOPED_TRACE(shapeName(map, filter));
        const Grid<double> reference = referenceResponse(map, filter);
        EXPECT_EQ(differingElements(k.convolve(map, filter), reference), 0);
        EXPECT_EQ(wrongCells(k, map, filter, reference, {0, s.responseCols, 3, 1}), 0) << "all columns";
        if (s.responseCols >= 3) {
            EXPECT_EQ(wrongCells(k, map, filter, reference, {1, s.responseCols - 1, 1, 0}), 0) << "inner columns";
        }
        EXPECT_EQ(wrongCells(k, map, filter, reference, {s.responseCols - 1, s.responseCols, 0, 0}), 0)
            << "last column";
    }
}

// The weights from the model file's record give the same responses as the
// same weights given one by one.
TEST_P(KernelWidths, TakeTheirWeightsFromTheModelRecord) {
    std::mt19937 random(43);
    drovan::Array3 w;
    w.dims = {7, 5, 8};
    w.values = spreadValues(7 * 5 * 8, &random);
    const FilterWeights fromRecord(w);
    const FilterWeights direct(7, 5, 8, w.values.data());
    FeatureMap map = randomMap(30, 12, 8, &random);
    EXPECT_EQ(differingElements(kernel().convolve(map, fromRecord), referenceResponse(map, direct)), 0);
}

// A filter without rows or columns adds no products: every element is a sum
// of zeros, as on the reference path.
TEST_P(KernelWidths, GiveZerosForAFilterWithoutCells) {
    std::mt19937 random(47);
    FeatureMap map = randomMap(9, 7, 8, &random);
    for (const auto& size : std::vector<std::pair<int, int>>{{0, 3}, {4, 0}, {0, 0}}) {
        SCOPED_TRACE(std::to_string(size.first) + "x" + std::to_string(size.second));
        FilterWeights filter(size.first, size.second, 8, nullptr);
        const Grid<double> reference = referenceResponse(map, filter);
        EXPECT_EQ(wrongCells(kernel(), map, filter, reference, {0, reference.cols, 2, 1}), 0);
    }
}

// A call that does not fit is refused before anything is written.
TEST_P(KernelWidths, RefuseCallsThatDoNotFit) {
    struct Case {
        const char* name;
        int filterRows, filterCols, filterPlanes;
        int x0, x1;
        size_t strideShort;  // how much shorter than the response's rows the columns are
    };
    const std::vector<Case> cases = {
        {"other plane count", 3, 3, 4, 0, 6, 0},
        {"taller than the map", 11, 3, 8, 0, 6, 0},
        {"wider than the map", 3, 9, 8, 0, 1, 0},
        {"columns past the response", 3, 3, 8, 0, 7, 0},
        {"columns before the response", 3, 3, 8, -1, 2, 0},
        {"columns in reverse", 3, 3, 8, 4, 2, 0},
        {"columns shorter than the response", 3, 3, 8, 0, 6, 1},
    };
    std::mt19937 random(53);
    FeatureMap map = randomMap(10, 8, 8, &random);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FilterWeights filter = randomFilter(c.filterRows, c.filterCols, c.filterPlanes, &random);
        const size_t stride = 8 - c.strideShort;
        std::vector<double> array(stride * 10, 1.0);
        EXPECT_THROW(kernel().convolve(map, filter, c.x0, c.x1, array.data(), stride), std::invalid_argument);
        EXPECT_EQ(array, std::vector<double>(stride * 10, 1.0));
    }
    FilterWeights tooTall = randomFilter(11, 3, 8, &random);
    EXPECT_THROW(kernel().convolve(map, tooTall), std::invalid_argument);
}

// On the reference path's threads, one per filter, a kernel gives the
// reference path's responses.
TEST_P(KernelWidths, RunOnTheReferencePathsThreads) {
    std::mt19937 random(59);
    FeatureMap map = randomMap(40, 21, 8, &random);
    std::vector<FilterWeights> filters;
    std::vector<const FilterWeights*> pointers;
    for (const auto& size : std::vector<std::pair<int, int>>{{6, 6}, {22, 3}, {1, 1}, {11, 7}}) {
        filters.push_back(randomFilter(size.first, size.second, 8, &random));
    }
    for (const FilterWeights& f : filters) {
        pointers.push_back(&f);
    }
    const ResponseKernel k = kernel();
    std::vector<std::optional<Grid<double>>> responses;
    {
        ThreadRecording recording;
        responses = drovan::convolveFilters(map, pointers, 1, 4, ProblemReport(), &k);
        EXPECT_EQ(recorder().created.size(), 4u);
    }
    ASSERT_EQ(responses.size(), 4u);
    for (int f = 0; f < 4; ++f) {
        EXPECT_EQ(differingElements(responses[f], referenceResponse(map, filters[f])), 0) << "entry " << f;
    }
}

// One level of a real photo's pyramid for a real model, its filters and
// their responses on the reference path.
struct RealLevel {
    std::string model;
    FeatureMap map;
    std::vector<FilterWeights> filters;
    std::vector<std::optional<Grid<double>>> references;
};

// The levels of the five models, made once for every width's test (empty
// without the shared data).
const std::vector<RealLevel>& realLevels() {
    static const std::vector<RealLevel> levels = [] {
        std::vector<RealLevel> made;
        if (testdata::sharedDataDir().empty()) {
            return made;
        }
        cv::Mat photo = cv::imread(testdata::sharedPath("images/000061.jpg"), cv::IMREAD_COLOR);
        const drovan::ImageView image{photo.data, photo.rows, photo.cols, 3, drovan::PixelDepth::U8, photo.step[0]};
        for (const char* name : {"person_final", "inriaperson_final", "car_final", "bus_final", "bicycle_final"}) {
            RealLevel level;
            level.model = name;
            drovan::ModelRecord model;
            std::string error;
            if (!drovan::readModelRecord(testdata::sharedPath(std::string("models/") + name + ".mat"), &model,
                                         &error)) {
                ADD_FAILURE() << error;
                continue;
            }
            {
                const int levelsPerOctave = model.interval + 1;
                drovan::FeaturePyramid pyramid = drovan::buildFeaturePyramid(
                    image, model.sbin, levelsPerOctave, (*model.maxsize)[1], (*model.maxsize)[0]);
                if (pyramid.numlevels == 0) {
                    continue;
                }
                // An octave below the photo's own scale: a mid-sized level.
                level.map = std::move(pyramid.maps[std::min(pyramid.numlevels - 1, 2 * levelsPerOctave)]);
            }
            std::vector<const FilterWeights*> pointers;
            level.filters.reserve(model.filters->size());
            for (const drovan::FilterRecord& filter : *model.filters) {
                level.filters.push_back(FilterWeights(*filter.w));
                pointers.push_back(&level.filters.back());
            }
            level.references = drovan::convolveFilters(level.map, pointers, 1, static_cast<int>(pointers.size()),
                                                       ProblemReport());
            made.push_back(std::move(level));
        }
        return made;
    }();
    return levels;
}

// The real models' filters on a level of a real photo's pyramid.
TEST_P(KernelWidths, MatchTheReferenceOnTheRealModels) {
    REQUIRE_SHARED_DATA();
    const std::vector<RealLevel>& levels = realLevels();
    ASSERT_EQ(levels.size(), 5u);
    for (const RealLevel& level : levels) {
        SCOPED_TRACE(level.model);
        ASSERT_FALSE(level.filters.empty());
        for (size_t f = 0; f < level.filters.size(); ++f) {
            SCOPED_TRACE("filter " + std::to_string(f + 1) + ", " + shapeName(level.map, level.filters[f]));
            ASSERT_TRUE(level.references[f]);
            EXPECT_EQ(differingElements(kernel().convolve(level.map, level.filters[f]), *level.references[f]), 0);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(AllWidths, KernelWidths,
                         testing::Values(KernelWidth::kAvx512, KernelWidth::kAvx2, KernelWidth::kBaseline),
                         [](const testing::TestParamInfo<KernelWidth>& info) {
                             switch (info.param) {
                                 case KernelWidth::kAvx512:
                                     return std::string("Avx512");
                                 case KernelWidth::kAvx2:
                                     return std::string("Avx2");
                                 case KernelWidth::kBaseline:
                                     break;
                             }
                             return std::string("Baseline");
                         });

// The default kernel is the widest one the processor runs, and a width it
// does not run is refused with a message that names it.
TEST(ResponseKernel, TakesTheWidestWidthAndRefusesOnesTheProcessorLacks) {
    const std::vector<KernelWidth> supported = drovan::supportedKernelWidths();
    ASSERT_FALSE(supported.empty());
    EXPECT_EQ(supported.back(), KernelWidth::kBaseline);
    EXPECT_EQ(ResponseKernel().width(), supported.front());
    for (KernelWidth width : {KernelWidth::kAvx512, KernelWidth::kAvx2, KernelWidth::kBaseline}) {
        SCOPED_TRACE(drovan::kernelWidthName(width));
        if (drovan::kernelWidthSupported(width)) {
            EXPECT_EQ(ResponseKernel(width).width(), width);
            continue;
        }
        try {
            ResponseKernel refused(width);
            ADD_FAILURE() << "an unsupported width was accepted";
        } catch (const std::invalid_argument& e) {
            EXPECT_NE(std::string(e.what()).find(drovan::kernelWidthName(width)), std::string::npos) << e.what();
        }
    }
}

// ---------------------------------------------------------------------------
// Filter weights
// ---------------------------------------------------------------------------

TEST(FilterWeights, KeepTheRecordsWeightsInBothOrders) {
    drovan::Array3 w;
    w.dims = {3, 4, 2};
    for (int p = 0; p < 2; ++p) {
        for (int c = 0; c < 4; ++c) {
            for (int r = 0; r < 3; ++r) {
                w.values.push_back(100 * r + 10 * c + p);
            }
        }
    }
    const FilterWeights filter(w);
    ASSERT_EQ(filter.rows(), 3);
    ASSERT_EQ(filter.cols(), 4);
    ASSERT_EQ(filter.planes(), 2);
    for (int p = 0; p < 2; ++p) {
        for (int c = 0; c < 4; ++c) {
            for (int r = 0; r < 3; ++r) {
                const double expected = 100 * r + 10 * c + p;
                EXPECT_EQ(filter.at(r, c, p), expected);
                EXPECT_EQ(filter.columnMajor()[p * 12 + c * 3 + r], expected);
                EXPECT_EQ(filter.kernelOrder()[p * 12 + r * 4 + (3 - c)], expected);
            }
        }
    }
}

TEST(FilterWeights, RefuseSizesThatDoNotMatchTheValues) {
    drovan::Array3 w;
    w.dims = {3, 4, 2};
    w.values.assign(23, 1.0);
    EXPECT_THROW(FilterWeights{w}, std::invalid_argument);
    w.dims = {-3, -4, 2};
    w.values.assign(24, 1.0);
    EXPECT_THROW(FilterWeights{w}, std::invalid_argument);
    EXPECT_THROW(FilterWeights(2, -1, 1, nullptr), std::invalid_argument);
}

}  // namespace
