// The two Shell sorts whose exact procedure fixes the order of equal scores,
// and the removal of positions from an index list that suppression uses.
// Arrays returned here are allocated with new[] and belong to the caller.
#ifndef DROVAN_NUMERIC_ARRAYS_H
#define DROVAN_NUMERIC_ARRAYS_H

#include <cstdint>

namespace drovan {

// Shell sort in place over the fixed gap table 33936 ... 1, ascending when
// descending is 0. Strict comparisons: equal values never pass each other in
// one pass, NaN never moves.
// ensures: when perm is not null, *perm is a new array (also for count 0)
//          telling for every sorted position the original index.
void shellSort(double* values, int count, int descending, int32_t** perm);
void shellSortInt(int32_t* values, int count, int descending, int32_t** perm);

// requires: positions are k distinct values in [0, n-1].
// ensures: *array is replaced by a new array of the n-k surviving entries in
//          their old order (null when n-k <= 0); the old array is freed;
//          positions comes back sorted in descending order.
void removeIndices(int32_t** array, int n, int32_t* positions, int k);

}  // namespace drovan

#endif
