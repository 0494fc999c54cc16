#include "grammar/distance_transform.h"

#include "numeric/arrays.h"

#include <cstddef>

namespace {

// Score of reaching target d from source q. The squared distance is an
// integer product; the terms are subtracted left to right.
inline double reachedScore(const double* src, int step, int d, int q, double a, double b) {
    const int32_t distance = d - q;
    const int32_t squared = distance * distance;
    return src[static_cast<ptrdiff_t>(q) * step] - a * squared - b * distance;
}

}  // namespace

void distanceTransform1D(const double* src, double* dst, int32_t* idx, int step, int s1, int s2, int d1, int d2,
                         double a, double b) {
    // The left half recurses, the right half continues in this call, so the
    // depth stays near log2 of the range.
    while (d1 <= d2) {
        const int d = (d1 + d2) >> 1;
        int s = s1;
        double best = reachedScore(src, step, d, s1, a, b);
        for (int p = s1 + 1; p <= s2; ++p) {
            const double score = reachedScore(src, step, d, p, a, b);
            if (score > best) {
                best = score;
                s = p;
            }
        }
        dst[static_cast<ptrdiff_t>(d) * step] = best;
        idx[static_cast<ptrdiff_t>(d) * step] = s;
        distanceTransform1D(src, dst, idx, step, s1, s, d1, d - 1, a, b);
        s1 = s;
        d1 = d + 1;
    }
}

void distanceTransform(const CvMat* score, double ax, double bx, double ay, double by, CvMat** M, CvMat** Ix,
                       CvMat** Iy) {
    int32_t size[2];
    getMatSize(score, size);
    const int R = size[0];
    const int Q = size[1];
    const size_t cells = static_cast<size_t>(R) * Q;
    double* values = new double[cells];
    matToDoubles(score, values);

    createZeroMat(2, size, CV_64FC1, M);
    createZeroMat(2, size, CV_32SC1, Ix);
    createZeroMat(2, size, CV_32SC1, Iy);

    double* vertical = new double[cells];
    int32_t* verticalRows = new int32_t[cells];
    for (int x = 0; x < Q; ++x) {
        const size_t column = static_cast<size_t>(x) * R;
        distanceTransform1D(values + column, vertical + column, verticalRows + column, 1, 0, R - 1, 0, R - 1, ay,
                            by);
    }

    double* transformed = new double[cells];
    int32_t* chosenColumns = new int32_t[cells];
    for (int y = 0; y < R; ++y) {
        distanceTransform1D(vertical + y, transformed + y, chosenColumns + y, R, 0, Q - 1, 0, Q - 1, ax, bx);
    }

    int32_t* chosenRows = new int32_t[cells];
    for (size_t cell = 0; cell < cells; ++cell) {
        const size_t y = cell % R;
        chosenRows[cell] = verticalRows[static_cast<size_t>(chosenColumns[cell]) * R + y];
    }

    doublesToMat(*M, transformed);
    intsToMat(*Ix, chosenColumns);
    intsToMat(*Iy, chosenRows);

    delete[] values;
    delete[] vertical;
    delete[] verticalRows;
    delete[] transformed;
    delete[] chosenColumns;
    delete[] chosenRows;
}
