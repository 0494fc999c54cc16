#include "grammar/convolution.h"

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <pthread.h>

#include <cerrno>
#include <cmath>
#include <memory>
#include <mutex>
#include <random>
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
    if (entry != convolveJob) {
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

namespace {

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

using MatND = std::unique_ptr<CvMatND, void (*)(CvMatND*)>;

void releaseMatND(CvMatND* mat) {
    cvReleaseMatND(&mat);
}

MatND makeArray(int rows, int cols, int planes, const std::vector<double>& values = {}) {
    const int sizes[3] = {rows, cols, planes};
    MatND mat(cvCreateMatND(3, sizes, CV_64FC1), releaseMatND);
    size_t k = 0;
    for (int p = 0; p < planes; ++p) {
        for (int c = 0; c < cols; ++c) {
            for (int r = 0; r < rows; ++r, ++k) {
                cvSetReal3D(mat.get(), r, c, p, values.empty() ? 0.0 : values[k]);
            }
        }
    }
    return mat;
}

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

MatND randomArray(int rows, int cols, int planes, std::mt19937* random) {
    return makeArray(rows, cols, planes, spreadValues(static_cast<size_t>(rows) * cols * planes, random));
}

enum class RowOrder { kByHeight, kAlwaysUp, kAlwaysDown };

// The straightforward form of the response: plane after plane, each element
// summed column by column; within a column from the last row up for filters
// of at most 20 rows and from row 0 down for taller ones (kByHeight). The
// other orders exist to show that the test data tells the orders apart.
std::vector<double> plainResponse(const CvMatND* A, const CvMatND* B, RowOrder order = RowOrder::kByHeight) {
    const int a0 = A->dim[0].size, a1 = A->dim[1].size, planes = A->dim[2].size;
    const int b0 = B->dim[0].size, b1 = B->dim[1].size;
    const int rows = a0 - b0 + 1, cols = a1 - b1 + 1;
    const bool bottomUp = order == RowOrder::kByHeight ? b0 <= 20 : order == RowOrder::kAlwaysUp;
    std::vector<double> response(static_cast<size_t>(rows) * cols, 0.0);
    for (int f = 0; f < planes; ++f) {
        for (int x = 0; x < cols; ++x) {
            for (int y = 0; y < rows; ++y) {
                double val = 0;
                for (int c = 0; c < b1; ++c) {
                    for (int k = 0; k < b0; ++k) {
                        const int r = bottomUp ? b0 - 1 - k : k;
                        val += cvGetReal3D(A, y + r, x + c, f) * cvGetReal3D(B, r, c, f);
                    }
                }
                response[static_cast<size_t>(x) * rows + y] += val;
            }
        }
    }
    return response;
}

// Number of elements of a response that differ from the expected values;
// -1 when the sizes differ.
int differingElements(const CvMat* response, const std::vector<double>& expected, int rows, int cols) {
    if (!response || response->rows != rows || response->cols != cols ||
        CV_MAT_TYPE(response->type) != CV_64FC1) {
        return -1;
    }
    int differing = 0;
    for (int x = 0; x < cols; ++x) {
        for (int y = 0; y < rows; ++y) {
            differing += cvmGet(response, y, x) != expected[static_cast<size_t>(x) * rows + y];
        }
    }
    return differing;
}

int differingElements(const std::vector<double>& a, const std::vector<double>& b) {
    int differing = 0;
    for (size_t k = 0; k < a.size(); ++k) {
        differing += a[k] != b[k];
    }
    return differing;
}

void releaseResponses(CvMat** responses, int count) {
    for (int k = 0; k < count; ++k) {
        cvReleaseMat(&responses[k]);
    }
    delete[] responses;
}

std::vector<CvMatND*> pointersOf(const std::vector<MatND>& arrays) {
    std::vector<CvMatND*> pointers;
    for (const MatND& a : arrays) {
        pointers.push_back(a.get());
    }
    return pointers;
}

// Filter heights 1 to 24 cover every column length summed from the bottom and
// the taller ones summed from the top with each remainder of four; the map
// heights make response columns of 1 to 70 rows, which meet every block width
// and the rows left over after whole blocks.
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
        SCOPED_TRACE("map " + std::to_string(s.mapRows) + "x" + std::to_string(s.mapCols) + "x" +
                     std::to_string(s.planes) + ", filter " + std::to_string(s.filterRows) + "x" +
                     std::to_string(s.filterCols));
        MatND map = randomArray(s.mapRows, s.mapCols, s.planes, &random);
        MatND filter = randomArray(s.filterRows, s.filterCols, s.planes, &random);
        CvMatND* filters[] = {filter.get()};
        CvMat** responses = convolveFilters(map.get(), filters, 1, 1);
        ASSERT_NE(responses, nullptr);
        const int rows = s.mapRows - s.filterRows + 1, cols = s.mapCols - s.filterCols + 1;
        EXPECT_EQ(differingElements(responses[0], plainResponse(map.get(), filter.get()), rows, cols), 0);
        releaseResponses(responses, 1);
    }
}

// Guards the test above: with these values the two summation orders give
// different bits, so a kernel that summed in the wrong order would be caught.
TEST(ConvolveFilters, TestDataTellsTheSummationOrdersApart) {
    std::mt19937 random(5);
    for (int height : {7, 20, 21, 24}) {
        SCOPED_TRACE("filter height " + std::to_string(height));
        MatND map = randomArray(height + 30, 8, 4, &random);
        MatND filter = randomArray(height, 3, 4, &random);
        EXPECT_GT(differingElements(plainResponse(map.get(), filter.get(), RowOrder::kAlwaysUp),
                                    plainResponse(map.get(), filter.get(), RowOrder::kAlwaysDown)),
                  0);
    }
}

TEST(ConvolveFilters, OneByOneFilterOfOnesSumsEachCellsPlanes) {
    std::mt19937 random(3);
    MatND map = randomArray(6, 5, kModelPlanes, &random);
    MatND ones = makeArray(1, 1, kModelPlanes, std::vector<double>(kModelPlanes, 1.0));
    CvMatND* filters[] = {ones.get()};
    CvMat** responses = convolveFilters(map.get(), filters, 1, 1);
    ASSERT_NE(responses[0], nullptr);
    ASSERT_EQ(responses[0]->rows, 6);
    ASSERT_EQ(responses[0]->cols, 5);
    for (int y = 0; y < 6; ++y) {
        for (int x = 0; x < 5; ++x) {
            double sum = 0;
            for (int p = 0; p < kModelPlanes; ++p) {
                sum += cvGetReal3D(map.get(), y, x, p);
            }
            EXPECT_EQ(cvmGet(responses[0], y, x), sum) << "cell " << y << "," << x;
        }
    }
    releaseResponses(responses, 1);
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
    MatND map = makeArray(rows, cols, planes, a);
    MatND filter = makeArray(rows, cols, planes, b);
    CvMatND* filters[] = {filter.get()};
    CvMat** responses = convolveFilters(map.get(), filters, 1, 1);
    ASSERT_NE(responses[0], nullptr);
    ASSERT_EQ(responses[0]->rows, 1);
    ASSERT_EQ(responses[0]->cols, 1);
    EXPECT_EQ(cvmGet(responses[0], 0, 0), dot);
    releaseResponses(responses, 1);
}

TEST(ConvolveFilters, EntryKBelongsToFilterStartPlusK) {
    std::mt19937 random(17);
    MatND map = randomArray(30, 25, 4, &random);
    const int sizes[][2] = {{3, 2}, {5, 4}, {1, 7}, {22, 3}, {6, 6}};
    std::vector<MatND> filters;
    for (const auto& size : sizes) {
        filters.push_back(randomArray(size[0], size[1], 4, &random));
    }
    std::vector<CvMatND*> pointers = pointersOf(filters);

    for (const auto& run : std::vector<std::pair<int, int>>{{1, 5}, {2, 4}, {5, 5}, {3, 3}}) {
        const int start = run.first, end = run.second;
        SCOPED_TRACE("filters " + std::to_string(start) + " to " + std::to_string(end));
        CvMat** responses = convolveFilters(map.get(), pointers.data(), start, end);
        for (int k = 0; k <= end - start; ++k) {
            const int f = start - 1 + k;
            EXPECT_EQ(differingElements(responses[k], plainResponse(map.get(), pointers[f]), 30 - sizes[f][0] + 1,
                                        25 - sizes[f][1] + 1),
                      0)
                << "entry " << k;
        }
        releaseResponses(responses, end - start + 1);
    }
}

TEST(ConvolveFilters, StartsEveryThreadBeforeJoiningAndJoinsInCreationOrder) {
    std::mt19937 random(23);
    MatND map = randomArray(20, 20, 2, &random);
    std::vector<MatND> filters;
    for (int k = 0; k < 6; ++k) {
        filters.push_back(randomArray(2 + k, 3, 2, &random));
    }
    std::vector<CvMatND*> pointers = pointersOf(filters);
    for (int count : {1, 6}) {
        SCOPED_TRACE(std::to_string(count) + " filters");
        CvMat** responses = nullptr;
        std::vector<ThreadEvent> events;
        std::vector<pthread_t> created;
        {
            ThreadRecording recording;
            responses = convolveFilters(map.get(), pointers.data(), 1, count);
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
        releaseResponses(responses, count);
    }
}

TEST(ConvolveFilters, FailedThreadLeavesItsEntryNullAndTheOthersDone) {
    std::mt19937 random(29);
    MatND map = randomArray(18, 16, 3, &random);
    std::vector<MatND> filters;
    for (int k = 0; k < 3; ++k) {
        filters.push_back(randomArray(3 + k, 2 + k, 3, &random));
    }
    std::vector<CvMatND*> pointers = pointersOf(filters);
    CvMat** responses = nullptr;
    std::string output;
    {
        ThreadRecording recording(1);
        testing::internal::CaptureStdout();
        responses = convolveFilters(map.get(), pointers.data(), 1, 3);
        output = testing::internal::GetCapturedStdout();
        EXPECT_EQ(recorder().created.size(), 2u);
        EXPECT_EQ(recorder().joinsOfUnknownHandles, 0);
    }
    EXPECT_EQ(output, "Error creating threads\n");
    EXPECT_EQ(responses[1], nullptr);
    for (int k : {0, 2}) {
        EXPECT_EQ(differingElements(responses[k], plainResponse(map.get(), pointers[k]), 18 - (3 + k) + 1,
                                    16 - (2 + k) + 1),
                  0)
            << "entry " << k;
    }
    releaseResponses(responses, 3);
}

// Each case runs filters start..end on a 10 x 8 x 4 map. A filter is given as
// rows x cols x planes; dims 2 makes it two-dimensional, dims 0 a null entry.
TEST(ConvolveFilters, ReportsInvalidInputAndConvolvesTheUsableFilters) {
    struct FilterShape {
        int dims, rows, cols, planes;
    };
    struct Case {
        const char* name;
        int mapDims;
        std::vector<FilterShape> filters;
        int start, end;
        const char* output;
        std::vector<bool> convolved;  // per entry of the result
        size_t threads;
    };
    const FilterShape good{3, 3, 3, 4};
    const std::vector<Case> cases = {
        {"two-dimensional map", 2, {good}, 1, 1, "Invalid input: A\n", {false}, 0},
        {"start before the first filter", 3, {good, good}, 0, 1, "Invalid input: start/end\n", {false, false}, 0},
        {"empty run", 3, {good}, 2, 1, "Invalid input: start/end\n", {}, 0},
        {"start after end", 3, {good, good}, 2, 1, "Invalid input: start/end\n", {}, 0},
        {"start far after end", 3, {good, good}, 5, 1, "Invalid input: start/end\n", {}, 0},
        {"bad map and bad run", 2, {good}, 0, 0, "Invalid input: A\nInvalid input: start/end\n", {false}, 0},
        {"other plane count", 3, {good, {3, 3, 3, 5}, good}, 1, 3, "Invalid input: B\n", {true, false, true}, 2},
        {"two-dimensional filter", 3, {{2, 3, 3, 1}, good}, 1, 2, "Invalid input: B\n", {false, true}, 1},
        {"null filter", 3, {good, {0, 0, 0, 0}}, 1, 2, "Invalid input: B\n", {true, false}, 1},
        {"taller than the map", 3, {{3, 11, 2, 4}, good}, 1, 2, "Invalid input: B should be smaller than A\n",
         {false, true}, 1},
        {"wider than the map", 3, {good, {3, 2, 9, 4}}, 1, 2, "Invalid input: B should be smaller than A\n",
         {true, false}, 1},
        {"as large as the map", 3, {{3, 10, 8, 4}}, 1, 1, "", {true}, 1},
        {"larger and other plane count", 3, {{3, 12, 2, 2}}, 1, 1,
         "Invalid input: B\nInvalid input: B should be smaller than A\n", {false}, 0},
    };
    std::mt19937 random(31);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        MatND map = randomArray(10, 8, 4, &random);
        if (c.mapDims == 2) {
            const int sizes[2] = {10, 8};
            map = MatND(cvCreateMatND(2, sizes, CV_64FC1), releaseMatND);
        }
        std::vector<MatND> filters;
        for (const FilterShape& f : c.filters) {
            if (f.dims == 3) {
                filters.push_back(randomArray(f.rows, f.cols, f.planes, &random));
            } else if (f.dims == 2) {
                const int sizes[2] = {f.rows, f.cols};
                filters.push_back(MatND(cvCreateMatND(2, sizes, CV_64FC1), releaseMatND));
            } else {
                filters.push_back(MatND(nullptr, releaseMatND));
            }
        }
        std::vector<CvMatND*> pointers = pointersOf(filters);
        CvMat** responses = nullptr;
        std::string output;
        size_t threads = 0;
        {
            ThreadRecording recording;
            testing::internal::CaptureStdout();
            responses = convolveFilters(map.get(), pointers.data(), c.start, c.end);
            output = testing::internal::GetCapturedStdout();
            threads = recorder().created.size();
        }
        EXPECT_EQ(output, c.output);
        EXPECT_EQ(threads, c.threads);
        ASSERT_NE(responses, nullptr);
        for (size_t k = 0; k < c.convolved.size(); ++k) {
            if (!c.convolved[k]) {
                EXPECT_EQ(responses[k], nullptr) << "entry " << k;
                continue;
            }
            const CvMatND* filter = pointers[c.start - 1 + k];
            EXPECT_EQ(differingElements(responses[k], plainResponse(map.get(), filter),
                                        10 - filter->dim[0].size + 1, 8 - filter->dim[1].size + 1),
                      0)
                << "entry " << k;
        }
        releaseResponses(responses, static_cast<int>(c.convolved.size()));
    }
}

TEST(MapToDoubles, CopiesInColumnMajorOrderWhateverTheElementType) {
    for (int type : {CV_64FC1, CV_32FC1, CV_32SC1}) {
        SCOPED_TRACE("type " + std::to_string(type));
        const int sizes[3] = {3, 4, 2};
        CvMatND* mat = cvCreateMatND(3, sizes, type);
        for (int r = 0; r < 3; ++r) {
            for (int c = 0; c < 4; ++c) {
                for (int p = 0; p < 2; ++p) {
                    cvSetReal3D(mat, r, c, p, 100 * r + 10 * c + p);
                }
            }
        }
        double* values = mapToDoubles(mat);
        for (int r = 0; r < 3; ++r) {
            for (int c = 0; c < 4; ++c) {
                for (int p = 0; p < 2; ++p) {
                    EXPECT_EQ(values[p * 12 + c * 3 + r], 100 * r + 10 * c + p) << r << "," << c << "," << p;
                }
            }
        }
        delete[] values;
        cvReleaseMatND(&mat);
    }
}

}  // namespace
