#include "grammar/convolution.h"
// Placeholder until convolution lands.
CvMat** convolveFilters(const CvMatND*, CvMatND* const*, int, int) { return nullptr; }
void* convolveJob(void*) { return nullptr; }
double* mapToDoubles(const CvMatND*) { return nullptr; }
