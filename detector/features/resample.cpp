#include "features/resample.h"

#include "numeric/arrays.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <vector>

namespace {

// Side length after scaling: the product rounded to the nearest integer,
// halves up. The floor and ceiling come from the single-precision product,
// the fraction is judged on the exact one. A factor that is not positive, or
// so large that the length leaves the int range, gives 0.
int scaledLength(int length, float factor) {
    const double exact = static_cast<double>(length) * factor;
    if (!(exact > 0) || exact >= 2147483647.0) {
        return 0;
    }
    const float rounded = static_cast<float>(exact);
    const double below = std::floor(rounded);
    return static_cast<int>(exact - below >= 0.5 ? std::ceil(rounded) : below);
}

// Interleaved rows and column-major planes cross each other; working in
// bands of this many rows keeps both sides of a copy in cache.
const int kRowBand = 32;

// Columns resampled side by side, so that the transposed writes of one tap
// land next to each other.
const int kColumnBlock = 16;

template <typename T>
void readPixelRows(const IplImage* image, float* planes) {
    const int H = image->height;
    const int W = image->width;
    const size_t plane = static_cast<size_t>(H) * W;
    for (int y0 = 0; y0 < H; y0 += kRowBand) {
        const int y1 = std::min(H, y0 + kRowBand);
        for (int x = 0; x < W; ++x) {
            float* column = planes + static_cast<size_t>(x) * H;
            for (int y = y0; y < y1; ++y) {
                const T* p = reinterpret_cast<const T*>(image->imageData + static_cast<size_t>(y) * image->widthStep) + 3 * x;
                column[y] = static_cast<float>(p[0]);
                column[plane + y] = static_cast<float>(p[1]);
                column[2 * plane + y] = static_cast<float>(p[2]);
            }
        }
    }
}

// The taps of one axis, in the order in which they are accumulated. A tap
// whose source index falls outside [0, S) - possible only when the rounding
// of a very long axis pushes the last end past S - is left out rather than
// read from beyond the array.
std::vector<ResampleTap> buildTaps(int S, int D, int W) {
    const float scale = static_cast<float>(D) / static_cast<float>(S);
    const float inverse = static_cast<float>(S) / static_cast<float>(D);
    std::vector<ResampleTap> taps;
    taps.reserve(static_cast<size_t>(std::ceil(static_cast<float>(D) * inverse)) + 2 * static_cast<size_t>(D));
    auto append = [&](int s, int32_t offset, float weight) {
        if (s >= 0 && s < S) {
            taps.push_back(ResampleTap{s, offset, weight});
        }
    };
    for (int d = 0; d < D; ++d) {
        const float start = static_cast<float>(d) * inverse;
        const float end = start + inverse;
        const int first = static_cast<int>(std::ceil(start));
        const int last = static_cast<int>(std::floor(end));
        const int32_t offset = d * W;
        const double head = static_cast<double>(first) - start;
        if (head > 0.001) {
            append(first - 1, offset, static_cast<float>(scale * head));
        }
        for (int s = first; s < last; ++s) {
            append(s, offset, scale);
        }
        const double tail = static_cast<double>(end) - last;
        if (tail > 0.001) {
            append(last, offset, static_cast<float>(scale * tail));
        }
    }
    return taps;
}

}  // namespace

float* imageToPlanar(const IplImage* image) {
    if (image->nChannels != 3) {
        return nullptr;
    }
    float* planes = new float[static_cast<size_t>(image->height) * image->width * 3];
    switch (image->depth) {
    case IPL_DEPTH_64F:
        readPixelRows<double>(image, planes);
        break;
    case IPL_DEPTH_32F:
        readPixelRows<float>(image, planes);
        break;
    default:
        readPixelRows<unsigned char>(image, planes);
        break;
    }
    return planes;
}

void planarToImage(IplImage* target, const float* planes) {
    const int H = target->height;
    const int W = target->width;
    const int n = target->nChannels;
    const size_t plane = static_cast<size_t>(H) * W;
    if (target->depth == IPL_DEPTH_32F) {
        // Direct stores give the same floats as cvSet2D, without its
        // per-pixel dispatch.
        for (int y0 = 0; y0 < H; y0 += kRowBand) {
            const int y1 = std::min(H, y0 + kRowBand);
            for (int x = 0; x < W; ++x) {
                const float* column = planes + static_cast<size_t>(x) * H;
                for (int y = y0; y < y1; ++y) {
                    float* p = reinterpret_cast<float*>(target->imageData + static_cast<size_t>(y) * target->widthStep) + n * x;
                    for (int k = 0; k < n; ++k) {
                        p[n - 1 - k] = column[k * plane + y];
                    }
                }
            }
        }
        return;
    }
    for (int y = 0; y < H; ++y) {
        for (int x = 0; x < W; ++x) {
            CvScalar pixel = cvScalarAll(0);
            for (int k = 0; k < n; ++k) {
                pixel.val[n - 1 - k] = planes[k * plane + static_cast<size_t>(x) * H + y];
            }
            cvSet2D(target, y, x, pixel);
        }
    }
}

void resampleAxis(const float* src, int S, float* dst, int D, int W, int P) {
    const std::vector<ResampleTap> taps = buildTaps(S, D, W);
    std::memset(dst, 0, sizeof(float) * static_cast<size_t>(P) * D * W);
    for (int c = 0; c < P; ++c) {
        const float* srcPlane = src + static_cast<size_t>(c) * W * S;
        float* dstPlane = dst + static_cast<size_t>(c) * W * D;
        for (int x0 = 0; x0 < W; x0 += kColumnBlock) {
            const int count = std::min(kColumnBlock, W - x0);
            const float* columns = srcPlane + static_cast<size_t>(x0) * S;
            float* out = dstPlane + x0;
            // Every output sample still takes its taps in table order, with
            // product and sum each rounded to float: the reduced images, and
            // every feature computed from them, depend on it.
            for (const ResampleTap& tap : taps) {
                float* target = out + tap.dstOffset;
                const float* source = columns + tap.srcIndex;
                for (int b = 0; b < count; ++b) {
                    target[b] += tap.weight * source[static_cast<size_t>(b) * S];
                }
            }
        }
    }
}

IplImage* resizeImage(const IplImage* image, float factor) {
    if (image->nChannels != 3) {
        std::printf("Invalid input\n");
        return nullptr;
    }
    if (factor > 1) {
        std::printf("Invalid scaling factor\n");
    }
    int32_t size[3];
    getImageSize(image, size);
    const int H = size[0];
    const int W = size[1];
    const int n = size[2];
    const int outH = scaledLength(H, factor);
    const int outW = scaledLength(W, factor);
    if (outH < 1 || outW < 1) {
        // OpenCV cannot hold an image without pixels.
        std::printf("Invalid scaling factor\n");
        return nullptr;
    }
    float* planes = imageToPlanar(image);
    IplImage* out = cvCreateImage(cvSize(outW, outH), IPL_DEPTH_32F, 3);
    float* rowsDone = new float[static_cast<size_t>(n) * W * outH];
    float* result = new float[static_cast<size_t>(n) * outW * outH];
    resampleAxis(planes, H, rowsDone, outH, W, n);
    resampleAxis(rowsDone, W, result, outW, outH, n);
    planarToImage(out, result);
    delete[] planes;
    delete[] rowsDone;
    delete[] result;
    return out;
}
