// How the video tool names its frames and draws their detections: boxes
// coloured by score, the best detection of a frame red and the weakest
// magenta, the others in between on the hue circle.
#ifndef DROVAN_TOOLS_FRAME_OUTPUT_H
#define DROVAN_TOOLS_FRAME_OUTPUT_H

#include <opencv2/core/core_c.h>

#include <string>

// The name under which frame k (0 for the first) is reported and from which
// its tagged and cut images are named.
// ensures: videoPath + "_frix" + k in at least three digits + ".png", e.g.
//          clip.avi_frix007.png, clip.avi_frix1000.png.
std::string frameName(const std::string& videoPath, int k);

// The 8-bit HSV hue (0 to 180 scale) of a box with the given score on the
// frame's scale from minScore (magenta, 150) to maxScore (red, 0): the hue in
// degrees 300 (maxScore - score) / (maxScore - minScore) through single
// precision slope and offset, rounded half to even, then halved toward zero.
// requires: maxScore != minScore.
int boxHue(float maxScore, float minScore, float score);

// The low and high ends of a frame's colour scale: the lowest score starts at
// 50 and the highest at -50, each taking the scores beyond it; when they
// meet, the low end becomes the threshold used.
// requires: detections has at least one row; column 4 holds the score.
void scoreScale(const CvMat* detections, float thresholdUsed, float* minScore, float* maxScore);

// Draws one box from (x1, y1) to (x2, y2) with the label "<label> <number>"
// on a filled background, both in the HSV colour (boxHue, 255, 255), and the
// label text in white. The image passes through BGR to HSV and back once,
// which changes every pixel slightly.
// requires: image is a three-channel 8-bit BGR image; maxScore != minScore.
void drawDetectionBox(IplImage* image, int x1, int y1, int x2, int y2, std::string label, int number,
                      float maxScore, float minScore, float score);

#endif
