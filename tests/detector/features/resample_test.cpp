#include "features/resample.h"

#include "feature_fixtures.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

using namespace features_test;

namespace {

// The straightforward way of writing planes back: one cvSet2D per pixel,
// plane k into channel n-1-k.
void planarToImageByPixel(IplImage* target, const float* planes) {
    const int H = target->height;
    const int W = target->width;
    const int n = target->nChannels;
    for (int y = 0; y < H; ++y) {
        for (int x = 0; x < W; ++x) {
            CvScalar value = cvScalarAll(0);
            for (int k = 0; k < n; ++k) {
                value.val[n - 1 - k] = planes[k * H * W + x * H + y];
            }
            cvSet2D(target, y, x, value);
        }
    }
}

bool sameFloatPixels(const IplImage* a, const IplImage* b) {
    if (a->width != b->width || a->height != b->height || a->nChannels != b->nChannels) {
        return false;
    }
    const size_t rowBytes = sizeof(float) * a->width * a->nChannels;
    for (int y = 0; y < a->height; ++y) {
        if (std::memcmp(a->imageData + y * a->widthStep, b->imageData + y * b->widthStep, rowBytes) != 0) {
            return false;
        }
    }
    return true;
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
        ImagePtr image = randomImage(c.H, c.W, 7);
        ImagePtr out(resizeImage(image.get(), c.factor));
        ASSERT_NE(out, nullptr);
        EXPECT_EQ(out->height, c.outH);
        EXPECT_EQ(out->width, c.outW);
        EXPECT_EQ(out->depth, IPL_DEPTH_32F);
        EXPECT_EQ(out->nChannels, 3);
    }
}

TEST(ResizeImage, HalvingEvenSidesAveragesPairs) {
    // Channel c of (y, x) = 10*y + 2*x + 100*c: every 2 x 2 block averages to
    // the value at its centre.
    ImagePtr image = makeImage(4, 6, IPL_DEPTH_8U, 3, [](int y, int x, int c) { return 10 * y + 2 * x + 100 * c; });
    ImagePtr out(resizeImage(image.get(), 0.5f));
    ASSERT_EQ(out->height, 2);
    ASSERT_EQ(out->width, 3);
    for (int y = 0; y < 2; ++y) {
        for (int x = 0; x < 3; ++x) {
            for (int c = 0; c < 3; ++c) {
                // Channels come back reversed.
                const double mean = 10 * (2 * y + 0.5) + 2 * (2 * x + 0.5) + 100 * (2 - c);
                EXPECT_DOUBLE_EQ(pixel(out.get(), y, x, c), mean) << y << "," << x << "," << c;
            }
        }
    }
}

TEST(ResizeImage, FactorOneExchangesChannelsZeroAndTwoAndTwiceRestoresThem) {
    ImagePtr image = randomImage(6, 7, 11);
    ImagePtr once(resizeImage(image.get(), 1.0f));
    ImagePtr twice(resizeImage(once.get(), 1.0f));
    ASSERT_EQ(once->height, 6);
    ASSERT_EQ(once->width, 7);
    for (int y = 0; y < 6; ++y) {
        for (int x = 0; x < 7; ++x) {
            for (int c = 0; c < 3; ++c) {
                EXPECT_EQ(pixel(once.get(), y, x, c), pixel(image.get(), y, x, 2 - c));
                EXPECT_EQ(pixel(twice.get(), y, x, c), pixel(image.get(), y, x, c));
            }
        }
    }
}

TEST(ResizeImage, PixelDepthDoesNotChangeTheResult) {
    auto value = [](int y, int x, int c) { return (37 * y + 11 * x + 53 * c) % 256; };
    ImagePtr bytes = makeImage(9, 13, IPL_DEPTH_8U, 3, value);
    ImagePtr floats = makeImage(9, 13, IPL_DEPTH_32F, 3, value);
    ImagePtr doubles = makeImage(9, 13, IPL_DEPTH_64F, 3, value);
    ImagePtr fromBytes(resizeImage(bytes.get(), 0.7f));
    ImagePtr fromFloats(resizeImage(floats.get(), 0.7f));
    ImagePtr fromDoubles(resizeImage(doubles.get(), 0.7f));
    EXPECT_TRUE(sameFloatPixels(fromBytes.get(), fromFloats.get()));
    EXPECT_TRUE(sameFloatPixels(fromBytes.get(), fromDoubles.get()));
}

// What cannot be resized gives no image and one line on standard output; a
// factor above 1 is reported but applied.
TEST(ResizeImage, ReportsWhatItCannotResize) {
    struct Case {
        const char* what;
        int H, W, channels;
        float factor;
        const char* message;
        int outH;  // 0: no image
    };
    const Case cases[] = {
        {"one channel", 8, 8, 1, 0.5f, "Invalid input\n", 0},
        {"four channels", 8, 8, 4, 0.5f, "Invalid input\n", 0},
        {"side rounding to 0", 1, 5, 3, 0.4f, "Invalid scaling factor\n", 0},
        {"zero factor", 8, 8, 3, 0.0f, "Invalid scaling factor\n", 0},
        {"negative factor", 8, 8, 3, -0.5f, "Invalid scaling factor\n", 0},
        {"factor above 1", 2, 2, 3, 1.5f, "Invalid scaling factor\n", 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ImagePtr image = makeImage(c.H, c.W, IPL_DEPTH_8U, c.channels, [](int y, int x, int) { return y + x; });
        testing::internal::CaptureStdout();
        ImagePtr out(resizeImage(image.get(), c.factor));
        EXPECT_EQ(testing::internal::GetCapturedStdout(), c.message);
        if (c.outH == 0) {
            EXPECT_EQ(out, nullptr);
        } else {
            ASSERT_NE(out, nullptr);
            EXPECT_EQ(out->height, c.outH);
        }
    }
}

TEST(ImageToPlanar, StoresChannelPlanesColumnMajor) {
    // Width 5 makes rows of 15 bytes padded to 16: the row step matters.
    ImagePtr image = makeImage(3, 5, IPL_DEPTH_8U, 3, [](int y, int x, int c) { return 50 * c + 10 * y + x; });
    ASSERT_NE(image->widthStep, 15);
    std::unique_ptr<float[]> planes(imageToPlanar(image.get()));
    for (int c = 0; c < 3; ++c) {
        for (int x = 0; x < 5; ++x) {
            for (int y = 0; y < 3; ++y) {
                EXPECT_EQ(planes[c * 15 + x * 3 + y], 50 * c + 10 * y + x);
            }
        }
    }
    ImagePtr grey = makeImage(3, 5, IPL_DEPTH_8U, 1, [](int, int, int) { return 1; });
    EXPECT_EQ(imageToPlanar(grey.get()), nullptr);
}

TEST(PlanarToImage, DirectStoresEqualPerPixelCvSet2D) {
    std::mt19937 generator(5);
    std::uniform_real_distribution<float> value(-300.0f, 300.0f);
    for (int channels : {3, 1}) {
        SCOPED_TRACE(std::to_string(channels) + " channels");
        const int H = 7, W = 5;
        std::vector<float> planes(channels * H * W);
        for (float& v : planes) {
            v = value(generator);
        }
        ImagePtr fast(cvCreateImage(cvSize(W, H), IPL_DEPTH_32F, channels));
        ImagePtr oracle(cvCreateImage(cvSize(W, H), IPL_DEPTH_32F, channels));
        planarToImage(fast.get(), planes.data());
        planarToImageByPixel(oracle.get(), planes.data());
        EXPECT_TRUE(sameFloatPixels(fast.get(), oracle.get()));
    }
    // Other depths take cvSet2D's conversion: 8-bit saturates and rounds.
    const float planes[3] = {300.0f, 12.6f, -4.0f};
    ImagePtr bytes(cvCreateImage(cvSize(1, 1), IPL_DEPTH_8U, 3));
    planarToImage(bytes.get(), planes);
    EXPECT_EQ(pixel(bytes.get(), 0, 0, 0), 0);
    EXPECT_EQ(pixel(bytes.get(), 0, 0, 1), 13);
    EXPECT_EQ(pixel(bytes.get(), 0, 0, 2), 255);
}
