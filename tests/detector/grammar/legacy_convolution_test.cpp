/*
 * Checks the C-style OpenCV entry points against the drovan convolution and against known cell
 * values. Random CvMatND maps and filters go through convolveFilters with stdout captured, and
 * each matrix that comes back is compared cell by cell with what drovan::convolveFilters gives for
 * the same pair. Inputs it rejects must leave a null entry and print the exact messages listed in
 * the case table. A second test fills arrays of three element types with values that encode their
 * position and looks for each one in the converted copies. Arrays built by the helpers belong to
 * MatND, while the returned responses and the double buffer are raw and released by hand.
 */
#include "grammar/legacy_convolution.h"

#include "grammar/convolution.h"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <random>
#include <string>
#include <vector>

namespace {

using MatND = std::unique_ptr<CvMatND, void (*)(CvMatND*)>;

// cvReleaseMatND wants the address of a pointer and nulls it; here that is only the local
// parameter. unique_ptr skips its deleter when it holds null, so the null filter entry never gets
// here.
void releaseMatND(CvMatND* mat) {
    cvReleaseMatND(&mat);
}

MatND randomArray(int rows, int cols, int planes, std::mt19937* random) {
    const int sizes[3] = {rows, cols, planes};
    MatND mat(cvCreateMatND(3, sizes, CV_64FC1), releaseMatND);
    // A mantissa times a power of ten between 0.001 and 1000 mixes magnitudes, so sums of products
    // round differently if their order changes, which the exact comparison can then notice.
    std::uniform_real_distribution<double> mantissa(-1.0, 1.0);
    std::uniform_real_distribution<double> exponent(-3.0, 3.0);
    for (int p = 0; p < planes; ++p) {
        for (int c = 0; c < cols; ++c) {
            for (int r = 0; r < rows; ++r) {
                cvSetReal3D(mat.get(), r, c, p, mantissa(*random) * std::pow(10.0, exponent(*random)));
            }
        }
    }
    return mat;
}

// The elements stay uninitialised, so use this only where the expected entry is null and no value
// is compared.
MatND twoDimensional(int rows, int cols) {
    const int sizes[2] = {rows, cols};
    return MatND(cvCreateMatND(2, sizes, CV_64FC1), releaseMatND);
}

void releaseResponses(CvMat** responses, int count) {
    // Rejected filters leave null entries, which cvReleaseMat accepts. With a count of 0 only the
    // array itself is freed.
    for (int k = 0; k < count; ++k) {
        cvReleaseMat(&responses[k]);
    }
    delete[] responses;
}

// Whether a response matrix holds exactly the reference path's response of
// the same map and filter.
bool matchesTheReferencePath(const CvMat* response, const CvMatND* map, const CvMatND* filter) {
    const drovan::FeatureMap m = featureMapFromMatND(map);
    const drovan::FilterWeights f = filterWeightsFromMatND(filter);
    const auto reference = drovan::convolveFilters(m, {&f}, 1, 1, drovan::MessageSink());
    // Type and size are settled before any cell is read, because cvmGet handles only
    // single-channel floating-point matrices and the loops take their bounds from the response.
    if (!response || !reference[0] || CV_MAT_TYPE(response->type) != CV_64FC1 ||
        response->rows != reference[0]->rows || response->cols != reference[0]->cols) {
        return false;
    }
    for (int y = 0; y < response->rows; ++y) {
        for (int x = 0; x < response->cols; ++x) {
            if (cvmGet(response, y, x) != reference[0]->at(y, x)) {
                return false;
            }
        }
    }
    return true;
}

// Each case runs filters start..end on a 10 x 8 x 4 map (or a two-dimensional
// one). dims 2 makes a filter two-dimensional, dims 0 a null entry.
TEST(LegacyConvolveFilters, ConvertsTheMapsAndReportsWhatTheReferencePathReports) {
    struct FilterShape {
        int dims, rows, cols, planes;
    };
    struct Case {
        const char* name;
        int mapDims;
        std::vector<FilterShape> filters;
        // One-based and inclusive: 1, 2 runs both filters, 0, 0 still yields one entry, and 2, 1
        // yields none.
        int start, end;
        const char* output;
        // One flag per returned entry, so its size is also the count handed to releaseResponses.
        std::vector<bool> convolved;
    };
    const FilterShape good{3, 3, 3, 4};
    const std::vector<Case> cases = {
        {"usable filters", 3, {good, {3, 5, 2, 4}}, 1, 2, "", {true, true}},
        {"two-dimensional map", 2, {good}, 1, 1, "Invalid input: A\n", {false}},
        {"bad map and bad run", 2, {good}, 0, 0, "Invalid input: A\nInvalid input: start/end\n", {false}},
        {"empty run", 3, {good}, 2, 1, "Invalid input: start/end\n", {}},
        {"two-dimensional filter", 3, {{2, 3, 3, 1}, good}, 1, 2, "Invalid input: B\n", {false, true}},
        {"null filter", 3, {good, {0, 0, 0, 0}}, 1, 2, "Invalid input: B\n", {true, false}},
        {"larger and other plane count", 3, {{3, 12, 2, 2}}, 1, 1,
         "Invalid input: B\nInvalid input: B should be smaller than A\n", {false}},
    };
    std::mt19937 random(61);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        MatND map = c.mapDims == 3 ? randomArray(10, 8, 4, &random) : twoDimensional(10, 8);
        std::vector<MatND> filters;
        // Borrowed from filters. Growth of that vector moves the owners but not the arrays they
        // own, so these stay valid.
        std::vector<CvMatND*> pointers;
        for (const FilterShape& f : c.filters) {
            filters.push_back(f.dims == 3   ? randomArray(f.rows, f.cols, f.planes, &random)
                              : f.dims == 2 ? twoDimensional(f.rows, f.cols)
                                            : MatND(nullptr, releaseMatND));
            pointers.push_back(filters.back().get());
        }
        testing::internal::CaptureStdout();
        CvMat** responses = convolveFilters(map.get(), pointers.data(), c.start, c.end);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), c.output);
        ASSERT_NE(responses, nullptr);
        for (size_t k = 0; k < c.convolved.size(); ++k) {
            if (c.convolved[k]) {
                // Entry k belongs to filter start + k in one-based terms, hence the - 1 for the
                // zero-based vector.
                EXPECT_TRUE(matchesTheReferencePath(responses[k], map.get(), pointers[c.start - 1 + k]))
                    << "entry " << k;
            } else {
                EXPECT_EQ(responses[k], nullptr) << "entry " << k;
            }
        }
        releaseResponses(responses, static_cast<int>(c.convolved.size()));
    }
}

// The copies keep every cell, whatever the element type and the strides.
TEST(LegacyConversions, CopyInColumnMajorOrderWhateverTheElementType) {
    for (int type : {CV_64FC1, CV_32FC1, CV_32SC1}) {
        SCOPED_TRACE("type " + std::to_string(type));
        const int sizes[3] = {3, 4, 2};
        CvMatND* mat = cvCreateMatND(3, sizes, type);
        for (int r = 0; r < 3; ++r) {
            for (int c = 0; c < 4; ++c) {
                for (int p = 0; p < 2; ++p) {
                    // The digits spell row, column and plane, up to 231 for the last cell, so a
                    // swapped index shows up and all three element types hold the value exactly.
                    cvSetReal3D(mat, r, c, p, 100 * r + 10 * c + p);
                }
            }
        }
        double* values = mapToDoubles(mat);
        const drovan::FeatureMap map = featureMapFromMatND(mat);
        const drovan::FilterWeights filter = filterWeightsFromMatND(mat);
        ASSERT_EQ(map.rows, 3);
        ASSERT_EQ(map.cols, 4);
        ASSERT_EQ(map.planes, 2);
        ASSERT_EQ(filter.rows(), 3);
        ASSERT_EQ(filter.cols(), 4);
        ASSERT_EQ(filter.planes(), 2);
        for (int r = 0; r < 3; ++r) {
            for (int c = 0; c < 4; ++c) {
                for (int p = 0; p < 2; ++p) {
                    const double expected = 100 * r + 10 * c + p;
                    // Rows vary fastest, then columns of 3, then planes of 3 * 4 = 12. Cell 2,3,1
                    // is at 12 + 9 + 2 = 23, the last of 24.
                    EXPECT_EQ(values[p * 12 + c * 3 + r], expected) << r << "," << c << "," << p;
                    EXPECT_EQ(map.at(r, c, p), expected) << r << "," << c << "," << p;
                    EXPECT_EQ(filter.at(r, c, p), expected) << r << "," << c << "," << p;
                }
            }
        }
        // The caller owns the converted buffer and frees it with the array form of delete.
        delete[] values;
        cvReleaseMatND(&mat);
    }
}

}  // namespace
