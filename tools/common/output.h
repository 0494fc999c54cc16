// Output routines shared by spotpic2 and spotclip: object names, report
// lines, detections-file blocks, the input window, the save menu and the
// version line.
//
// Detection matrices are those of Drovan::detect: one row per object, the
// columns x1 y1 x2 y2 score component. The routines read columns 0 to 4 only,
// never take ownership of what they are given, and release every image they
// create before they return. Report text goes to standard output, one flushed
// line at a time; numbers are written as a default-configured stream writes
// them (general notation, six significant digits).
#ifndef DROVAN_TOOLS_OUTPUT_H
#define DROVAN_TOOLS_OUTPUT_H

#include <opencv2/core/core_c.h>

#include <ostream>
#include <string>

// The object name for reports and labels: the model path up to its last "_",
// without its folders ("/" only); "ubf" becomes "upper body".
// ensures: models/person_final.mat gives "person", car.mat gives "car.mat".
std::string getObjectName(std::string modelPath);

// requires: detections has at least count rows.
// ensures: one line "  - <object> <i+1>, score = <column 4>" per row, in
//          matrix order.
void printDetections(const std::string& modelPath, const CvMat* detections, int count);

// One block of the detections file.
// requires: detections has at least count rows; out is open.
// ensures: a line with count, then one line "x1 y1 x2 y2 score" per row from
//          the last row to the first.
void writeDetections(std::ostream& out, const CvMat* detections, int count);

// Names of the files saved from basePath: the stem is basePath up to the last
// "." of its file name, the extension the rest ("." included). A file name
// without "." keeps the whole path as stem and gets the extension ".png".
struct SaveNames {
    std::string folder;     // basePath before its last "/", or all of it
    std::string stem;
    std::string extension;
};

// ensures: the names as described above; a "." inside a folder name never
//          counts as the start of an extension.
SaveNames saveNamesFor(const std::string& basePath);

// The part of the image that the cut image of one box holds: the box
// left = min(x1, x2), top = min(y1, y2), width = |x1 - x2|,
// height = |y1 - y2| (each truncated toward zero), clipped to the image.
// ensures: empty (width or height 0) when the box has no pixel inside the
//          image.
CvRect cutRegion(double x1, double y1, double x2, double y2, int imageWidth, int imageHeight);

// Mode 0 saves image as the tagged image stem + "_tagged" + extension; mode 1
// saves one cut image stem + "_cut<i+1>" + extension of image for each row i
// of detections (rows whose box lies wholly outside the image give none);
// other modes, and mode 1 without detections, save nothing. Each file that
// cannot be written is reported on standard error as
// "WARNING: cannot save image <name>".
// ensures: returns the folder of basePath; when failures is not null, it
//          receives the number of files that could not be written.
std::string saveImages(IplImage* image, std::string basePath, int mode, const CvMat* detections,
                       int* failures = nullptr);

// Shows image in the window "Input image" for a quarter of a second.
// requires: a window system.
void showInput(const IplImage* image);

// Shows drawn in the window "Detected image" and serves the keys until q or Q,
// or until the user closes the window, which counts as q: t/T saves drawn as
// the tagged image, c/C saves the cut images of clean. The window stays open
// afterwards unless it was closed; the next call shows it again.
// requires: a window system; drawn and clean of one size; detections not null.
void saveMenu(IplImage* drawn, IplImage* clean, const std::string& basePath, const CvMat* detections);

// ensures: the line "Running libDrovan version 0.2.7".
void printVersion();

#endif
