/*
 * Draws the rows of a detection matrix onto an image as labelled boxes. drawDetections turns a row
 * into corners, colour, score and component, and drawBB passes them on to the drawing code with a
 * matrix header over the image's own pixels.
 */
#include "drovan.h"
#include "facade/drawing.h"

#include <cstdlib>

int Drovan::drawDetections(IplImage* image, CvMat* detections) {
    // Restarting rand from a fixed seed gives row i the same colour in every call, at the price of
    // resetting the sequence for other users of rand.
    srand(drovan::drawing::kColourSeed);
    for (int i = 0; i < detections->rows; ++i) {
        const CvPoint p1 = cvPoint(static_cast<int>(cvGetReal2D(detections, i, 0)),
                                   static_cast<int>(cvGetReal2D(detections, i, 1)));
        const CvPoint p2 = cvPoint(static_cast<int>(cvGetReal2D(detections, i, 2)),
                                   static_cast<int>(cvGetReal2D(detections, i, 3)));
        const CvScalar colour = cvScalar(drovan::drawing::nextBoxColour(rand));
        // Score in column 4 and component in column 5 is the order detectionMatrix writes; the
        // dets table of getDetections holds these two the other way round.
        const int component = static_cast<int>(cvGetReal2D(detections, i, 5));
        const float score = static_cast<float>(cvGetReal2D(detections, i, 4));
        drawBB(image, p1, p2, colour, score, component);
    }
    return detections->rows;
}

bool Drovan::drawBB(IplImage* image, CvPoint p1, CvPoint p2, CvScalar colour, float score, int component) {
    cv::Mat pixels = cv::cvarrToMat(image);
    drovan::drawing::drawLabelledBox(pixels, cv::Point(p1.x, p1.y), cv::Point(p2.x, p2.y), cv::Scalar(colour), score,
                                     component, image->origin != 0);
    return true;
}
