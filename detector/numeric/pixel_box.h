// A box in image pixels as detection computes it.
#ifndef DROVAN_NUMERIC_PIXEL_BOX_H
#define DROVAN_NUMERIC_PIXEL_BOX_H

namespace drovan {

// Zero-based pixel corners, both inclusive: the box covers the pixels x1 to
// x2 and y1 to y2, so its width is x2 - x1 + 1. Corners are whole numbers
// of pixels and may lie outside the image.
struct PixelBox {
    double x1 = 0;
    double y1 = 0;
    double x2 = 0;
    double y2 = 0;
};

inline bool operator==(const PixelBox& a, const PixelBox& b) {
    return a.x1 == b.x1 && a.y1 == b.y1 && a.x2 == b.x2 && a.y2 == b.y2;
}
inline bool operator!=(const PixelBox& a, const PixelBox& b) { return !(a == b); }

// A detection window and its score, as non-maximum suppression reads them.
struct ScoredBox {
    PixelBox box;
    double score = 0;
};

}  // namespace drovan

#endif
