#include "numeric/arrays.h"

#include <cstring>

namespace {

// Gaps of both Shell sorts, largest first. The sequence is part of the
// observable behaviour: it decides the final order of equal scores.
const int kShellGaps[] = {33936, 13776, 4592, 1968, 861, 336, 112, 48, 21, 7, 3, 1};
const int kShellGapCount = sizeof(kShellGaps) / sizeof(kShellGaps[0]);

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

void createZeroMat(int /*dims*/, const int32_t* sizes, int type, CvMat** out) {
    *out = cvCreateMat(sizes[0], sizes[1], type);
    cvSetZero(*out);
}

void createZeroMatND(int dims, const int32_t* sizes, int type, CvMatND** out) {
    *out = cvCreateMatND(dims, sizes, type);
    cvSetZero(*out);
}

void getImageSize(const IplImage* image, int32_t out[3]) {
    out[0] = image->height;
    out[1] = image->width;
    out[2] = image->nChannels;
}

void getMatNDSize(const CvMatND* mat, int32_t out[3]) {
    for (int d = 0; d < 3; ++d) {
        out[d] = d < mat->dims ? mat->dim[d].size : 1;
    }
}

void getMatSize(const CvMat* mat, int32_t out[2]) {
    out[0] = mat->rows;
    out[1] = mat->cols;
}

void matToDoubles(const CvMat* mat, double* values) {
    const int rows = mat->rows;
    for (int r = 0; r < rows; ++r) {
        const double* row = reinterpret_cast<const double*>(mat->data.ptr + static_cast<size_t>(r) * mat->step);
        for (int c = 0; c < mat->cols; ++c) {
            values[static_cast<size_t>(c) * rows + r] = row[c];
        }
    }
}

void doublesToMat(CvMat* mat, const double* values) {
    const int rows = mat->rows;
    for (int r = 0; r < rows; ++r) {
        double* row = reinterpret_cast<double*>(mat->data.ptr + static_cast<size_t>(r) * mat->step);
        for (int c = 0; c < mat->cols; ++c) {
            row[c] = values[static_cast<size_t>(c) * rows + r];
        }
    }
}

void intsToMat(CvMat* mat, const int32_t* values) {
    const int rows = mat->rows;
    for (int r = 0; r < rows; ++r) {
        int32_t* row = reinterpret_cast<int32_t*>(mat->data.ptr + static_cast<size_t>(r) * mat->step);
        for (int c = 0; c < mat->cols; ++c) {
            row[c] = values[static_cast<size_t>(c) * rows + r];
        }
    }
}

CvMat* selectSubMat(const CvMat* src, const int32_t* rowIdx, int n, const int32_t* colIdx, int m) {
    if ((n >= src->rows && m >= src->cols) || n <= 0 || m <= 0) {
        return cvCloneMat(src);
    }
    CvMat* out = cvCreateMat(n, m, CV_MAT_TYPE(src->type));
    for (int i = 0; i < n; ++i) {
        for (int j = 0; j < m; ++j) {
            cvSetReal2D(out, i, j, cvGetReal2D(src, rowIdx[i], colIdx[j]));
        }
    }
    return out;
}

void splitIndices(int R, int /*C*/, const int32_t* idx, int count, int32_t** rows, int32_t** cols) {
    *rows = new int32_t[count > 0 ? count : 0];
    *cols = new int32_t[count > 0 ? count : 0];
    for (int k = 0; k < count; ++k) {
        (*rows)[k] = idx[k] % R;
        (*cols)[k] = idx[k] / R;
    }
}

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
