// spotclip: finds the objects of a model's class in every frame of a video,
// reports them frame by frame, optionally collects them in a detections file
// and, with display on, shows each frame and saves tagged and cut images of
// frames with detections on key presses.
#include "drovan.h"
#include "drovan/capture_length.h"
#include "drovan/facade_status.h"
#include "frame_output.h"
#include "frame_reader.h"
#include "frames_in_flight.h"
#include "live_source.h"
#include "out_of_memory.h"
#include "output.h"
#include "report.h"

#include <ctime>
#include <functional>
#include <iostream>
#include <memory>
#include <string>
#include <utility>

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

// How a frame is searched: as Drovan::detect(image, threshold, result).
using FrameDetection = std::function<float(IplImage* image, CvMat** result)>;

// image is the working image: a copy of the frame that this function may
// draw on. k is the number of frames read so far, this one included.
// framesPath is the path that the frames are named from: the video's, or
// that of a live source's saved images.
// ensures: false when the detection could not be carried out (the library
//          has said why on standard error).
bool processFrame(const RunSettings& settings, const std::string& framesPath, const FrameDetection& detect,
                  IplImage* image, int k, DetectionsFile* file) {
    const std::string name = frameName(framesPath, k - 1);
    printHeader(settings.modelPath, name, settings.threshold);
    if (settings.display) {
        showInput(image);
    }
    std::cout << "Searching for objects... This operation may take a few seconds" << std::endl;
    std::cout << std::endl;

    CvMat* detections = nullptr;
    const time_t start = std::time(nullptr);
    const float used = detect(image, &detections);
    const int count = detections ? detections->rows : 0;
    const time_t end = std::time(nullptr);
    if (drovan::lastDetectionFailed()) {
        return false;
    }

    printElapsed(std::difftime(end, start));
    std::cout << count << " object(s) found using threshold = " << used << std::endl;
    printSeparator();
    if (count == 0) {
        printNoObjects();
    } else {
        // The boxes are drawn for the display's save menu alone: with the
        // display off no one sees them, and the main thread that reports the
        // frames in flight would spend two colour conversions of the whole
        // frame on every box.
        reportDetections(settings, image, name, detections, file, [&](IplImage* drawn) {
            if (settings.display) {
                drawFrameDetections(drawn, detections, getObjectName(settings.modelPath), used);
            }
        });
    }
    cvReleaseMat(&detections);
    return true;
}

// A video that ends before the length its container announced was cut short
// or is damaged; the frames before that point have been reported.
void warnIfCutShort(const FrameReader& frames, const std::string& videoPath) {
    const long long mismatched = frames.firstMismatchedFrame();
    if (mismatched >= 0) {
        const std::string name = frameName(videoPath, static_cast<int>(mismatched));
        const cv::Size video = frames.mismatchedFrameSize();
        const cv::Size captured = frames.capturedFrameSize();
        if (video != captured) {
            std::cerr << "WARNING: frame " << name << " is " << video.width << " x " << video.height
                      << ", not " << captured.width << " x " << captured.height
                      << " as the frames before it; the video ends there." << std::endl;
        } else {
            std::cerr << "WARNING: frame " << name << " cannot be decoded; the video ends there." << std::endl;
        }
        return;
    }
    const long long missing = frames.firstMissingFrame();
    if (missing >= 0) {
        std::cerr << "WARNING: frame " << frameName(videoPath, static_cast<int>(missing))
                  << " cannot be decoded; the video ends there, before the "
                  << frames.announcedFrames() << " frames that it announces." << std::endl;
    }
}

}  // namespace

namespace {

int runProgram(int argc, char** argv) {
    RunSettings settings;
    if (const int status = readCommandLine(argc, argv, kUsage, "-v", &settings)) {
        return status;
    }

    quietVideoDecoder();
    // A stream or a camera is read like a file, with bounded waits.
    const bool live = isLiveSource(settings.inputPath);
    const std::string framesPath = live ? spotclip::liveFramesPath(settings.inputPath) : settings.inputPath;
    const std::chrono::milliseconds timeout = live ? spotclip::streamTimeout() : spotclip::kDefaultStreamTimeout;
    CapturePtr capture(live ? spotclip::openLiveCapture(settings.inputPath, timeout)
                            : CapturePtr(dvCreateFileCapture(settings.inputPath.c_str())));
    if (!capture) {
        std::cerr << ">> ERROR: video cannot be opened." << std::endl;
        return -1;
    }
    settings.display = displayPossible(settings.display);
    // The model is read before decoding starts: a model that cannot be read
    // ends the process inside the library, with no decoding thread running.
    Drovan drovan(settings.modelPath);
    DetectionsFile file(settings.detectionsPath);
    // Read while no decoding thread touches the capture.
    const long long announced = dvCaptureFrameCount(capture.get());
    std::unique_ptr<FrameReader> frames = live ? std::make_unique<FrameReader>(std::move(capture))
                                               : std::make_unique<FrameReader>(std::move(capture), settings.inputPath);
    DetectionsFile* const written = settings.writeDetections ? &file : nullptr;
    int k = 0;
    // A live source is reported frame by frame as it arrives: a window of
    // frames would hold each report back until the frames after it came.
    const std::unique_ptr<FramesInFlight> flight = live ? nullptr : FramesInFlight::startFor(settings);
    if (flight) {
        flight->expect(announced);
        // The next frames are detected while the oldest one is reported.
        const auto reportOldest = [&] {
            const ImagePtr image = flight->takeOldestFrame();
            const FrameDetection detect = [&](IplImage* frame, CvMat** result) {
                return flight->detectOldest(frame, drovan, result);
            };
            return processFrame(settings, framesPath, detect, image.get(), ++k, written);
        };
        while (ImagePtr image = frames->next()) {
            if (flight->full() && !reportOldest()) {
                return 1;
            }
            flight->submit(std::move(image));
        }
        while (!flight->empty()) {
            if (!reportOldest()) {
                return 1;
            }
        }
    } else {
        const FrameDetection detect = [&](IplImage* frame, CvMat** result) {
            return drovan.detect(frame, settings.threshold, result);
        };
        while (ImagePtr image = frames->next()) {
            if (!processFrame(settings, framesPath, detect, image.get(), ++k, written)) {
                return 1;
            }
        }
    }
    if (live) {
        spotclip::warnStreamEnded(*frames, k, timeout);
    } else {
        warnIfCutShort(*frames, settings.inputPath);
    }
    printVersion();
    return file.failed() ? 1 : 0;
}

}  // namespace

int main(int argc, char** argv) {
    return endingOnOutOfMemory([&] { return runProgram(argc, argv); });
}
