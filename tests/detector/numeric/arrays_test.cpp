#include "numeric/arrays.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <numeric>
#include <random>
#include <vector>

namespace {

std::vector<int32_t> toVector(const int32_t* values, int count) { return std::vector<int32_t>(values, values + count); }

struct MatDeleter {
    void operator()(CvMat* m) const { cvReleaseMat(&m); }
};
using MatPtr = std::unique_ptr<CvMat, MatDeleter>;

MatPtr sequenceMat(int rows, int cols) {
    CvMat* m = cvCreateMat(rows, cols, CV_64FC1);
    for (int r = 0; r < rows; ++r) {
        for (int c = 0; c < cols; ++c) {
            cvSetReal2D(m, r, c, 10.0 * r + c);
        }
    }
    return MatPtr(m);
}

TEST(ShellSort, EqualValuesFollowTheGapPasses) {
    struct Case {
        int descending;
        std::vector<double> sorted;
        std::vector<int32_t> perm;
    };
    const Case cases[] = {
        {0, {0, 1, 1, 2, 3}, {4, 3, 1, 2, 0}},
        {1, {3, 2, 1, 1, 0}, {0, 2, 1, 3, 4}},
    };
    for (const Case& c : cases) {
        std::vector<double> values = {3, 1, 2, 1, 0};
        int32_t* perm = nullptr;
        shellSort(values.data(), 5, c.descending, &perm);
        EXPECT_EQ(values, c.sorted) << "descending " << c.descending;
        EXPECT_EQ(toVector(perm, 5), c.perm) << "descending " << c.descending;
        delete[] perm;
    }
}

TEST(ShellSort, EqualPairKeepsItsOrderAndEmptyInputGivesEmptyPermutation) {
    double pair[] = {5, 5};
    int32_t* perm = nullptr;
    shellSort(pair, 2, 0, &perm);
    EXPECT_EQ(toVector(perm, 2), (std::vector<int32_t>{0, 1}));
    delete[] perm;

    perm = nullptr;
    shellSort(nullptr, 0, 0, &perm);
    EXPECT_NE(perm, nullptr);
    delete[] perm;
}

// The permutation must say where every sorted value came from, whatever the
// count, including both sides of the largest gap.
TEST(ShellSort, SortsEveryCountFullyWithAConsistentPermutation) {
    std::mt19937 random(7);
    std::uniform_int_distribution<int> small(0, 50);
    for (int count : {1, 2, 3, 4, 7, 8, 21, 22, 33935, 33936, 40000}) {
        for (int descending : {0, 1}) {
            std::vector<double> original(count);
            for (double& v : original) {
                v = small(random);
            }
            std::vector<double> values = original;
            int32_t* perm = nullptr;
            shellSort(values.data(), count, descending, &perm);
            std::vector<double> expected = original;
            if (descending) {
                std::sort(expected.begin(), expected.end(), std::greater<double>());
            } else {
                std::sort(expected.begin(), expected.end());
            }
            ASSERT_EQ(values, expected) << "count " << count;
            std::vector<int32_t> seen(perm, perm + count);
            for (int k = 0; k < count; ++k) {
                ASSERT_EQ(original[perm[k]], values[k]) << "count " << count << " position " << k;
            }
            std::sort(seen.begin(), seen.end());
            std::vector<int32_t> identity(count);
            std::iota(identity.begin(), identity.end(), 0);
            ASSERT_EQ(seen, identity) << "count " << count;
            delete[] perm;
        }
    }
}

// Gap g takes part only when g < count, which decides the order of equal
// values: with 8 entries the gap-7 pass swaps the ends first, with 7 it is
// skipped. Worked out by hand through each pass.
TEST(ShellSort, GapsNotSmallerThanTheCountAreSkipped) {
    struct Case {
        std::vector<double> values;
        std::vector<int32_t> firstThree;
    };
    const Case cases[] = {
        {{1, 1, 2, 2, 2, 2, 2, 0}, {7, 1, 0}},
        {{1, 1, 2, 2, 2, 2, 0}, {6, 1, 0}},
    };
    for (const Case& c : cases) {
        std::vector<double> values = c.values;
        int32_t* perm = nullptr;
        shellSort(values.data(), static_cast<int>(values.size()), 0, &perm);
        EXPECT_EQ(toVector(perm, 3), c.firstThree) << "count " << values.size();
        delete[] perm;
    }
}

TEST(ShellSortInt, SortsIntegersWithTheSameProcedure) {
    int32_t values[] = {3, 1, 2, 1, 0};
    int32_t* perm = nullptr;
    shellSortInt(values, 5, 0, &perm);
    EXPECT_EQ(toVector(values, 5), (std::vector<int32_t>{0, 1, 1, 2, 3}));
    EXPECT_EQ(toVector(perm, 5), (std::vector<int32_t>{4, 3, 1, 2, 0}));
    delete[] perm;
}

TEST(RemoveIndices, KeepsSurvivorsInOrderAndSortsPositionsDescending) {
    struct Case {
        std::vector<int32_t> positions;
    };
    for (const Case& c : {Case{{3, 0}}, Case{{0, 3}}}) {
        int32_t* array = new int32_t[5]{10, 11, 12, 13, 14};
        std::vector<int32_t> positions = c.positions;
        removeIndices(&array, 5, positions.data(), 2);
        EXPECT_EQ(toVector(array, 3), (std::vector<int32_t>{11, 12, 14}));
        EXPECT_EQ(positions, (std::vector<int32_t>{3, 0}));
        delete[] array;
    }
}

TEST(RemoveIndices, RemovingEverythingGivesNull) {
    int32_t* array = new int32_t[2]{1, 2};
    int32_t positions[] = {0, 1};
    removeIndices(&array, 2, positions, 2);
    EXPECT_EQ(array, nullptr);
}

TEST(SelectSubMat, CopiesTheWholeSourceWhenEveryRowAndColumnIsAsked) {
    MatPtr src = sequenceMat(3, 4);
    const int32_t rows[] = {2, 1, 0};
    const int32_t cols[] = {3, 2, 1, 0};
    MatPtr copy(selectSubMat(src.get(), rows, 3, cols, 4));
    ASSERT_EQ(copy->rows, 3);
    ASSERT_EQ(copy->cols, 4);
    EXPECT_EQ(cvGetReal2D(copy.get(), 0, 0), 0.0);   // not reordered
    EXPECT_EQ(cvGetReal2D(copy.get(), 2, 3), 23.0);

    MatPtr none(selectSubMat(src.get(), rows, 0, cols, 2));
    EXPECT_EQ(none->rows, 3);
    EXPECT_EQ(none->cols, 4);
}

TEST(SelectSubMat, GathersTheRequestedRowsAndColumns) {
    MatPtr src = sequenceMat(3, 4);
    const int32_t allRows[] = {0, 1, 2};
    const int32_t oneColumn[] = {2};
    MatPtr column(selectSubMat(src.get(), allRows, 3, oneColumn, 1));
    ASSERT_EQ(column->rows, 3);
    ASSERT_EQ(column->cols, 1);
    for (int r = 0; r < 3; ++r) {
        EXPECT_EQ(cvGetReal2D(column.get(), r, 0), 10.0 * r + 2);
    }
    const int32_t rows[] = {2, 0};
    const int32_t cols[] = {3, 1};
    MatPtr block(selectSubMat(src.get(), rows, 2, cols, 2));
    EXPECT_EQ(cvGetReal2D(block.get(), 0, 0), 23.0);
    EXPECT_EQ(cvGetReal2D(block.get(), 1, 1), 1.0);
}

TEST(SplitIndices, ConvertsColumnMajorIndices) {
    const int32_t idx[] = {0, 5, 11};
    int32_t* rows = nullptr;
    int32_t* cols = nullptr;
    splitIndices(4, 3, idx, 3, &rows, &cols);
    EXPECT_EQ(toVector(rows, 3), (std::vector<int32_t>{0, 1, 3}));
    EXPECT_EQ(toVector(cols, 3), (std::vector<int32_t>{0, 1, 2}));
    delete[] rows;
    delete[] cols;
}

TEST(ColumnMajorCopies, RoundTripAndLayout) {
    MatPtr src = sequenceMat(3, 2);
    std::vector<double> values(6);
    matToDoubles(src.get(), values.data());
    EXPECT_EQ(values, (std::vector<double>{0, 10, 20, 1, 11, 21}));

    CvMat* back = nullptr;
    const int32_t size[] = {3, 2};
    createZeroMat(2, size, CV_64FC1, &back);
    doublesToMat(back, values.data());
    for (int r = 0; r < 3; ++r) {
        for (int c = 0; c < 2; ++c) {
            EXPECT_EQ(cvGetReal2D(back, r, c), cvGetReal2D(src.get(), r, c));
        }
    }
    cvReleaseMat(&back);

    CvMat* ints = nullptr;
    createZeroMat(2, size, CV_32SC1, &ints);
    const int32_t intValues[] = {1, 2, 3, 4, 5, 6};
    intsToMat(ints, intValues);
    EXPECT_EQ(CV_MAT_ELEM(*ints, int32_t, 0, 1), 4);
    EXPECT_EQ(CV_MAT_ELEM(*ints, int32_t, 2, 0), 3);
    cvReleaseMat(&ints);
}

TEST(ZeroMatrices, AreZeroAndReportTheirSizes) {
    CvMatND* nd = nullptr;
    const int32_t sizes[] = {2, 3, 4};
    createZeroMatND(3, sizes, CV_64FC1, &nd);
    int32_t got[3];
    getMatNDSize(nd, got);
    EXPECT_EQ(toVector(got, 3), (std::vector<int32_t>{2, 3, 4}));
    EXPECT_EQ(cvGetReal3D(nd, 1, 2, 3), 0.0);
    cvReleaseMatND(&nd);

    IplImage* image = cvCreateImage(cvSize(7, 5), IPL_DEPTH_8U, 3);
    int32_t imageSize[3];
    getImageSize(image, imageSize);
    EXPECT_EQ(toVector(imageSize, 3), (std::vector<int32_t>{5, 7, 3}));
    cvReleaseImage(&image);
}

}  // namespace
