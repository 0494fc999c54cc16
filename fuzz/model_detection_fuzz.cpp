// Reads arbitrary bytes as a model file and, when the detector accepts the
// model, detects on a small fixed image under a memory limit and draws what
// it found, then describes the model and draws its picture. Whatever the
// model holds, detection must return boxes or a drovan::Error (a model that would need more memory than the limit is
// refused), never crash, overflow, hang, leak or take more memory than it
// may.
#include "model_input.h"
#include "model_mutator.h"

#include <drovan/detector.hpp>
#include <drovan/model_info.hpp>

#include <opencv2/core.hpp>

#include <cstdint>
#include <cstdlib>
#include <vector>

namespace {

// Far more than any released model needs on the test image, far less than
// the fuzzer's own memory limit.
constexpr std::size_t kMemoryLimit = std::size_t(256) << 20;

// A 64 x 48 colour image with edges in every direction, so that every
// orientation of the gradient features gets weight, and the same image in
// every run.
cv::Mat testImage() {
    cv::Mat image(48, 64, CV_8UC3);
    for (int y = 0; y < image.rows; ++y) {
        for (int x = 0; x < image.cols; ++x) {
            const bool inFigure = (x - 32) * (x - 32) / 4 + (y - 20) * (y - 20) < 120;
            image.at<cv::Vec3b>(y, x) =
                cv::Vec3b(static_cast<uint8_t>((x * 13 + y * 7) % 256), static_cast<uint8_t>(x * y % 256),
                          static_cast<uint8_t>(inFigure ? 230 : 20 + (y / 6) * 25));
        }
    }
    return image;
}

// The interface's promises about what detect returns.
bool keepsItsContract(const std::vector<drovan::Detection>& found, float threshold) {
    for (size_t k = 0; k < found.size(); ++k) {
        // Written so that a NaN score breaks it as well.
        if (!(found[k].score >= threshold) || (k > 0 && !(found[k].score <= found[k - 1].score))) {
            return false;
        }
    }
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzzing::silenceMatio();
    fuzzing::reportFirstUncaughtException();
    return 0;
}

extern "C" size_t LLVMFuzzerCustomMutator(uint8_t* data, size_t size, size_t maxSize, unsigned seed) {
    return fuzzing::mutateModel(data, size, maxSize, seed);
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static fuzzing::ScratchFile input;
    static const cv::Mat image = testImage();
    if (!input.assign(data, size)) {
        return 0;
    }
    try {
        const drovan::Detector detector(input.path());
        drovan::Options options;
        options.threads = 1;
        options.memoryLimit = kMemoryLimit;
        const std::vector<drovan::Detection> found = detector.detect(image, options);
        if (!keepsItsContract(found, detector.threshold())) {
            std::abort();
        }
        cv::Mat drawn = image.clone();
        drovan::drawDetections(drawn, found);
        const drovan::ModelDescription model = drovan::describe(detector);
        if (drovan::modelInfoJson(model).empty()) {
            std::abort();
        }
        drovan::drawModel(model);
    } catch (const drovan::Error& refused) {
        if (*refused.what() == '\0') {
            std::abort();
        }
    }
    return 0;
}
