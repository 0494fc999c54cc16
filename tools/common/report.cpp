/*
 * Turns a command line into run settings, prints the report lines and writes detections blocks to
 * a file. readCommandLine sends each option pair through parseOptionPairs, first to the options
 * both programs know and then to the caller's own taker. The settings it fills later steer
 * reportDetections, which goes from file to drawing to listing and ends in the save menu or the
 * closing line. The state kept from one block to the next sits in DetectionsFile.
 */
#include "report.h"

#include "output.h"

#include <xcb/xcb.h>

#include <cstdlib>
#include <fstream>
#include <iostream>
#include <utility>

const char* const kInvalidArguments = ">> ERROR: Not enough or invalid arguments, please try again.\n";

namespace {

// A variable that is set but empty counts as not set.
bool isSet(const char* name) {
    const char* value = std::getenv(name);
    return value && *value;
}

bool takeCommonOption(RunSettings* settings, const std::string& inputOption,
                      const std::string& option, const char* value) {
    if (option == inputOption) {
        settings->inputPath = value;
    } else if (option == "-m") {
        settings->modelPath = value;
    } else if (option == "-o") {
        settings->detectionsPath = value;
        settings->writeDetections = true;
    } else if (option == "-d") {
        settings->display = readDisplay(value);
    } else if (option == "-t") {
        settings->threshold = readThreshold(value);
    } else {
        return false;
    }
    return true;
}

// Connects to the X server of DISPLAY as the window backend will, through
// the same library, and lets go again.
bool xDisplayReachable() {
    // A null display name makes xcb read DISPLAY. xcb_connect returns a connection object even on
    // failure, so the error must be asked for separately, and the object must be released in both
    // cases.
    xcb_connection_t* connection = xcb_connect(nullptr, nullptr);
    const bool reachable = xcb_connection_has_error(connection) == 0;
    xcb_disconnect(connection);
    return reachable;
}

}  // namespace

bool parseOptionPairs(int argc, char** argv, const OptionTaker& take) {
    // With argc 6 the pairs start at 1 and 3; i = 5 fails the test, so argv[i + 1] stays within
    // the arguments.
    for (int i = 1; i + 1 < argc; i += 2) {
        if (!take(argv[i], argv[i + 1])) {
            return false;
        }
    }
    return true;
}

int readCommandLine(int argc, char** argv, const char* usage, const std::string& inputOption,
                    RunSettings* settings, const OptionTaker& takeOwn) {
    // argc counts the program name too, so 5 is the least that can hold an input pair and a model
    // pair.
    if (argc < 5) {
        std::cout << usage << std::endl;
        return -1;
    }
    // The common options come first, so takeOwn cannot redefine them. It is tested before the call
    // because calling an empty std::function throws.
    if (!parseOptionPairs(argc, argv, [&](const std::string& option, const char* value) {
            return takeCommonOption(settings, inputOption, option, value) ||
                   (takeOwn && takeOwn(option, value));
        })) {
        std::cerr << kInvalidArguments << std::flush;
        return 1;
    }
    // An option given with an empty value ends here as well, just like one left out.
    if (settings->inputPath.empty()) {
        std::cerr << ">> ERROR: input image is needed (" << inputOption << " option)" << std::endl;
        return 1;
    }
    if (settings->modelPath.empty()) {
        std::cerr << ">> ERROR: model file is needed (-m option)" << std::endl;
        return 1;
    }
    return 0;
}

// atoi gives 0 for text without a leading number, so "off" turns display off as "0" does, while
// "-1" turns it on.
bool readDisplay(const char* value) { return std::atoi(value) != 0; }

float readThreshold(const char* value) { return static_cast<float>(std::atof(value)); }

void printHeader(const std::string& modelPath, const std::string& imageName, float threshold) {
    for (int i = 0; i < 4; ++i) {
        std::cout << std::endl;
    }
    std::cout << "  Model: " << modelPath << std::endl;
    std::cout << "  Image: " << imageName << std::endl;
    if (threshold < kAutoThreshold) {
        std::cout << "  Threshold used:      " << threshold << std::endl;
    } else {
        std::cout << "  Threshold used:      auto" << std::endl;
    }
    std::cout << std::endl;
}

void printElapsed(double seconds) {
    std::cout << "Elapsed time: " << seconds << " seconds" << std::endl;
    std::cout << std::endl;
}

void printSeparator() {
    std::cout << "----------------------------------------------" << std::endl;
    std::cout << std::endl;
}

void printNoObjects() {
    std::cout << std::endl;
    std::cout << "  >> No objects found" << std::endl;
    std::cout << std::endl;
}

void printEndOfDetection() {
    std::cout << std::endl;
    std::cout << "* End of detection process." << std::endl;
    std::cout << std::endl;
}

bool writeDetectionsFile(const std::string& path, bool append, const CvMat* detections, int count) {
    std::ofstream out(path, append ? std::ios::app : std::ios::trunc);
    if (!out.is_open()) {
        std::cerr << "WARNING: cannot create output file." << std::endl;
        return false;
    }
    writeDetections(out, detections, count);
    // Buffered text may reach the disk only at close, so the stream state is read after it; an
    // earlier test could miss a full disk.
    out.close();
    if (out.fail()) {
        std::cerr << "WARNING: cannot write output file." << std::endl;
        return false;
    }
    return true;
}

DetectionsFile::DetectionsFile(std::string path) : path_(std::move(path)) {}

bool DetectionsFile::write(const CvMat* detections, int count) {
    // started_ turns true only after a whole block. If the first write fails and the next two
    // succeed, append is false, false, true: the second write empties the file again, and failed_
    // stays true.
    const bool written = writeDetectionsFile(path_, started_, detections, count);
    started_ = started_ || written;
    failed_ = failed_ || !written;
    return written;
}

bool DetectionsFile::failed() const { return failed_; }

bool windowSystemAvailable() {
    // The X server is contacted only when neither of the first two variables is set.
    return isSet("QT_QPA_PLATFORM") || isSet("WAYLAND_DISPLAY") ||
           (isSet("DISPLAY") && xDisplayReachable());
}

bool displayPossible(bool wanted) {
    if (!wanted) {
        return false;
    }
    if (!windowSystemAvailable()) {
        std::cerr << "WARNING: no window system found, running with display off (-d 0)." << std::endl;
        return false;
    }
    return true;
}

void reportDetections(const RunSettings& settings, IplImage* image, const std::string& basePath,
                      const CvMat* detections, DetectionsFile* file,
                      const std::function<void(IplImage* image)>& draw) {
    const int count = detections->rows;
    // draw paints on image itself, so the copy for the cut images must be taken before it.
    IplImage* clean = cvCloneImage(image);
    // The result is not needed here, because the file object remembers a failure for failed().
    if (file) {
        file->write(detections, count);
    }
    draw(image);
    printDetections(settings.modelPath, detections, count);
    if (settings.display) {
        saveMenu(image, clean, basePath, detections);
    } else {
        printEndOfDetection();
    }
    cvReleaseImage(&clean);
}

void quietVideoDecoder() {
    // OpenCV hands this level to FFmpeg when it opens its first video;
    // -8 is FFmpeg's "quiet".
    setenv("OPENCV_FFMPEG_LOGLEVEL", "-8", 0);
}
