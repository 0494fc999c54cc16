/*
 * Builds the feature pyramid of an image for a model and holds it as OpenCV arrays. The
 * constructor settles the padding, has the pyramid built and copies its levels into matrices that
 * the destructor releases.
 */
#include "facade/legacy/pyramid_adapter.h"

#include "features/pyramid.h"
#include "numeric/image_view.h"
#include "numeric/parallel.h"

#include <algorithm>
#include <climits>
#include <cstdint>

namespace {

// Depths other than float and double are read as 8-bit, as the detector
// always has.
drovan::ImageView viewOf(const IplImage* image) {
    drovan::ImageView view;
    view.data = reinterpret_cast<const unsigned char*>(image->imageData);
    view.rows = image->height;
    view.cols = image->width;
    view.channels = image->nChannels;
    view.depth = image->depth == IPL_DEPTH_64F   ? drovan::PixelDepth::F64
                 : image->depth == IPL_DEPTH_32F ? drovan::PixelDepth::F32
                                                 : drovan::PixelDepth::U8;
    view.step = static_cast<size_t>(image->widthStep);
    return view;
}

}  // namespace

CvMatND* featureMapToMatND(const drovan::FeatureMap& map) {
    const int sizes[3] = {map.rows, map.cols, map.planes};
    CvMatND* out = cvCreateMatND(3, sizes, CV_64FC1);
    for (int y = 0; y < map.rows; ++y) {
        for (int x = 0; x < map.cols; ++x) {
            // The steps of the first two dimensions are in bytes; the planes of a cell lie next to
            // each other, so they are indexed as doubles.
            double* cell = reinterpret_cast<double*>(out->data.ptr + static_cast<size_t>(y) * out->dim[0].step +
                                                     static_cast<size_t>(x) * out->dim[1].step);
            for (int p = 0; p < map.planes; ++p) {
                cell[p] = map.at(y, x, p);
            }
        }
    }
    return out;
}

FeaturePyramid::FeaturePyramid(const IplImage* image, const Model* model, int32_t padx_, int32_t pady_)
    : maps(nullptr), scales(nullptr), numlevels(0), padx(padx_), pady(pady_) {
    // Both paddings must be -1 to be taken from the model; a single -1 is passed on as given.
    const bool padFromModel = padx == -1 && pady == -1;
    // Adding one in 64 bits keeps the largest 32-bit interval from overflowing; the value is
    // capped at INT_MAX when it is passed on.
    const int64_t I = static_cast<int64_t>(model->interval) + 1;
    if (I < 1 || model->sbin < 1 || (padFromModel && !model->maxsize)) {
        // A model without levels per octave, cell size or padding cannot be
        // evaluated: the pyramid stays empty.
        maps = new CvMatND*[0];
        scales = new float[0];
        if (padFromModel) {
            padx = 0;
            pady = 0;
        }
        // numlevels is still 0 here, so the destructor releases no matrices and frees just the two
        // zero-length arrays.
        return;
    }
    if (padFromModel) {
        // maxsize holds rows before columns, hence index 1 for the horizontal padding and index 0
        // for the vertical one.
        padx = model->maxsize[1];
        pady = model->maxsize[0];
    }
    drovan::PyramidOptions options;
    options.messages = drovan::MessageSink::standardOutput();
    const drovan::FeaturePyramid pyramid =
        drovan::buildFeaturePyramid(viewOf(image), model->sbin, static_cast<int>(std::min<int64_t>(I, INT_MAX)), padx,
                                     pady, options);
    numlevels = pyramid.numlevels;
    maps = new CvMatND*[numlevels]();
    scales = new float[numlevels];
    std::copy(pyramid.scales.begin(), pyramid.scales.end(), scales);
    // Levels are converted in parallel without a lock because each call writes its own slot of
    // maps.
    options.parallelism.forEach(numlevels, [&](int l) { maps[l] = featureMapToMatND(pyramid.maps[l]); });
}

FeaturePyramid::~FeaturePyramid() {
    for (int l = 0; l < numlevels; ++l) {
        if (maps[l]) {
            cvReleaseMatND(&maps[l]);
        }
    }
    delete[] maps;
    delete[] scales;
}
