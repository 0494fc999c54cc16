// Small images, captured problems and map comparisons shared by the feature
// tests.
#ifndef DROVAN_TESTS_FEATURE_FIXTURES_H
#define DROVAN_TESTS_FEATURE_FIXTURES_H

#include "features/resample.h"
#include "numeric/feature_map.h"
#include "numeric/image_view.h"
#include "numeric/problems.h"
#include "support/captured_problems.h"

#include <opencv2/core.hpp>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <mutex>
#include <random>
#include <string>
#include <vector>

namespace features_test {

using drovan::PixelDepth;

inline size_t depthBytes(PixelDepth depth) {
    return depth == PixelDepth::U8 ? 1 : depth == PixelDepth::F32 ? 4 : 8;
}

// An interleaved image that owns its pixels; rows may carry padding bytes
// past their last pixel, as images of other libraries do.
struct TestImage {
    int rows = 0;
    int cols = 0;
    int channels = 0;
    PixelDepth depth = PixelDepth::U8;
    size_t step = 0;
    std::vector<unsigned char> bytes;

    drovan::ImageView view() const {
        drovan::ImageView v;
        v.data = bytes.data();
        v.rows = rows;
        v.cols = cols;
        v.channels = channels;
        v.depth = depth;
        v.step = step;
        return v;
    }

    double at(int y, int x, int c) const {
        const unsigned char* p = bytes.data() + y * step + (static_cast<size_t>(x) * channels + c) * depthBytes(depth);
        if (depth == PixelDepth::U8) {
            return *p;
        }
        if (depth == PixelDepth::F32) {
            float v;
            std::memcpy(&v, p, sizeof v);
            return v;
        }
        double v;
        std::memcpy(&v, p, sizeof v);
        return v;
    }

    void set(int y, int x, int c, double value) {
        unsigned char* p = bytes.data() + y * step + (static_cast<size_t>(x) * channels + c) * depthBytes(depth);
        if (depth == PixelDepth::U8) {
            *p = static_cast<unsigned char>(value);
        } else if (depth == PixelDepth::F32) {
            const float v = static_cast<float>(value);
            std::memcpy(p, &v, sizeof v);
        } else {
            std::memcpy(p, &value, sizeof value);
        }
    }
};

// An H x W image of the given depth and channel count whose channel c at
// (y, x) holds value(y, x, c), rows padded by rowPadding bytes.
inline TestImage makeImage(int H, int W, PixelDepth depth, int channels,
                           const std::function<double(int, int, int)>& value, size_t rowPadding = 0) {
    TestImage image;
    image.rows = H;
    image.cols = W;
    image.channels = channels;
    image.depth = depth;
    image.step = static_cast<size_t>(W) * channels * depthBytes(depth) + rowPadding;
    // Padding bytes hold a value no pixel has, so that reading them shows.
    image.bytes.assign(image.step * H, 0xA5);
    for (int y = 0; y < H; ++y) {
        for (int x = 0; x < W; ++x) {
            for (int c = 0; c < channels; ++c) {
                image.set(y, x, c, value(y, x, c));
            }
        }
    }
    return image;
}

// A three-channel 8-bit image of reproducible random pixels.
inline TestImage randomImage(int H, int W, unsigned seed) {
    std::mt19937 generator(seed);
    std::uniform_int_distribution<int> level(0, 255);
    return makeImage(H, W, PixelDepth::U8, 3, [&](int, int, int) { return level(generator); });
}

// A view of a cv::Mat of 8-bit BGR pixels.
inline drovan::ImageView viewOf(const cv::Mat& image) {
    drovan::ImageView v;
    v.data = image.data;
    v.rows = image.rows;
    v.cols = image.cols;
    v.channels = image.channels();
    v.depth = PixelDepth::U8;
    v.step = image.step;
    return v;
}

inline float pixel(const drovan::FloatImage& image, int y, int x, int c) {
    return image.pixels[(static_cast<size_t>(y) * image.cols + x) * image.channels + c];
}

// A double with every bit visible.
inline std::string exactly(double value) {
    char text[40];
    std::snprintf(text, sizeof text, "%a", value);
    return text;
}

// The first element in which two maps differ in their bits, as text, or ""
// when they have the same sizes and the same values.
inline std::string firstDifference(const drovan::FeatureMap& a, const drovan::FeatureMap& b) {
    if (a.rows != b.rows || a.cols != b.cols || a.planes != b.planes) {
        return "sizes " + std::to_string(a.rows) + " x " + std::to_string(a.cols) + " x " +
               std::to_string(a.planes) + " and " + std::to_string(b.rows) + " x " + std::to_string(b.cols) + " x " +
               std::to_string(b.planes);
    }
    for (int p = 0; p < a.planes; ++p) {
        // A plane is one block in the order of the loops below: equal planes
        // are passed over in one comparison, which the sanitized builds'
        // unoptimised test code would otherwise spend most of a pyramid
        // test's time on, element by element.
        if (a.planeSize() == 0 || std::memcmp(a.plane(p), b.plane(p), a.planeSize() * sizeof(double)) == 0) {
            continue;
        }
        for (int x = 0; x < a.cols; ++x) {
            for (int y = 0; y < a.rows; ++y) {
                const double u = a.at(y, x, p);
                const double v = b.at(y, x, p);
                if (std::memcmp(&u, &v, sizeof u) != 0) {
                    return "cell (" + std::to_string(y) + ", " + std::to_string(x) + ") plane " + std::to_string(p) +
                           ": " + exactly(u) + " and " + exactly(v);
                }
            }
        }
    }
    return "";
}

}  // namespace features_test

#endif
