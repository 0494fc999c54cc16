/*
 * Checks the sorting and removal helpers on raw arrays against results worked out by hand and
 * against std::sort. The sorts work in place and hand back, through a pointer, a new permutation
 * array in which entry k is the original index of sorted value k; the caller frees it with
 * delete[]. Equal values need not keep their order, so some tests pin the exact order of ties
 * while the large one accepts any valid permutation. The removal tests check the shortened array
 * as well as the reordered list of positions.
 */
#include "numeric/arrays.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <numeric>
#include <random>
#include <vector>

namespace {

using drovan::removeIndices;
using drovan::shellSort;
using drovan::shellSortInt;

std::vector<int32_t> toVector(const int32_t* values, int count) { return std::vector<int32_t>(values, values + count); }

// In the ascending case the two ones sit at indices 1 and 3, yet the permutation names 3 before 1;
// a stable sort would give {4, 1, 3, 2, 0}. Descending, the same ones keep their order. Code that
// relies on the order of ties would notice a change here.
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
        // Sorting overwrites the values, so each case starts from a fresh copy.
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

    // Resetting the pointer makes the check below prove that the call itself stored an array, even
    // for a count of zero.
    perm = nullptr;
    shellSort(nullptr, 0, 0, &perm);
    EXPECT_NE(perm, nullptr);
    delete[] perm;
}

// The permutation must say where every sorted value came from, whatever the
// count, including both sides of the largest gap.
TEST(ShellSort, SortsEveryCountFullyWithAConsistentPermutation) {
    // The fixed seed makes the engine produce the same sequence in each run.
    std::mt19937 random(7);
    // Only 51 different values exist, so the large counts are full of ties.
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
            // Only the values are compared with std::sort, since the order of ties may differ
            // between the two.
            ASSERT_EQ(values, expected) << "count " << count;
            std::vector<int32_t> seen(perm, perm + count);
            for (int k = 0; k < count; ++k) {
                ASSERT_EQ(original[perm[k]], values[k]) << "count " << count << " position " << k;
            }
            // The lookup above would accept one index used twice for equal values: for {5, 5} the
            // permutation {0, 0} passes it. Sorted, the indices must be exactly 0 to count - 1,
            // which rules that out.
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
    // With 8 entries the gap-7 pass swaps the 0 at index 7 with the 1 at index 0, which puts that
    // 1 behind the one from index 1, hence {7, 1, 0}. A stable sort would name 0 before 1 in both
    // cases.
    const Case cases[] = {
        {{1, 1, 2, 2, 2, 2, 2, 0}, {7, 1, 0}},
        {{1, 1, 2, 2, 2, 2, 0}, {6, 1, 0}},
    };
    for (const Case& c : cases) {
        std::vector<double> values = c.values;
        int32_t* perm = nullptr;
        shellSort(values.data(), static_cast<int>(values.size()), 0, &perm);
        // Three entries cover the zero and both ones; the order among the twos is left open.
        EXPECT_EQ(toVector(perm, 3), c.firstThree) << "count " << values.size();
        delete[] perm;
    }
}

// Same input and expected permutation as the ascending case for doubles, so both versions must
// treat ties alike.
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
    // Both orders of the positions remove 10 and 13, and both must leave the list as {3, 0}: the
    // call sorts the caller's own array.
    for (const Case& c : {Case{{3, 0}}, Case{{0, 3}}}) {
        int32_t* array = new int32_t[5]{10, 11, 12, 13, 14};
        std::vector<int32_t> positions = c.positions;
        // The array goes in by address because the call may change the pointer, so afterwards only
        // the updated pointer is read and freed.
        removeIndices(&array, 5, positions.data(), 2);
        EXPECT_EQ(toVector(array, 3), (std::vector<int32_t>{11, 12, 14}));
        EXPECT_EQ(positions, (std::vector<int32_t>{3, 0}));
        delete[] array;
    }
}

// With no survivors the pointer becomes null instead of naming an empty array, unlike the
// permutation of an empty sort, which is not null.
TEST(RemoveIndices, RemovingEverythingGivesNull) {
    int32_t* array = new int32_t[2]{1, 2};
    int32_t positions[] = {0, 1};
    removeIndices(&array, 2, positions, 2);
    EXPECT_EQ(array, nullptr);
}

}  // namespace
