// Output routines shared by spotpic2 and spotclip: object names, report
// lines, detections-file blocks, the save menu and the version line.
#ifndef DROVAN_TOOLS_OUTPUT_H
#define DROVAN_TOOLS_OUTPUT_H

#include <opencv2/core/core_c.h>

#include <ostream>
#include <string>

std::string getObjectName(std::string modelPath);
void printDetections(const std::string& modelPath, const CvMat* detections, int count);
void writeDetections(std::ostream& out, const CvMat* detections, int count);
std::string saveImages(IplImage* image, std::string basePath, int mode, const CvMat* detections);
void saveMenu(IplImage* drawn, IplImage* clean, const std::string& basePath, const CvMat* detections);
void printVersion();

#endif
