// The C++ interface over the detection pipeline.
#include "drovan/detector.hpp"

#include "drovan.h"
#include "model/reader.h"

#include <opencv2/core/core_c.h>

#include <mutex>
#include <utility>

namespace drovan {

namespace {

// The pipeline keeps its score maps in the model and its backtracking state
// in shared storage, so detections run one at a time.
std::mutex gPipelineMutex;

bool isDetectableMat(const cv::Mat& image) {
    const int depth = image.depth();
    return !image.empty() && image.dims == 2 && image.channels() == 3 &&
           (depth == CV_8U || depth == CV_32F || depth == CV_64F);
}

}  // namespace

struct Detector::Impl {
    std::string path;
    mutable Model model;
};

Error::Error(const std::string& what) : std::runtime_error(what) {}

Detector::Detector(const std::string& path) {
    auto impl = std::make_unique<Impl>();
    impl->path = path;
    std::string error;
    if (!readModelFile(path, &impl->model, &error)) {
        throw Error(error);
    }
    impl_ = std::move(impl);
}

Detector::Detector(Detector&& other) noexcept = default;
Detector& Detector::operator=(Detector&& other) noexcept = default;
Detector::~Detector() = default;

const std::string& Detector::className() const { return impl_->model.className; }
float Detector::threshold() const { return impl_->model.thresh; }
const std::string& Detector::path() const { return impl_->path; }

std::vector<Detection> Detector::detect(const cv::Mat& image, const Options& options) const {
    if (!isDetectableMat(image)) {
        throw Error("the image must have three channels of 8-bit, float or double depth");
    }
    cv::Mat dense = image.isContinuous() ? image : image.clone();
    IplImage header = cvIplImage(dense);
    const float thresh = options.threshold ? *options.threshold : impl_->model.thresh;
    CvMat* result = nullptr;
    {
        std::lock_guard<std::mutex> lock(gPipelineMutex);
        makeDetection(&result, &header, &impl_->model, thresh, options.overlap);
        impl_->model.releaseScores();
    }
    std::vector<Detection> found;
    for (int i = 0; result && i < result->rows; ++i) {
        const float* row = reinterpret_cast<const float*>(result->data.ptr + static_cast<size_t>(i) * result->step);
        found.push_back(Detection{row[0], row[1], row[2], row[3], row[4], static_cast<int>(row[5])});
    }
    cvReleaseMat(&result);
    return found;
}

std::vector<std::vector<Detection>> detectAll(const std::vector<const Detector*>& detectors, const cv::Mat& image,
                                              const Options& options) {
    std::vector<std::vector<Detection>> all;
    for (const Detector* detector : detectors) {
        all.push_back(detector->detect(image, options));
    }
    return all;
}

std::size_t defaultMemoryLimit() { return std::size_t(8) << 30; }

const char* version() { return "0.2.7"; }

}  // namespace drovan
