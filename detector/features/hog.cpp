#include "features/hog.h"
// Placeholder until features land.
CvMatND* computeFeatures(const IplImage*, float) { return nullptr; }
float* mapToFloats(const CvMatND*) { return nullptr; }
void floatsToMap(CvMatND*, const float*) {}
