#include "postprocess/nms.h"
// Placeholder until suppression lands.
void nonMaxSuppression(int32_t** p, int32_t* c, const CvMat*, double) { *p = nullptr; *c = 0; }
