/*
 * One gapped insertion sort serves both the double and the int32_t entry point and can move an
 * index array in step with the values. removeIndices uses it too, to order positions from high to
 * low before closing the gaps. No state is kept between calls.
 */
#include "numeric/arrays.h"

#include <cstring>

namespace drovan {

namespace {

// Gaps of both Shell sorts, largest first. The sequence is part of the
// observable behaviour: it decides the final order of equal scores.
const int kShellGaps[] = {33936, 13776, 4592, 1968, 861, 336, 112, 48, 21, 7, 3, 1};
const int kShellGapCount = sizeof(kShellGaps) / sizeof(kShellGaps[0]);

// For count 50 this picks index 7, gap 48; a count below 1 yields kShellGapCount, so the sort loop
// runs no pass.
int firstShellGap(int count) {
    if (count >= kShellGaps[0]) {
        return 0;
    }
    for (int g = 1; g < kShellGapCount; ++g) {
        if (kShellGaps[g] <= count) {
            return g;
        }
    }
    return kShellGapCount;
}

template <typename T>
bool movesPast(T v, T other, int descending) {
    return descending ? v > other : v < other;
}

template <typename T>
void shellSortValues(T* values, int count, int descending, int32_t** perm) {
    int32_t* order = nullptr;
    if (perm) {
        order = new int32_t[count > 0 ? count : 0];
        for (int i = 0; i < count; ++i) {
            order[i] = i;
        }
        *perm = order;
    }
    for (int g = firstShellGap(count); g < kShellGapCount; ++g) {
        const int gap = kShellGaps[g];
        // A gap equal to count has no pair to compare: count 48 is given gap 48 and starts sorting
        // at 21.
        if (gap >= count) {
            continue;
        }
        for (int i = gap; i < count; ++i) {
            const T v = values[i];
            const int32_t vIndex = order ? order[i] : 0;
            int j = i - gap;
            while (j >= 0 && movesPast(v, values[j], descending)) {
                values[j + gap] = values[j];
                if (order) {
                    order[j + gap] = order[j];
                }
                j -= gap;
            }
            values[j + gap] = v;
            if (order) {
                order[j + gap] = vIndex;
            }
        }
    }
}

}  // namespace

void shellSort(double* values, int count, int descending, int32_t** perm) {
    shellSortValues(values, count, descending, perm);
}

void shellSortInt(int32_t* values, int count, int descending, int32_t** perm) {
    shellSortValues(values, count, descending, perm);
}

void removeIndices(int32_t** array, int n, int32_t* positions, int k) {
    const int remaining = n - k;
    if (remaining <= 0) {
        delete[] *array;
        *array = nullptr;
        return;
    }
    // Going from the highest position down keeps the lower ones valid after each shift. Removing 1
    // and 3 from 10 20 30 40 50 gives 10 20 30 50 50, then 10 30 50 50 50, of which the first
    // three are kept.
    shellSortInt(positions, k, 1, nullptr);
    int32_t* values = *array;
    for (int q = 0; q < k; ++q) {
        const int p = positions[q];
        std::memmove(values + p, values + p + 1, sizeof(int32_t) * static_cast<size_t>(n - p - 1));
    }
    int32_t* kept = new int32_t[remaining];
    std::memcpy(kept, values, sizeof(int32_t) * static_cast<size_t>(remaining));
    delete[] values;
    *array = kept;
}

}  // namespace drovan
