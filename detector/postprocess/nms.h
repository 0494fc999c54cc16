// Greedy non-maximum suppression of overlapping detections.
#ifndef DROVAN_POSTPROCESS_NMS_H
#define DROVAN_POSTPROCESS_NMS_H

#include <opencv2/core/core_c.h>

#include <cstdint>

// requires: dets is null or a CV_64FC1 table with columns x1 y1 x2 y2
//           component score (inclusive pixel corners).
// ensures: *picks = a new array of the kept row indices by decreasing score
//          (null when none) and *count their number. A candidate is dropped
//          when a picked box covers strictly more than overlap of its own
//          area; boxes must share a pixel row and column to interact. Equal
//          scores are picked in reverse of the order shellSort leaves them.
//          A box without extent (x2 - x1 + 1 <= 0 or y2 - y1 + 1 <= 0)
//          shares no pixel with any box: it is kept and suppresses nothing.
//          A null table, or one with fewer than six columns, gives no picks.
void nonMaxSuppression(int32_t** picks, int32_t* count, const CvMat* dets,
                       double overlap);

#endif
