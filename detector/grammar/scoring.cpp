#include "grammar/scoring.h"
// Placeholder until scoring lands.
void detectInPyramid(Model*, const FeaturePyramid*, double, CvMat** d, CvMat** b, CvMatND** i) { *d = nullptr; *b = nullptr; *i = nullptr; }
void computeFilterResponses(Model*, const FeaturePyramid*) {}
void applyStructuralRule(Model*, Rule*, int, int) {}
void applyDeformationRule(Model*, Rule*) {}
void computeSymbolScore(Model*, int) {}
CvMat* padScoreMap(const CvMat*, int, int, double) { return nullptr; }
