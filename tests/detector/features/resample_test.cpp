#include "features/resample.h"
#include "reference/resize.h"

#include "feature_fixtures.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

using namespace features_test;
using drovan::FloatImage;
using drovan::imageToPlanar;
using drovan::planarToImage;
using drovan::resampleAxis;
using drovan::resizeImage;

namespace {

// The straightforward way of writing planes back: pixel by pixel, plane k
// into channel n-1-k.
void planarToImageByPixel(const float* planes, FloatImage& target) {
    const int H = target.rows;
    const int W = target.cols;
    const int n = target.channels;
    for (int y = 0; y < H; ++y) {
        for (int x = 0; x < W; ++x) {
            for (int k = 0; k < n; ++k) {
                target.pixels[(static_cast<size_t>(y) * W + x) * n + n - 1 - k] = planes[k * H * W + x * H + y];
            }
        }
    }
}

bool sameFloatPixels(const FloatImage& a, const FloatImage& b) {
    if (a.cols != b.cols || a.rows != b.rows || a.channels != b.channels) {
        return false;
    }
    return std::memcmp(a.pixels.data(), b.pixels.data(), sizeof(float) * a.pixels.size()) == 0;
}

}  // namespace

// Every output sample is the covered fraction of each input sample times
// D / S. Five samples to three: 5/3 input samples per output sample.
TEST(ResampleAxis, FiveSamplesToThreeWeighCoveredFractions) {
    const int S = 5, D = 3, W = 2, P = 2;
    const double expected[D][S] = {
        {0.6, 0.4, 0.0, 0.0, 0.0},
        {0.0, 0.2, 0.6, 0.2, 0.0},
        {0.0, 0.0, 0.0, 0.4, 0.6},
    };
    for (int s = 0; s < S; ++s) {
        // An impulse at sample s in column 1 of plane 0 and, twice as high,
        // in column 0 of plane 1; everything else zero.
        std::vector<float> src(P * W * S, 0.0f);
        src[0 * W * S + 1 * S + s] = 1.0f;
        src[1 * W * S + 0 * S + s] = 2.0f;
        std::vector<float> dst(P * W * D, -1.0f);
        resampleAxis(src.data(), S, dst.data(), D, W, P);
        for (int d = 0; d < D; ++d) {
            SCOPED_TRACE("source " + std::to_string(s) + ", destination " + std::to_string(d));
            // Output is transposed: destination d of column x at d*W + x.
            EXPECT_NEAR(dst[0 * W * D + d * W + 1], expected[d][s], 1e-6);
            EXPECT_EQ(dst[0 * W * D + d * W + 0], 0.0f);
            EXPECT_NEAR(dst[1 * W * D + d * W + 0], 2 * expected[d][s], 2e-6);
            EXPECT_EQ(dst[1 * W * D + d * W + 1], 0.0f);
        }
    }
}

// On an axis this long the single-precision end of the last output sample
// lands 0.002 past the last input sample; that sliver must not be read.
TEST(ResampleAxis, LongAxisNeverReadsPastItsEnd) {
    const int S = 16386, D = 12289;
    std::vector<float> src(S + 1, 1.0f);
    src[S] = std::nanf("");  // just past the column
    std::vector<float> dst(D);
    resampleAxis(src.data(), S, dst.data(), D, 1, 1);
    // Positions this far out are only good to about 0.002 samples, and so
    // are the weights.
    for (int d = 0; d < D; ++d) {
        ASSERT_NEAR(dst[d], 1.0f, 5e-3) << "destination " << d;
    }
}

TEST(ResizeImage, OutputSizeRoundsHalfUp) {
    struct Case {
        int H, W;
        float factor;
        int outH, outW;
    };
    const Case cases[] = {
        {5, 4, 0.5f, 3, 2},     // 2.5 rounds up
        {7, 9, 0.5f, 4, 5},
        {1, 1, 0.5f, 1, 1},
        {425, 640, 0.933033049f, 397, 597},  // 396.54 and 597.14
        // 3 x 0x1.aaaaaap-1 is 2.49999994: below the half, although the
        // product rounded to float is exactly 2.5.
        {3, 3, 0x1.aaaaaap-1f, 2, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.H) + " x " + std::to_string(c.W) + " by " + std::to_string(c.factor));
        const TestImage image = randomImage(c.H, c.W, 7);
        const FloatImage out = resizeImage(image.view(), c.factor, {});
        ASSERT_FALSE(out.empty());
        EXPECT_EQ(out.rows, c.outH);
        EXPECT_EQ(out.cols, c.outW);
        EXPECT_EQ(out.channels, 3);
        EXPECT_EQ(out.view().depth, PixelDepth::F32);
    }
}

TEST(ResizeImage, HalvingEvenSidesAveragesPairs) {
    // Channel c of (y, x) = 10*y + 2*x + 100*c: every 2 x 2 block averages to
    // the value at its centre.
    const TestImage image =
        makeImage(4, 6, PixelDepth::U8, 3, [](int y, int x, int c) { return 10 * y + 2 * x + 100 * c; });
    const FloatImage out = resizeImage(image.view(), 0.5f, {});
    ASSERT_EQ(out.rows, 2);
    ASSERT_EQ(out.cols, 3);
    for (int y = 0; y < 2; ++y) {
        for (int x = 0; x < 3; ++x) {
            for (int c = 0; c < 3; ++c) {
                // Channels come back reversed.
                const double mean = 10 * (2 * y + 0.5) + 2 * (2 * x + 0.5) + 100 * (2 - c);
                EXPECT_DOUBLE_EQ(pixel(out, y, x, c), mean) << y << "," << x << "," << c;
            }
        }
    }
}

TEST(ResizeImage, FactorOneExchangesChannelsZeroAndTwoAndTwiceRestoresThem) {
    const TestImage image = randomImage(6, 7, 11);
    const FloatImage once = resizeImage(image.view(), 1.0f, {});
    const FloatImage twice = resizeImage(once.view(), 1.0f, {});
    ASSERT_EQ(once.rows, 6);
    ASSERT_EQ(once.cols, 7);
    for (int y = 0; y < 6; ++y) {
        for (int x = 0; x < 7; ++x) {
            for (int c = 0; c < 3; ++c) {
                const float original = image.bytes[y * image.step + 3 * x + c];
                EXPECT_EQ(pixel(once, y, x, c), image.bytes[y * image.step + 3 * x + 2 - c]);
                EXPECT_EQ(pixel(twice, y, x, c), original);
            }
        }
    }
}

TEST(ResizeImage, PixelDepthDoesNotChangeTheResult) {
    auto value = [](int y, int x, int c) { return (37 * y + 11 * x + 53 * c) % 256; };
    const TestImage bytes = makeImage(9, 13, PixelDepth::U8, 3, value);
    const TestImage floats = makeImage(9, 13, PixelDepth::F32, 3, value, 8);
    const TestImage doubles = makeImage(9, 13, PixelDepth::F64, 3, value, 16);
    const FloatImage fromBytes = resizeImage(bytes.view(), 0.7f, {});
    const FloatImage fromFloats = resizeImage(floats.view(), 0.7f, {});
    const FloatImage fromDoubles = resizeImage(doubles.view(), 0.7f, {});
    EXPECT_TRUE(sameFloatPixels(fromBytes, fromFloats));
    EXPECT_TRUE(sameFloatPixels(fromBytes, fromDoubles));
}

// What cannot be resized gives no image and one problem; a factor above 1
// is reported but applied.
TEST(ResizeImage, ReportsWhatItCannotResize) {
    using drovan::Problem;
    struct Case {
        const char* what;
        int H, W, channels;
        float factor;
        Problem problem;
        int outH;  // 0: no image
    };
    const Case cases[] = {
        {"one channel", 8, 8, 1, 0.5f, Problem::kImageNotColour, 0},
        {"four channels", 8, 8, 4, 0.5f, Problem::kImageNotColour, 0},
        {"side rounding to 0", 1, 5, 3, 0.4f, Problem::kScaledToNothing, 0},
        {"zero factor", 8, 8, 3, 0.0f, Problem::kScaledToNothing, 0},
        {"negative factor", 8, 8, 3, -0.5f, Problem::kScaledToNothing, 0},
        {"factor above 1", 2, 2, 3, 1.5f, Problem::kScaleFactorAboveOne, 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const TestImage image =
            makeImage(c.H, c.W, PixelDepth::U8, c.channels, [](int y, int x, int) { return y + x; });
        CapturedProblems problems;
        const FloatImage out = resizeImage(image.view(), c.factor, problems.report());
        EXPECT_EQ(problems.problems(), std::vector<Problem>{c.problem});
        if (c.outH == 0) {
            EXPECT_TRUE(out.empty());
        } else {
            ASSERT_FALSE(out.empty());
            EXPECT_EQ(out.rows, c.outH);
        }
    }
}

TEST(ImageToPlanar, StoresChannelPlanesColumnMajor) {
    // Rows of 15 bytes padded to 16: the row step matters.
    const TestImage image =
        makeImage(3, 5, PixelDepth::U8, 3, [](int y, int x, int c) { return 50 * c + 10 * y + x; }, 1);
    ASSERT_NE(image.step, 15u);
    const drovan::AlignedArray<float> planes = imageToPlanar(image.view());
    for (int c = 0; c < 3; ++c) {
        for (int x = 0; x < 5; ++x) {
            for (int y = 0; y < 3; ++y) {
                EXPECT_EQ(planes[c * 15 + x * 3 + y], 50 * c + 10 * y + x);
            }
        }
    }
    const TestImage grey = makeImage(3, 5, PixelDepth::U8, 1, [](int, int, int) { return 1; });
    EXPECT_TRUE(imageToPlanar(grey.view()).empty());
}

TEST(PlanarToImage, BandedStoresEqualPerPixelStores) {
    std::mt19937 generator(5);
    std::uniform_real_distribution<float> value(-300.0f, 300.0f);
    for (int channels : {3, 1}) {
        SCOPED_TRACE(std::to_string(channels) + " channels");
        // More rows than one band of the banded copy.
        const int H = 37, W = 5;
        std::vector<float> planes(channels * H * W);
        for (float& v : planes) {
            v = value(generator);
        }
        FloatImage banded(H, W, channels);
        FloatImage oracle(H, W, channels);
        planarToImage(planes.data(), banded);
        planarToImageByPixel(planes.data(), oracle);
        EXPECT_TRUE(sameFloatPixels(banded, oracle));
    }
}
