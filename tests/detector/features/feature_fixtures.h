// Small images, owning handles and element access shared by the feature
// tests.
#ifndef DROVAN_TESTS_FEATURE_FIXTURES_H
#define DROVAN_TESTS_FEATURE_FIXTURES_H

#include <opencv2/core/core_c.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <random>

namespace features_test {

struct ImageRelease {
    void operator()(IplImage* image) const { cvReleaseImage(&image); }
};
struct MapRelease {
    void operator()(CvMatND* map) const { cvReleaseMatND(&map); }
};
using ImagePtr = std::unique_ptr<IplImage, ImageRelease>;
using MapPtr = std::unique_ptr<CvMatND, MapRelease>;

// An H x W image of the given depth and channel count whose channel c at
// (y, x) holds value(y, x, c).
inline ImagePtr makeImage(int H, int W, int depth, int channels,
                          const std::function<double(int, int, int)>& value) {
    IplImage* image = cvCreateImage(cvSize(W, H), depth, channels);
    for (int y = 0; y < H; ++y) {
        for (int x = 0; x < W; ++x) {
            CvScalar pixel = cvScalarAll(0);
            for (int c = 0; c < channels; ++c) {
                pixel.val[c] = value(y, x, c);
            }
            cvSet2D(image, y, x, pixel);
        }
    }
    return ImagePtr(image);
}

// A three-channel 8-bit image of reproducible random pixels.
inline ImagePtr randomImage(int H, int W, unsigned seed) {
    std::mt19937 generator(seed);
    std::uniform_int_distribution<int> level(0, 255);
    return makeImage(H, W, IPL_DEPTH_8U, 3, [&](int, int, int) { return level(generator); });
}

inline double pixel(const IplImage* image, int y, int x, int c) {
    return cvGet2D(image, y, x).val[c];
}

inline int mapSize(const CvMatND* map, int d) { return map->dim[d].size; }

inline double at(const CvMatND* map, int y, int x, int p) { return cvGetReal3D(map, y, x, p); }

}  // namespace features_test

#endif
