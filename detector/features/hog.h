// 32-plane gradient-histogram features of an image.
#ifndef DROVAN_FEATURES_HOG_H
#define DROVAN_FEATURES_HOG_H

#include <opencv2/core/core_c.h>

// requires: image has three channels (the float output of resizeImage).
// ensures: a new CV_64FC1 map of (rows, columns, 32) cells of
//          cellSize-truncated pixels, or null when the map would have neither
//          rows nor columns (or the image is refused: see hog.cpp).
CvMatND* computeFeatures(const IplImage* image, float cellSize);

// ensures: a new column-major float copy of a three-dimensional matrix.
float* mapToFloats(const CvMatND* map);
// requires: values holds the map's element count in column-major order.
void floatsToMap(CvMatND* map, const float* values);

#endif
