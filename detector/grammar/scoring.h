// The scoring pass: filter responses, structural and deformation rules,
// symbol maxima, and the candidates handed to extraction.
#ifndef DROVAN_GRAMMAR_SCORING_H
#define DROVAN_GRAMMAR_SCORING_H

#include "drovan.h"
#include "features/pyramid.h"

// Value of score-map positions without meaning.
constexpr double kFloorScore = -2147483648.0;

// ensures: the model's run-time maps describe this pyramid (those of an
//          earlier detection are released); *dets, *boxes, *info are those of
//          getDetections, all null when no start position scores above thresh.
void detectInPyramid(Model* model, const FeaturePyramid* pyramid,
                     double thresh, CvMat** dets, CvMat** boxes,
                     CvMatND** info);

void computeFilterResponses(Model* model, const FeaturePyramid* pyramid);
void applyStructuralRule(Model* model, Rule* rule, int pady, int padx);
void applyDeformationRule(Model* model, Rule* rule);
void computeSymbolScore(Model* model, int symbol);

// ensures: a new CV_64FC1 matrix grown by rows at the bottom and cols on the
//          right, new cells set to value, src copied to the top-left.
CvMat* padScoreMap(const CvMat* src, int rows, int cols, double value);

#endif
