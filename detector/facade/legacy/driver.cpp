#include "drovan.h"
#include "facade/legacy/pyramid_adapter.h"
#include "grammar/scoring.h"
#include "postprocess/nms.h"

#include <iostream>

namespace {

const float kDefaultThresholdMarker = 2147483648.0f;
const double kDefaultOverlap = 0.5;
const float kMissingModelResult = -999999.0f;
const float kUnreadableImageResult = 999999.0f;

// The detection matrix keeps dets' box columns and swaps the component and
// score columns: x1 y1 x2 y2 score component.
CvMat* keptDetections(const CvMat* dets, const int32_t* picks, int count) {
    static const int kSourceColumn[6] = {0, 1, 2, 3, 5, 4};
    CvMat* result = cvCreateMat(count, 6, CV_32FC1);
    for (int i = 0; i < count; ++i) {
        for (int c = 0; c < 6; ++c) {
            CV_MAT_ELEM(*result, float, i, c) =
                static_cast<float>(CV_MAT_ELEM(*dets, double, picks[i], kSourceColumn[c]));
        }
    }
    return result;
}

// The detector works on three-channel images of 8-bit, float or double depth.
bool isDetectableImage(const IplImage* image) {
    return image && image->nChannels == 3 &&
           (image->depth == IPL_DEPTH_8U || image->depth == IPL_DEPTH_32F || image->depth == IPL_DEPTH_64F);
}

}  // namespace

float makeDetection(CvMat** result, IplImage* image, Model* model, float thresh, double overlap) {
    if (thresh == kDefaultThresholdMarker) {
        thresh = model->thresh;
    }
    if (!isDetectableImage(image)) {
        std::cerr << "ERROR: the image must have three channels of 8-bit, float or double depth." << std::endl;
        *result = nullptr;
        return thresh;
    }
    CvMat* dets = nullptr;
    CvMat* boxes = nullptr;
    CvMatND* info = nullptr;
    {
        FeaturePyramid pyramid(image, model, -1, -1);
        detectInPyramid(model, &pyramid, thresh, &dets, &boxes, &info);
    }
    *result = nullptr;
    if (dets || boxes || info) {
        int32_t* picks = nullptr;
        int32_t count = 0;
        nonMaxSuppression(&picks, &count, dets, overlap);
        if (count > 0) {
            *result = keptDetections(dets, picks, count);
        }
        delete[] picks;
    }
    cvReleaseMat(&dets);
    cvReleaseMat(&boxes);
    if (info) {
        cvReleaseMatND(&info);
    }
    return thresh;
}

float makeDetection(CvMat** result, IplImage* image, std::string modelPath, float thresh) {
    Model* model = new Model(modelPath);
    const float used = makeDetection(result, image, model, thresh, kDefaultOverlap);
    delete model;
    return used;
}

float Drovan::detect(IplImage* image, float thresh, CvMat** result) {
    return detect(image, thresh, kDefaultOverlap, result);
}

float Drovan::detect(IplImage* image, float thresh, double overlap, CvMat** result) {
    if (!model) {
        std::cerr << "ERROR: model must be set before calling this method." << std::endl;
        return kMissingModelResult;
    }
    return makeDetection(result, image, model, thresh, overlap);
}

float Drovan::detect(const char* imagePath, float thresh, CvMat** result) {
    IplImage* image = dvLoadImage(imagePath, 1);
    if (!image) {
        std::cerr << "Cannot load image [Drovan::detect]" << std::endl;
        return kUnreadableImageResult;
    }
    const float used = detect(image, thresh, result);
    cvReleaseImage(&image);
    return used;
}
