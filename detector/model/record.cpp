/*
 * Gives Rule and Model empty member bodies, so load opens no file and the setters leave their
 * arguments untouched.
 */
#include "drovan.h"
// Placeholder until the model record lands.
Rule::Rule() {}
Rule::~Rule() {}
void Rule::release() {}
void Rule::setScore(CvMat**) {}
void Rule::setBestX(CvMat**) {}
void Rule::setBestY(CvMat**) {}
Model::Model() {}
Model::Model(const std::string&) {}
Model::~Model() {}
void Model::release() {}
void Model::releaseScores() {}
void Model::setScoreTemplates(CvMat**) {}
void Model::load(const std::string&) {}
