#include "reference/resize.h"

#include "features/geometry.h"

#include <algorithm>
#include <cstring>
#include <vector>

namespace drovan {

namespace {

// Columns resampled side by side, so that the transposed writes of one tap
// land next to each other.
const int kColumnBlock = 16;

}  // namespace

void resampleAxis(const float* src, int S, float* dst, int D, int W, int P) {
    const std::vector<ResampleTap> taps = resampleTaps(S, D, W);
    std::memset(dst, 0, sizeof(float) * static_cast<size_t>(P) * D * W);
    for (int c = 0; c < P; ++c) {
        const float* srcPlane = src + static_cast<size_t>(c) * W * S;
        float* dstPlane = dst + static_cast<size_t>(c) * W * D;
        for (int x0 = 0; x0 < W; x0 += kColumnBlock) {
            const int count = std::min(kColumnBlock, W - x0);
            const float* columns = srcPlane + static_cast<size_t>(x0) * S;
            float* out = dstPlane + x0;
            // Every output sample takes its taps in table order, with product
            // and sum each rounded to float: the reduced images, and every
            // feature computed from them, depend on it.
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

FloatImage resizeImage(const ImageView& image, float factor, const ProblemReport& problems) {
    if (image.channels != 3) {
        problems(Problem::kImageNotColour);
        return {};
    }
    if (factor > 1) {
        problems(Problem::kScaleFactorAboveOne);
    }
    const int H = image.rows;
    const int W = image.cols;
    const int outH = scaledLength(H, factor);
    const int outW = scaledLength(W, factor);
    if (outH < 1 || outW < 1) {
        problems(Problem::kScaledToNothing);
        return {};
    }
    AlignedArray<float> rowsDone(static_cast<size_t>(3) * W * outH);
    {
        const AlignedArray<float> planes = imageToPlanar(image);
        resampleAxis(planes.data(), H, rowsDone.data(), outH, W, 3);
    }
    AlignedArray<float> result(static_cast<size_t>(3) * outW * outH);
    resampleAxis(rowsDone.data(), W, result.data(), outW, outH, 3);
    rowsDone = AlignedArray<float>();
    FloatImage out(outH, outW, 3);
    planarToImage(result.data(), out);
    return out;
}

}  // namespace drovan
