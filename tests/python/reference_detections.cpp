// Prints what the C++ interface finds, for the Python module's tests to
// compare against value for value.
//
//     reference_detections load MODEL
//         "class THRESHOLD NAME" for a model that loads, "error MESSAGE" for
//         one that does not (exit status 0 either way).
//     reference_detections detect IMAGE THRESHOLD OVERLAP MODEL
//         the count, then one line per detection, best first:
//         x1 y1 x2 y2 score component. THRESHOLD "model" is the model's own.
//
// Values print with nine significant digits, which read back as the same
// single-precision numbers.
#include <drovan/detector.hpp>

#include <opencv2/imgcodecs.hpp>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>

namespace {

int printModel(const char* path) {
    try {
        const drovan::Detector detector(path);
        std::printf("class %.9g %s\n", detector.threshold(), detector.className().c_str());
    } catch (const drovan::Error& e) {
        std::printf("error %s\n", e.what());
    }
    return 0;
}

int printDetections(const char* imagePath, const char* threshold, const char* overlap, const char* modelPath) {
    const cv::Mat image = cv::imread(imagePath, cv::IMREAD_COLOR);
    if (image.empty()) {
        std::cerr << "cannot read " << imagePath << "\n";
        return 1;
    }
    drovan::Options options;
    if (std::strcmp(threshold, "model") != 0) {
        options.threshold = std::strtof(threshold, nullptr);
    }
    options.overlap = std::strtod(overlap, nullptr);
    try {
        const drovan::Detector detector(modelPath);
        const std::vector<drovan::Detection> found = detector.detect(image, options);
        std::printf("%zu\n", found.size());
        for (const drovan::Detection& d : found) {
            std::printf("%.9g %.9g %.9g %.9g %.9g %d\n", d.x1, d.y1, d.x2, d.y2, d.score, d.component);
        }
    } catch (const drovan::Error& e) {
        std::cerr << e.what() << "\n";
        return 1;
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 3 && std::strcmp(argv[1], "load") == 0) {
        return printModel(argv[2]);
    }
    if (argc == 6 && std::strcmp(argv[1], "detect") == 0) {
        return printDetections(argv[2], argv[3], argv[4], argv[5]);
    }
    std::cerr << "usage: reference_detections load MODEL | detect IMAGE THRESHOLD|model OVERLAP MODEL\n";
    return 2;
}
