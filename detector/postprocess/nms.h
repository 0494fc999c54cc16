// Greedy non-maximum suppression of overlapping detections.
#ifndef DROVAN_POSTPROCESS_NMS_H
#define DROVAN_POSTPROCESS_NMS_H

#include <opencv2/core/core_c.h>

#include <cstdint>

// requires: dets is null or a CV_64FC1 table with columns x1 y1 x2 y2
//           component score.
// ensures: *picks = a new array of the kept row indices by decreasing score
//          (null when none) and *count their number. A candidate is dropped
//          when a picked box covers more than overlap of its own area.
void nonMaxSuppression(int32_t** picks, int32_t* count, const CvMat* dets,
                       double overlap);

#endif
