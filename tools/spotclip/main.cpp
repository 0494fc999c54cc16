// spotclip: finds the objects of a model's class in every frame of a video,
// reports them frame by frame, optionally collects them in a detections file
// and, with display on, shows each frame and saves tagged and cut images of
// frames with detections on key presses.
#include "drovan.h"
#include "frame_output.h"
#include "output.h"
#include "report.h"

#include <ctime>
#include <iostream>
#include <string>

namespace {

const char* const kUsage =
    "  >> ERROR: the general form is:\n"
    "            ./spotclip -m <model_path> -v <video_path> [-t <threshold> -o <detections_path> -d "
    "<0/1>]";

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
void processFrame(const RunSettings& settings, Drovan& drovan, const IplImage* frame, int k) {
    const std::string name = frameName(settings.inputPath, k - 1);
    IplImage* image = cvCloneImage(frame);
    printHeader(settings.modelPath, name, settings.threshold);
    if (settings.display) {
        showInput(image);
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
    } else {
        // The first frame starts the detections file afresh; later frames add
        // to it.
        reportDetections(settings, image, name, detections, k > 1, [&](IplImage* drawn) {
            drawFrameDetections(drawn, detections, getObjectName(settings.modelPath), used);
        });
    }
    cvReleaseMat(&detections);
    cvReleaseImage(&image);
}

}  // namespace

int main(int argc, char** argv) {
    RunSettings settings;
    if (const int status = readCommandLine(argc, argv, kUsage, "-v", &settings)) {
        return status;
    }

    quietVideoDecoder();
    DvCapture* capture = dvCreateFileCapture(settings.inputPath.c_str());
    if (!capture) {
        std::cerr << ">> ERROR: video cannot be opened." << std::endl;
        return -1;
    }
    settings.display = displayPossible(settings.display);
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
