// Boxes as the evaluation holds them, and the one place where they are
// converted to and from other conventions.
#ifndef DROVAN_SPOTEVAL_BOXES_H
#define DROVAN_SPOTEVAL_BOXES_H

namespace spoteval {

// A box in the detector's convention: 1-based pixel corners, both inside the
// box, so that a box from x1 to x2 is x2 - x1 + 1 pixels wide.
struct Box {
    double x1 = 0, y1 = 0, x2 = 0, y2 = 0;
};

// A box on the continuous plane, pixel p of the image covering [p - 1, p].
struct ContinuousBox {
    double left = 0, top = 0, right = 0, bottom = 0;
};

// requires: width >= 0 and height >= 0 (COCO's 0-based [x, y, width, height]).
// ensures: the box covering the same pixels in the detector's convention:
//   pixel columns x + 1 to x + width.
Box boxFromCoco(double x, double y, double width, double height);

// ensures: the part of the continuous plane that box covers.
ContinuousBox continuousOf(const Box& box);

// Intersection over union with inclusive pixels, widths and heights counting
// both corners (x2 - x1 + 1); 0 when the boxes do not meet. For a crowd
// region, the intersection over the detection's own area.
double pixelIou(const Box& detection, const Box& truth, bool truthIsCrowd);

// Intersection over union of the continuous boxes; for a crowd region, the
// intersection over the detection's own area instead, so that a detection
// inside a crowd matches it whatever the crowd's size.
double continuousIou(const Box& detection, const Box& truth, bool truthIsCrowd);

}  // namespace spoteval

#endif
