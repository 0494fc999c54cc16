// spotclip: finds the objects of a model's class in every frame of a video,
// reports them frame by frame, optionally collects them in a detections file
// and, with display on, shows each frame and saves tagged and cut images of
// frames with detections on key presses.
#include "drovan.h"
#include "frame_output.h"
#include "output.h"
#include "report.h"

#include <opencv2/highgui/highgui_c.h>

#include <ctime>
#include <iostream>
#include <string>

namespace {

const char* const kUsage =
    "  >> ERROR: the general form is:\n"
    "            ./spotclip -m <model_path> -v <video_path> [-t <threshold> -o <detections_path> -d "
    "<0/1>]";

const char* const kInputWindow = "Input image";
const int kInputPauseMs = 250;

struct Settings {
    std::string modelPath;
    std::string videoPath;
    float threshold = kAutoThreshold;
    std::string detectionsPath;
    bool writeDetections = false;
    bool display = true;
};

bool takeOption(Settings& settings, const std::string& option, const char* value) {
    if (option == "-v") {
        settings.videoPath = value;
    } else if (option == "-m") {
        settings.modelPath = value;
    } else if (option == "-o") {
        settings.detectionsPath = value;
        settings.writeDetections = true;
    } else if (option == "-d") {
        settings.display = readDisplay(value);
    } else if (option == "-t") {
        settings.threshold = readThreshold(value);
    } else {
        return false;
    }
    return true;
}

// Boxes are drawn from the last row to the first, so that better detections
// end up on top.
void drawFrameDetections(IplImage* image, const CvMat* detections, const std::string& label,
                         float thresholdUsed) {
    float minScore = 0.0f;
    float maxScore = 0.0f;
    scoreScale(detections, thresholdUsed, &minScore, &maxScore);
    for (int j = detections->rows - 1; j >= 0; --j) {
        drawDetectionBox(image, static_cast<int>(cvGetReal2D(detections, j, 0)),
                         static_cast<int>(cvGetReal2D(detections, j, 1)),
                         static_cast<int>(cvGetReal2D(detections, j, 2)),
                         static_cast<int>(cvGetReal2D(detections, j, 3)), label, j + 1, maxScore,
                         minScore, static_cast<float>(cvGetReal2D(detections, j, 4)));
    }
}

// k is the number of frames read so far, this one included.
void processFrame(const Settings& settings, Drovan& drovan, const IplImage* frame, int k) {
    const std::string name = frameName(settings.videoPath, k - 1);
    IplImage* image = cvCloneImage(frame);
    printHeader(settings.modelPath, name, settings.threshold);
    if (settings.display) {
        cvNamedWindow(kInputWindow, CV_WINDOW_AUTOSIZE);
        cvShowImage(kInputWindow, image);
        cvWaitKey(kInputPauseMs);
    }
    std::cout << "Searching for objects... This operation may take a few seconds" << std::endl;
    std::cout << std::endl;

    CvMat* detections = nullptr;
    const time_t start = std::time(nullptr);
    const float used = drovan.detect(image, settings.threshold, &detections);
    const int count = detections ? detections->rows : 0;
    const time_t end = std::time(nullptr);

    printElapsed(std::difftime(end, start));
    std::cout << count << " object(s) found using threshold = " << used << std::endl;
    printSeparator();
    if (count == 0) {
        printNoObjects();
        cvReleaseImage(&image);
        return;
    }

    IplImage* clean = cvCloneImage(image);
    if (settings.writeDetections) {
        // The first frame starts the file afresh; later frames add to it.
        writeDetectionsFile(settings.detectionsPath, k > 1, detections, count);
    }
    drawFrameDetections(image, detections, getObjectName(settings.modelPath), used);
    printDetections(settings.modelPath, detections, count);
    if (settings.display) {
        saveMenu(image, clean, name, detections);
    } else {
        printEndOfDetection();
    }
    cvReleaseMat(&detections);
    cvReleaseImage(&image);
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
    if (settings.videoPath.empty()) {
        std::cerr << ">> ERROR: input image is needed (-v option)" << std::endl;
        return 1;
    }
    if (settings.modelPath.empty()) {
        std::cerr << ">> ERROR: model file is needed (-m option)" << std::endl;
        return 1;
    }

    quietVideoDecoder();
    DvCapture* capture = dvCreateFileCapture(settings.videoPath.c_str());
    if (!capture) {
        std::cerr << ">> ERROR: video cannot be opened." << std::endl;
        return -1;
    }
    if (settings.display && !windowSystemAvailable()) {
        warnNoWindowSystem();
        settings.display = false;
    }
    Drovan drovan(settings.modelPath);
    int k = 0;
    while (const IplImage* frame = dvQueryFrame(capture)) {
        ++k;
        processFrame(settings, drovan, frame, k);
    }
    printVersion();
    dvReleaseCapture(&capture);
    return 0;
}
