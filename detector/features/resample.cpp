#include "features/resample.h"
// Placeholder until resampling lands.
IplImage* resizeImage(const IplImage*, float) { return nullptr; }
float* imageToPlanar(const IplImage*) { return nullptr; }
void planarToImage(IplImage*, const float*) {}
void resampleAxis(const float*, int, float*, int, int, int) {}
