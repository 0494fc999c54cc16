#include "frames_in_flight.h"

#include <opencv2/core/core_c.h>

#include <cstdlib>
#include <cstring>
#include <optional>
#include <utility>
#include <vector>

namespace {

// The facade's detection matrix: one row per detection, x1 y1 x2 y2 score
// component as floats; null when nothing was found.
CvMat* detectionMatrix(const std::vector<drovan::Detection>& found) {
    if (found.empty()) {
        return nullptr;
    }
    CvMat* matrix = cvCreateMat(static_cast<int>(found.size()), 6, CV_32FC1);
    for (size_t i = 0; i < found.size(); ++i) {
        const drovan::Detection& d = found[i];
        float* row = reinterpret_cast<float*>(matrix->data.ptr + i * static_cast<size_t>(matrix->step));
        const float values[6] = {d.x1, d.y1, d.x2, d.y2, d.score, static_cast<float>(d.component)};
        std::memcpy(row, values, sizeof values);
    }
    return matrix;
}

bool oneAtATimeAsked() {
    const char* value = std::getenv("DROVAN_SPOTCLIP_ONE_AT_A_TIME");
    return value && std::strcmp(value, "1") == 0;
}

}  // namespace

std::unique_ptr<FramesInFlight> FramesInFlight::startFor(const RunSettings& settings) {
    if (settings.display || oneAtATimeAsked()) {
        return nullptr;
    }
    try {
        return std::make_unique<FramesInFlight>(std::make_unique<drovan::Detector>(settings.modelPath),
                                                settings.threshold);
    } catch (const drovan::Error&) {
        return nullptr;
    }
}

FramesInFlight::FramesInFlight(std::unique_ptr<drovan::Detector> detector, float threshold)
    : detector_(std::move(detector)), threshold_(threshold) {
    drovan::Options options;
    if (threshold != kAutoThreshold) {
        options.threshold = threshold;
    }
    options.stop = stop_.token();
    drovan::FlightSettings settings;
    settings.memory = kSpotclipFlightMemory;
    window_ = std::make_unique<drovan::DetectionsInFlight>(std::vector<const drovan::Detector*>{detector_.get()},
                                                           options, settings);
}

FramesInFlight::~FramesInFlight() {
    stop_.requestStop();
    window_.reset();
}

void FramesInFlight::submit(ImagePtr frame) {
    const cv::Mat pixels = cv::cvarrToMat(frame.get());
    frames_.push_back(std::move(frame));
    window_->submit([pixels] { return pixels; });
}

ImagePtr FramesInFlight::takeOldestFrame() {
    ImagePtr frame = std::move(frames_.front());
    frames_.pop_front();
    return frame;
}

float FramesInFlight::detectOldest(IplImage* frame, Drovan& fallback, CvMat** result) {
    const drovan::FlightResult found = window_->next();
    if (found.error) {
        return fallback.detect(frame, threshold_, result);
    }
    *result = detectionMatrix(found.detections.at(0));
    return threshold_ == kAutoThreshold ? detector_->threshold() : threshold_;
}
