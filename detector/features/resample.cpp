/*
 * Converts images between interleaved pixels and separate float planes, and computes the weights
 * for shrinking a line of samples. The readers pick a template by pixel depth and fill either
 * column-major planes or row-major planes with padded rows; both take a range, so an image can be
 * converted in parts. Reading keeps the channel order, while writing planes back to an image
 * reverses it.
 */
#include "features/resample.h"

#include "features/geometry.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace drovan {

namespace {

// Interleaved rows and column-major planes cross each other; working in
// bands of this many rows keeps both sides of a copy in cache.
const int kRowBand = 32;

// Writes columns x0 to x1 - 1 of each plane and nothing else, so calls with disjoint ranges can
// share one destination. Three interleaved channels are assumed, not checked.
template <typename T>
void readPixelColumns(const ImageView& image, int x0, int x1, float* planes) {
    const int H = image.rows;
    const size_t plane = static_cast<size_t>(H) * image.cols;
    for (int y0 = 0; y0 < H; y0 += kRowBand) {
        const int y1 = std::min(H, y0 + kRowBand);
        for (int x = x0; x < x1; ++x) {
            float* column = planes + static_cast<size_t>(x) * H;
            for (int y = y0; y < y1; ++y) {
                const T* p = reinterpret_cast<const T*>(image.data + static_cast<size_t>(y) * image.step) + 3 * x;
                // Values are converted without scaling: a byte of 255 becomes 255.0f, and doubles
                // are rounded to float.
                column[y] = static_cast<float>(p[0]);
                column[plane + y] = static_cast<float>(p[1]);
                column[2 * plane + y] = static_cast<float>(p[2]);
            }
        }
    }
}

// Here stride is the length of a plane's row in floats and must be at least image.cols. Planes lie
// rows * stride floats apart.
template <typename T>
void readPixelRows(const ImageView& image, int y0, int y1, size_t stride, float* planes) {
    const size_t plane = static_cast<size_t>(image.rows) * stride;
    for (int y = y0; y < y1; ++y) {
        const T* p = reinterpret_cast<const T*>(image.data + static_cast<size_t>(y) * image.step);
        float* row = planes + static_cast<size_t>(y) * stride;
        for (int x = 0; x < image.cols; ++x) {
            row[x] = static_cast<float>(p[3 * x]);
            row[plane + x] = static_cast<float>(p[3 * x + 1]);
            row[2 * plane + x] = static_cast<float>(p[3 * x + 2]);
        }
        for (int k = 0; k < 3; ++k) {
            // The padding is zeroed so that code reading whole rows meets defined values: with 5
            // columns and a stride of 8, floats 5 to 7 of each row become 0.
            std::fill(row + k * plane + image.cols, row + k * plane + stride, 0.0f);
        }
    }
}

}  // namespace

void imageRowsToRowPlanes(const ImageView& image, int y0, int y1, size_t stride, float* planes) {
    switch (image.depth) {
    case PixelDepth::F64:
        readPixelRows<double>(image, y0, y1, stride, planes);
        break;
    case PixelDepth::F32:
        readPixelRows<float>(image, y0, y1, stride, planes);
        break;
    case PixelDepth::U8:
        readPixelRows<unsigned char>(image, y0, y1, stride, planes);
        break;
    }
}

FloatImage::FloatImage(int rows_, int cols_, int channels_)
    : rows(rows_), cols(cols_), channels(channels_),
      pixels(static_cast<size_t>(rows_) * cols_ * channels_) {}

// The view points into pixels, so it holds only as long as this image keeps that storage. Rows are
// tightly packed.
ImageView FloatImage::view() const {
    ImageView v;
    v.data = reinterpret_cast<const unsigned char*>(pixels.data());
    v.rows = rows;
    v.cols = cols;
    v.channels = channels;
    v.depth = PixelDepth::F32;
    v.step = sizeof(float) * static_cast<size_t>(cols) * channels;
    return v;
}

void imageColumnsToPlanar(const ImageView& image, int x0, int x1, float* planes) {
    switch (image.depth) {
    case PixelDepth::F64:
        readPixelColumns<double>(image, x0, x1, planes);
        break;
    case PixelDepth::F32:
        readPixelColumns<float>(image, x0, x1, planes);
        break;
    case PixelDepth::U8:
        readPixelColumns<unsigned char>(image, x0, x1, planes);
        break;
    }
}

// Other channel counts give an empty array, because the column reader always takes three values
// per pixel.
AlignedArray<float> imageToPlanar(const ImageView& image) {
    if (image.channels != 3) {
        return {};
    }
    AlignedArray<float> planes(static_cast<size_t>(image.rows) * image.cols * 3);
    imageColumnsToPlanar(image, 0, image.cols, planes.data());
    return planes;
}

void planarToImage(const float* planes, FloatImage& target) {
    const int H = target.rows;
    const int W = target.cols;
    const int n = target.channels;
    const size_t plane = static_cast<size_t>(H) * W;
    for (int y0 = 0; y0 < H; y0 += kRowBand) {
        const int y1 = std::min(H, y0 + kRowBand);
        for (int x = 0; x < W; ++x) {
            const float* column = planes + static_cast<size_t>(x) * H;
            for (int y = y0; y < y1; ++y) {
                float* p = target.pixels.data() + (static_cast<size_t>(y) * W + x) * n;
                for (int k = 0; k < n; ++k) {
                    // Channels are reversed: with n = 3, plane 0 goes to p[2] and plane 2 to p[0].
                    p[n - 1 - k] = column[k * plane + y];
                }
            }
        }
    }
}

// Each of the D outputs averages the S / D inputs it covers, with partly covered ones at its ends
// weighted by their share. For S = 5 and D = 2, scale is 0.4 and inverse 2.5: output 0 takes
// samples 0 and 1 at 0.4 and sample 2 at 0.2; output 1 takes sample 2 at 0.2 and samples 3 and 4
// at 0.4. Each set sums to about 1.
std::vector<ResampleTap> resampleTaps(int S, int D, int W) {
    const float scale = static_cast<float>(D) / static_cast<float>(S);
    const float inverse = static_cast<float>(S) / static_cast<float>(D);
    std::vector<ResampleTap> taps;
    taps.reserve(static_cast<size_t>(std::ceil(static_cast<float>(D) * inverse)) + 2 * static_cast<size_t>(D));
    auto append = [&](int s, int32_t offset, float weight) {
        // Rounding in start and end can reach past the last sample; such taps are dropped, so
        // every stored index is a valid source position.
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
        // Overlaps of at most a thousandth of a sample are ignored, which keeps float rounding
        // from adding stray taps beside a whole sample.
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

}  // namespace drovan
