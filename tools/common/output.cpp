/*
 * Prints and writes detections, saves pictures of them and runs the window menu in which the user
 * chooses what to save. A key press in saveMenu goes to saveImages, which splits the base path
 * into stem and extension and has each file written by saveCounted. The number of failed files
 * comes back the same way and decides whether reportSaved announces success. In a detections
 * matrix each row is one box: columns 0 to 3 hold two opposite corners and column 4 the score.
 */
#include "output.h"

#include "drovan.h"
#include "drovan/version.h"

#include <opencv2/highgui/highgui_c.h>

#include <algorithm>
#include <cmath>
#include <iostream>

namespace {

const char* const kInputWindow = "Input image";
const int kInputPauseMs = 250;
const char* const kDetectedWindow = "Detected image";
// The menu waits for a key in slices of this length, so that between them it can notice a closed
// window.
const int kKeyPollMs = 100;
// saveImages writes nothing and counts no failure for a mode other than these two.
const int kModeTagged = 0;
const int kModeCut = 1;

// Images whose name carries no extension are saved in a lossless format.
const char* const kDefaultExtension = ".png";

// Text without the separator comes back whole, here and in afterLast, so a bare file name needs no
// special case in getObjectName.
std::string beforeLast(const std::string& text, char separator) {
    const std::string::size_type at = text.rfind(separator);
    return at == std::string::npos ? text : text.substr(0, at);
}

std::string afterLast(const std::string& text, char separator) {
    const std::string::size_type at = text.rfind(separator);
    return at == std::string::npos ? text : text.substr(at + 1);
}

// A failed save adds to failures and returns normally, so one bad file does not keep the remaining
// cuts from being written.
void saveCounted(const std::string& path, const IplImage* image, int& failures) {
    if (!dvSaveImage(path.c_str(), image)) {
        std::cerr << "WARNING: cannot save image " << path << std::endl;
        ++failures;
    }
}

// A new image holding the pixels of region, with image's depth and channels.
IplImage* copyRegion(const IplImage* image, CvRect region) {
    IplImage* cut = cvCreateImage(cvSize(region.width, region.height), image->depth, image->nChannels);
    CvMat source;
    // This only makes a header over image's own pixels; the copy below gives the cut its own
    // memory, which the caller must release.
    cvGetSubRect(image, &source, region);
    cvCopy(&source, cut);
    return cut;
}

void saveCutImages(const IplImage* image, const SaveNames& names, const CvMat* detections,
                   int& failures) {
    for (int i = 0; i < detections->rows; ++i) {
        const CvRect region =
            cutRegion(cvGetReal2D(detections, i, 0), cvGetReal2D(detections, i, 1),
                      cvGetReal2D(detections, i, 2), cvGetReal2D(detections, i, 3),
                      image->width, image->height);
        // A box with nothing inside the image is skipped but keeps its number: if the second of
        // three is empty, the files are _cut1 and _cut3.
        if (region.width == 0 || region.height == 0) {
            continue;
        }
        IplImage* cut = copyRegion(image, region);
        saveCounted(names.stem + "_cut" + std::to_string(i + 1) + names.extension, cut, failures);
        cvReleaseImage(&cut);
    }
}

void printPrompt() {
    std::cout << std::endl;
    std::cout << "Push 't' key to save a copy of (t)agged image" << std::endl;
    std::cout << "Push 'c' key to save each of objects found on differents (c)ut images" << std::endl;
    std::cout << "Push 'q' key to (q)uit" << std::endl;
    std::cout << std::endl;
}

// Whether the user closed the window through the window manager. Closing
// hides it; a backend that cannot tell answers -1, and then only q ends the
// menu.
bool windowClosed(const char* name) {
    return cvGetWindowProperty(name, CV_WND_PROP_VISIBLE) == 0.0;
}

// The "saved on" line is only printed when every file was written; the
// warnings of saveImages tell the user what was not.
void reportSaved(const char* what, const std::string& folder, int failures) {
    if (failures == 0) {
        std::cout << "  >> " << what << " saved on <" << folder << "> folder" << std::endl;
    }
    std::cout << std::endl;
    printPrompt();
}

}  // namespace

// The underscore is cut first, then the folders: "models/inriaperson_final.mat" becomes
// "models/inriaperson", then "inriaperson".
std::string getObjectName(std::string modelPath) {
    const std::string name = afterLast(beforeLast(modelPath, '_'), '/');
    return name == "ubf" ? std::string("upper body") : name;
}

// Needs count to be no more than the rows of detections; with a count of 0 the matrix is not read.
void printDetections(const std::string& modelPath, const CvMat* detections, int count) {
    const std::string name = getObjectName(modelPath);
    for (int i = 0; i < count; ++i) {
        std::cout << "  - " << name << " " << i + 1 << ", score = " << cvGetReal2D(detections, i, 4)
                  << std::endl;
    }
}

// Rows go out last to first, the reverse of printDetections: a count of 2 writes "2", then row 1,
// then row 0. A count of 0 writes just the line "0".
void writeDetections(std::ostream& out, const CvMat* detections, int count) {
    out << count << '\n';
    for (int i = count - 1; i >= 0; --i) {
        for (int c = 0; c < 5; ++c) {
            out << (c ? " " : "") << cvGetReal2D(detections, i, c);
        }
        out << '\n';
    }
}

SaveNames saveNamesFor(const std::string& basePath) {
    SaveNames names;
    names.folder = beforeLast(basePath, '/');
    const std::string::size_type slash = basePath.rfind('/');
    const std::string::size_type fileStart = slash == std::string::npos ? 0 : slash + 1;
    const std::string::size_type dot = basePath.rfind('.');
    // A dot before the file name belongs to a folder: in "out/a.b/photo" the dot is at 5 and the
    // name starts at 8, so the default extension is used.
    if (dot == std::string::npos || dot < fileStart) {
        names.stem = basePath;
        names.extension = kDefaultExtension;
    } else {
        names.stem = basePath.substr(0, dot);
        names.extension = basePath.substr(dot);
    }
    return names;
}

// The corners may come in any order, and a box outside the image gives an empty rectangle. The
// size is truncated from the difference, not from the far corner: x from -3.7 to 10.9 gives left
// -3 and right -3 + 14 = 11, so in an image 100 wide the cut starts at 0 and is 11 wide.
CvRect cutRegion(double x1, double y1, double x2, double y2, int imageWidth, int imageHeight) {
    // The box is truncated first, as it is defined; the clipping then works
    // on whole pixels in double precision, so that corners far beyond the
    // int range stay harmless.
    const double left = std::trunc(std::min(x1, x2));
    const double top = std::trunc(std::min(y1, y2));
    const double right = left + std::trunc(std::fabs(x1 - x2));
    const double bottom = top + std::trunc(std::fabs(y1 - y2));
    // One NaN makes the whole sum NaN. It must be caught here, because std::max and std::min below
    // keep their first argument against a NaN, and a box of NaNs would become the whole image.
    if (std::isnan(left + top + right + bottom)) {
        return cvRect(0, 0, 0, 0);
    }
    const double x0 = std::max(0.0, left);
    const double y0 = std::max(0.0, top);
    const double x1End = std::min(static_cast<double>(imageWidth), right);
    const double y1End = std::min(static_cast<double>(imageHeight), bottom);
    if (x1End <= x0 || y1End <= y0) {
        return cvRect(0, 0, 0, 0);
    }
    // After the clipping all four values lie between 0 and the image's size, so they fit an int.
    return cvRect(static_cast<int>(x0), static_cast<int>(y0), static_cast<int>(x1End - x0),
                  static_cast<int>(y1End - y0));
}

// Cut mode without detections saves nothing. The folder is returned for the message to the user,
// and failures may be null when the caller does not need the count.
std::string saveImages(IplImage* image, std::string basePath, int mode, const CvMat* detections,
                       int* failures) {
    const SaveNames names = saveNamesFor(basePath);
    int failed = 0;
    if (mode == kModeTagged) {
        saveCounted(names.stem + "_tagged" + names.extension, image, failed);
    } else if (mode == kModeCut && detections) {
        saveCutImages(image, names, detections, failed);
    }
    if (failures) {
        *failures = failed;
    }
    return names.folder;
}

void showInput(const IplImage* image) {
    cvNamedWindow(kInputWindow, CV_WINDOW_AUTOSIZE);
    cvShowImage(kInputWindow, image);
    // HighGUI draws its windows while it waits for a key, so without this pause the picture might
    // not appear.
    cvWaitKey(kInputPauseMs);
}

void saveMenu(IplImage* drawn, IplImage* clean, const std::string& basePath, const CvMat* detections) {
    cvNamedWindow(kDetectedWindow, CV_WINDOW_AUTOSIZE);
    cvShowImage(kDetectedWindow, drawn);
    printPrompt();
    for (;;) {
        // Without a key cvWaitKey returns -1, which the mask turns into 255, a value that matches
        // none of the letters. The mask also drops modifier bits above the character.
        const int key = cvWaitKey(kKeyPollMs) & 0xFF;
        if (key == 't' || key == 'T') {
            int failures = 0;
            const std::string folder = saveImages(drawn, basePath, kModeTagged, nullptr, &failures);
            reportSaved("Tagged image", folder, failures);
        } else if (key == 'c' || key == 'C') {
            int failures = 0;
            // Cuts are taken from clean, not from the picture on show, so that marks drawn on the
            // latter stay out of them.
            const std::string folder = saveImages(clean, basePath, kModeCut, detections, &failures);
            reportSaved("Cut images", folder, failures);
        } else if (key == 'q' || key == 'Q' || windowClosed(kDetectedWindow)) {
            return;
        }
    }
}

void printVersion() {
    std::cout << "Running libDrovan version " << drovan::kVersionMajor << "." << drovan::kVersionMinor << "."
              << drovan::kVersionPatch << std::endl;
}
