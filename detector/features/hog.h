// 32-plane gradient-histogram features of an image.
#ifndef DROVAN_FEATURES_HOG_H
#define DROVAN_FEATURES_HOG_H

#include <opencv2/core/core_c.h>

// requires: image has three channels (the float output of resizeImage).
// ensures: a new CV_64FC1 map of (rows, columns, 32) cells of
//          cellSize-truncated pixels; when only rows or only columns are
//          missing, a map with that dimension 0. Null when the map would have
//          neither rows nor columns, when cellSize is below 1, and, after
//          "Invalid input" on standard output, when the image has not three
//          channels.
CvMatND* computeFeatures(const IplImage* image, float cellSize);

// requires: map is a dense CV_64FC1 matrix of three dimensions (as
//           cvCreateMatND makes them).
// ensures: a new column-major float copy: (i, j, k) at k*d0*d1 + j*d0 + i.
float* mapToFloats(const CvMatND* map);
// requires: map as for mapToFloats; values holds its element count in
//           column-major order.
void floatsToMap(CvMatND* map, const float* values);

#endif
