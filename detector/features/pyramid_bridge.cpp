/*
 * Builds the pyramid through the OpenCV structures and copies each level, with the scales and
 * padding, into the workspace, whose earlier levels are dropped first so that features and scales
 * share their indices.
 */
#include "features/pyramid_bridge.h"
#include "drovan.h"
#include "features/pyramid.h"
namespace drovan {
void buildPaddedPyramid(const ImageView& image, int sbin, int levelsPerOctave, int padx, int pady, Workspace& workspace) {
    IplImage header;
    const int depth = image.depth == PixelDepth::U8 ? IPL_DEPTH_8U : image.depth == PixelDepth::F32 ? IPL_DEPTH_32F : IPL_DEPTH_64F;
    cvInitImageHeader(&header, cvSize(image.cols, image.rows), depth, image.channels);
    // The header borrows the caller's pixels without a copy, so they must stay alive until the
    // pyramid is built.
    header.imageData = reinterpret_cast<char*>(const_cast<unsigned char*>(image.data));
    header.widthStep = static_cast<int>(image.step);
    Model model;
    model.interval = levelsPerOctave - 1;
    model.sbin = sbin;
    model.maxsize = new int32_t[2]{pady, padx};
    ::FeaturePyramid pyramid(&header, &model, -1, -1);
    workspace.features.clear();
    workspace.scales.assign(pyramid.scales, pyramid.scales + pyramid.numlevels);
    workspace.padx = pyramid.padx;
    workspace.pady = pyramid.pady;
    for (int l = 0; l < pyramid.numlevels; ++l) {
        const CvMatND* m = pyramid.maps[l];
        FeatureMap map(m->dim[0].size, m->dim[1].size, m->dim[2].size);
        for (int y = 0; y < map.rows; ++y)
            for (int x = 0; x < map.cols; ++x) {
                // The steps count bytes, so the offset is added before the cast; the planes of one
                // cell are read as adjacent doubles.
                const double* cell = reinterpret_cast<const double*>(m->data.ptr + y * m->dim[0].step + x * m->dim[1].step);
                for (int p = 0; p < map.planes; ++p) map.at(y, x, p) = cell[p];
            }
        workspace.features.push_back(std::move(map));
    }
}
}
