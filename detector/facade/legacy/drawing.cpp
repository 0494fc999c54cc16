#include "drovan.h"

#include <opencv2/imgproc/imgproc_c.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>

namespace {

const unsigned kColourSeed = 123456;

CvFont labelFont() {
    CvFont font;
    cvInitFont(&font, CV_FONT_HERSHEY_DUPLEX, 0.4, 0.6, 0, 1, CV_AA);
    return font;
}

}  // namespace

int Drovan::drawDetections(IplImage* image, CvMat* detections) {
    srand(kColourSeed);
    for (int i = 0; i < detections->rows; ++i) {
        const CvPoint p1 = cvPoint(static_cast<int>(cvGetReal2D(detections, i, 0)),
                                   static_cast<int>(cvGetReal2D(detections, i, 1)));
        const CvPoint p2 = cvPoint(static_cast<int>(cvGetReal2D(detections, i, 2)),
                                   static_cast<int>(cvGetReal2D(detections, i, 3)));
        const int b = rand() % 256;
        const int g = rand() % 256;
        const int r = rand() % 256;
        const int component = static_cast<int>(cvGetReal2D(detections, i, 5));
        const float score = static_cast<float>(cvGetReal2D(detections, i, 4));
        drawBB(image, p1, p2, cvScalar(b, g, r, 0), score, component);
    }
    return detections->rows;
}

bool Drovan::drawBB(IplImage* image, CvPoint p1, CvPoint p2, CvScalar colour, float score, int component) {
    cvRectangle(image, p1, p2, colour, 2, 8, 0);
    if (score == -INFINITY) {
        return true;
    }
    char label[64];
    if (component >= 1) {
        std::snprintf(label, sizeof(label), "%.3f [%d]", score, component);
    } else {
        std::snprintf(label, sizeof(label), "%.3f", score);
    }
    const CvFont font = labelFont();
    CvSize text;
    int baseline = 0;
    cvGetTextSize(label, &font, &text, &baseline);

    int left = std::min(p1.x, p2.x) - 1;
    int right = left + text.width + 2;
    int top = std::min(p1.y, p2.y);
    int bottom = top - text.height - 3;
    if (left < 0) {
        left = std::max(p1.x, p2.x) + 1;
        right = left - text.width - 2;
    }
    if (bottom < 0) {
        top = std::max(p1.y, p2.y);
        bottom = top + text.height + 3;
    }
    cvRectangle(image, cvPoint(left, top), cvPoint(right, bottom), colour, -1, 8, 0);
    cvPutText(image, label, cvPoint(std::min(left, right) + 1, std::max(top, bottom) - 2), &font,
              cvScalar(255, 255, 255, 255));
    return true;
}
