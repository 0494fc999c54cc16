#include "postprocess/nms.h"

#include "numeric/arrays.h"

#include <algorithm>

namespace {

constexpr int kX1 = 0;
constexpr int kY1 = 1;
constexpr int kX2 = 2;
constexpr int kY2 = 3;
constexpr int kScore = 5;
constexpr int kColumnCount = 6;

CvMat* columnOf(const CvMat* dets, const int32_t* allRows, int column) {
    return selectSubMat(dets, allRows, dets->rows, &column, 1);
}

double* valuesOf(const CvMat* column) {
    double* values = new double[column->rows];
    matToDoubles(column, values);
    return values;
}

// (x2 - x1 + 1) * (y2 - y1 + 1) for every row.
double* boxAreas(const CvMat* x1, const CvMat* y1, const CvMat* x2, const CvMat* y2) {
    const int32_t size[2] = {x1->rows, 1};
    CvMat* width = nullptr;
    CvMat* height = nullptr;
    CvMat* area = nullptr;
    createZeroMat(2, size, CV_64FC1, &width);
    createZeroMat(2, size, CV_64FC1, &height);
    createZeroMat(2, size, CV_64FC1, &area);
    cvSub(x2, x1, width);
    cvAddS(width, cvScalarAll(1.0), width);
    cvSub(y2, y1, height);
    cvAddS(height, cvScalarAll(1.0), height);
    cvMul(width, height, area, 1.0);
    double* values = valuesOf(area);
    cvReleaseMat(&width);
    cvReleaseMat(&height);
    cvReleaseMat(&area);
    return values;
}

}  // namespace

void nonMaxSuppression(int32_t** picks, int32_t* count, const CvMat* dets, double overlap) {
    *picks = nullptr;
    *count = 0;
    if (!dets || dets->rows < 1 || dets->cols < kColumnCount) {
        return;
    }
    const int N = dets->rows;
    int32_t* allRows = new int32_t[N];
    for (int r = 0; r < N; ++r) {
        allRows[r] = r;
    }
    CvMat* x1m = columnOf(dets, allRows, kX1);
    CvMat* y1m = columnOf(dets, allRows, kY1);
    CvMat* x2m = columnOf(dets, allRows, kX2);
    CvMat* y2m = columnOf(dets, allRows, kY2);
    CvMat* sm = columnOf(dets, allRows, kScore);
    double* x1 = valuesOf(x1m);
    double* y1 = valuesOf(y1m);
    double* x2 = valuesOf(x2m);
    double* y2 = valuesOf(y2m);
    double* s = valuesOf(sm);
    double* area = boxAreas(x1m, y1m, x2m, y2m);

    int32_t* order = nullptr;
    shellSort(s, N, 0, &order);
    *picks = new int32_t[N];
    int32_t* suppressed = new int32_t[N];
    int m = N;
    while (m > 0) {
        const int i = order[m - 1];
        (*picks)[(*count)++] = i;
        int k = 0;
        suppressed[k++] = m - 1;
        for (int p = 0; p < m - 1; ++p) {
            const int j = order[p];
            const double w = std::min(x2[i], x2[j]) - std::max(x1[i], x1[j]) + 1;
            const double h = std::min(y2[i], y2[j]) - std::max(y1[i], y1[j]) + 1;
            // The intersection is never wider or taller than box j, so when it
            // is not empty area[j] is positive: a box with no extent (or an
            // inverted one) neither suppresses nor is suppressed.
            if (w > 0 && h > 0 && w * h / area[j] > overlap) {
                suppressed[k++] = p;
            }
        }
        removeIndices(&order, m, suppressed, k);
        m -= k;
    }

    delete[] order;
    delete[] suppressed;
    delete[] allRows;
    delete[] x1;
    delete[] y1;
    delete[] x2;
    delete[] y2;
    delete[] s;
    delete[] area;
    cvReleaseMat(&x1m);
    cvReleaseMat(&y1m);
    cvReleaseMat(&x2m);
    cvReleaseMat(&y2m);
    cvReleaseMat(&sm);
}
