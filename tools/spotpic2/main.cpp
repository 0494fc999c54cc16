// spotpic2: finds the objects of a model's class in one still image, reports
// them, optionally writes them to a detections file and, with display on,
// shows them and saves tagged and cut images on key presses.
#include "drovan.h"
#include "drovan/detector.hpp"
#include "drovan/facade_status.h"
#include "out_of_memory.h"
#include "output.h"
#include "report.h"

#include <cstdlib>
#include <ctime>
#include <iostream>
#include <string>

namespace {

const char* const kUsage =
    "  >> ERROR: the general form is:\n"
    "            ./spotpic -m <model_path> -i <image_path> [-t <threshold> -n <iouNMSthr> -o "
    "<detections_path> -d <0/1>]";

}  // namespace

namespace {

int runProgram(int argc, char** argv) {
    RunSettings settings;
    double overlap = drovan::kDefaultOverlap;
    const int status = readCommandLine(argc, argv, kUsage, "-i", &settings,
                                       [&overlap](const std::string& option, const char* value) {
                                           if (option != "-n") {
                                               return false;
                                           }
                                           overlap = std::atof(value);
                                           return true;
                                       });
    if (status != 0) {
        return status;
    }

    IplImage* image = dvLoadImage(settings.inputPath.c_str(), 1);
    if (!image) {
        std::cerr << ">> ERROR: the image cannot be loaded" << std::endl;
        return -1;
    }
    settings.display = displayPossible(settings.display);
    printHeader(settings.modelPath, settings.inputPath, settings.threshold);
    if (settings.display) {
        showInput(image);
    }

    Drovan drovan(settings.modelPath);
    std::cout << " Class: " << drovan::printable(drovan.getClass()) << std::endl;
    std::cout << " Searching for objects... This operation may take a few seconds" << std::endl;
    std::cout << std::endl;

    CvMat* detections = nullptr;
    const time_t start = std::time(nullptr);
    const float used = drovan.detect(image, settings.threshold, overlap, &detections);
    const int count = detections ? detections->rows : 0;
    const time_t end = std::time(nullptr);
    if (drovan::lastDetectionFailed()) {
        // The library has said why on standard error.
        cvReleaseImage(&image);
        return 1;
    }

    printElapsed(std::difftime(end, start));
    std::cout << count << " object(s) found using threshold = " << used << " and iouNMS = " << overlap
              << std::endl;
    printSeparator();
    DetectionsFile file(settings.detectionsPath);
    if (count == 0) {
        printNoObjects();
    } else {
        reportDetections(settings, image, settings.inputPath, detections,
                         settings.writeDetections ? &file : nullptr,
                         [&](IplImage* drawn) { drovan.drawDetections(drawn, detections); });
    }

    cvReleaseImage(&image);
    cvReleaseMat(&detections);
    printVersion();
    // A detections file that was asked for and not written is a failed run,
    // although everything else was done.
    return file.failed() ? 1 : 0;
}

}  // namespace

int main(int argc, char** argv) {
    return endingOnOutOfMemory([&] { return runProgram(argc, argv); });
}
