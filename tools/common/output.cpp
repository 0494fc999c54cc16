#include "output.h"
// Placeholder until the output routines land.
std::string getObjectName(std::string modelPath) { return modelPath; }
void printDetections(const std::string&, const CvMat*, int) {}
void writeDetections(std::ostream&, const CvMat*, int) {}
std::string saveImages(IplImage*, std::string basePath, int, const CvMat*) { return basePath; }
void saveMenu(IplImage*, IplImage*, const std::string&, const CvMat*) {}
void printVersion() {}
