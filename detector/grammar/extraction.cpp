#include "drovan.h"
// Placeholder until extraction lands.
void getDetections(Model*, int, int, const float*, const int*, const int*, const int*, const double*, int, CvMat** d, CvMat** b, CvMatND** i) { *d = nullptr; *b = nullptr; *i = nullptr; }
