// The working memory the library estimates for one detection, found through
// the public memory check alone.
#ifndef DROVAN_TESTS_SUPPORT_MEMORY_NEED_H
#define DROVAN_TESTS_SUPPORT_MEMORY_NEED_H

#include <drovan/memory_check.hpp>

#include <opencv2/core.hpp>

#include <cstddef>

namespace testdata {

// ensures: the smallest memory limit that lets detector detect in an image
//          of size.
inline std::size_t smallestLimitFor(const drovan::Detector& detector, cv::Size size) {
    std::size_t low = 0;
    std::size_t high = std::size_t{1} << 40;
    drovan::Options options;
    while (high - low > 1) {
        options.memoryLimit = low + (high - low) / 2;
        try {
            drovan::requireMemoryFor({&detector}, size.height, size.width, 0, options);
            high = options.memoryLimit;
        } catch (const drovan::Error&) {
            low = options.memoryLimit;
        }
    }
    return high;
}

}  // namespace testdata

#endif
