// Greedy non-maximum suppression of overlapping detections.
#ifndef DROVAN_POSTPROCESS_NMS_H
#define DROVAN_POSTPROCESS_NMS_H

#include "numeric/pixel_box.h"

#include <cstdint>
#include <vector>

namespace drovan {

// ensures: the kept indices of candidates by decreasing score. Only the
//          corners' differences and order matter, so the boxes may be in
//          any one pixel origin. A candidate
//          is dropped when a picked box covers strictly more than overlap of
//          its own area; boxes must share a pixel row and column to
//          interact. Equal scores are picked in reverse of the order
//          shellSort leaves them in. A box without extent (x2 - x1 + 1 <= 0
//          or y2 - y1 + 1 <= 0) shares no pixel with any box: it is kept and
//          suppresses nothing. Each round keeps the survivors in one pass, so
//          the work grows with the candidates times the picks.
std::vector<int32_t> nonMaxSuppression(const std::vector<ScoredBox>& candidates, double overlap);

// The same picks by the straightforward procedure: the positions a round
// suppresses are removed from the order one by one (removeIndices).
std::vector<int32_t> nonMaxSuppressionReference(const std::vector<ScoredBox>& candidates, double overlap);

}  // namespace drovan

#endif
