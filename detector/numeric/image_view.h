// A caller's image as the detector reads it, whatever holds its pixels.
#ifndef DROVAN_NUMERIC_IMAGE_VIEW_H
#define DROVAN_NUMERIC_IMAGE_VIEW_H

#include <cstddef>

namespace drovan {

enum class PixelDepth { U8, F32, F64 };

// Interleaved pixels: channel k of pixel (y, x) is element channels*x + k of
// row y, which starts at data + y*step bytes.
struct ImageView {
    const unsigned char* data = nullptr;
    int rows = 0;
    int cols = 0;
    int channels = 0;
    PixelDepth depth = PixelDepth::U8;
    std::size_t step = 0;
};

}  // namespace drovan

#endif
