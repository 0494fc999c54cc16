// spotpic2: finds the objects of a model's class in one still image, reports
// them, optionally writes them to a detections file and, with display on,
// shows them and saves tagged and cut images on key presses.
#include "drovan.h"
#include "output.h"
#include "report.h"

#include <opencv2/highgui/highgui_c.h>

#include <cstdlib>
#include <ctime>
#include <iostream>
#include <string>

namespace {

const char* const kUsage =
    "  >> ERROR: the general form is:\n"
    "            ./spotpic -m <model_path> -i <image_path> [-t <threshold> -n <iouNMSthr> -o "
    "<detections_path> -d <0/1>]";

const char* const kInputWindow = "Input image";
const int kInputPauseMs = 250;

struct Settings {
    std::string modelPath;
    std::string imagePath;
    float threshold = kAutoThreshold;
    double overlap = 0.5;
    std::string detectionsPath;
    bool writeDetections = false;
    bool display = true;
};

bool takeOption(Settings& settings, const std::string& option, const char* value) {
    if (option == "-i") {
        settings.imagePath = value;
    } else if (option == "-m") {
        settings.modelPath = value;
    } else if (option == "-o") {
        settings.detectionsPath = value;
        settings.writeDetections = true;
    } else if (option == "-d") {
        settings.display = readDisplay(value);
    } else if (option == "-t") {
        settings.threshold = readThreshold(value);
    } else if (option == "-n") {
        settings.overlap = std::atof(value);
    } else {
        return false;
    }
    return true;
}

void showInput(IplImage* image) {
    cvNamedWindow(kInputWindow, CV_WINDOW_AUTOSIZE);
    cvShowImage(kInputWindow, image);
    cvWaitKey(kInputPauseMs);
}

void reportDetections(const Settings& settings, IplImage* image, CvMat* detections, int count,
                      Drovan& drovan) {
    IplImage* clean = cvCloneImage(image);
    if (settings.writeDetections) {
        writeDetectionsFile(settings.detectionsPath, false, detections, count);
    }
    drovan.drawDetections(image, detections);
    printDetections(settings.modelPath, detections, count);
    if (settings.display) {
        saveMenu(image, clean, settings.imagePath, detections);
    } else {
        printEndOfDetection();
    }
    cvReleaseImage(&clean);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 5) {
        std::cout << kUsage << std::endl;
        return -1;
    }
    Settings settings;
    if (!parseOptionPairs(argc, argv, [&settings](const std::string& option, const char* value) {
            return takeOption(settings, option, value);
        })) {
        std::cerr << kInvalidArguments << std::flush;
        return 1;
    }
    if (settings.imagePath.empty()) {
        std::cerr << ">> ERROR: input image is needed (-i option)" << std::endl;
        return 1;
    }
    if (settings.modelPath.empty()) {
        std::cerr << ">> ERROR: model file is needed (-m option)" << std::endl;
        return 1;
    }

    IplImage* image = dvLoadImage(settings.imagePath.c_str(), 1);
    if (!image) {
        std::cerr << ">> ERROR: the image cannot be loaded" << std::endl;
        return -1;
    }
    if (settings.display && !windowSystemAvailable()) {
        warnNoWindowSystem();
        settings.display = false;
    }
    printHeader(settings.modelPath, settings.imagePath, settings.threshold);
    if (settings.display) {
        showInput(image);
    }

    Drovan drovan(settings.modelPath);
    std::cout << " Class: " << drovan.getClass() << std::endl;
    std::cout << " Searching for objects... This operation may take a few seconds" << std::endl;
    std::cout << std::endl;

    CvMat* detections = nullptr;
    const time_t start = std::time(nullptr);
    const float used = drovan.detect(image, settings.threshold, settings.overlap, &detections);
    const int count = detections ? detections->rows : 0;
    const time_t end = std::time(nullptr);

    printElapsed(std::difftime(end, start));
    std::cout << count << " object(s) found using threshold = " << used
              << " and iouNMS = " << settings.overlap << std::endl;
    printSeparator();
    if (count == 0) {
        printNoObjects();
    } else {
        reportDetections(settings, image, detections, count, drovan);
    }

    cvReleaseImage(&image);
    cvReleaseMat(&detections);
    printVersion();
    return 0;
}
