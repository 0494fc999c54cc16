#include "drovan.h"
// Placeholder until the image and video layer lands.
IplImage* dvLoadImage(const char*, int) { return nullptr; }
bool dvSaveImage(const char*, const IplImage*) { return false; }
DvCapture* dvCreateFileCapture(const char*) { return nullptr; }
IplImage* dvQueryFrame(DvCapture*) { return nullptr; }
void dvReleaseCapture(DvCapture**) {}
