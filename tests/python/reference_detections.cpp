// Prints what the C++ interface finds, for the Python module's tests to
// compare against value for value.
//
//     reference_detections load MODEL
//         "class THRESHOLD NAME" for a model that loads, "error MESSAGE" for
//         one that does not (exit status 0 either way).
//     reference_detections detect IMAGE THRESHOLD OVERLAP MODEL
//         the count, then one line per detection, best first:
//         x1 y1 x2 y2 score component. THRESHOLD "model" is the model's own.
//     reference_detections draw IMAGE DETECTIONS OUT
//         draws the detections of the file DETECTIONS (one line each, x1 y1
//         x2 y2 score component) onto IMAGE, read as it is stored (one, three
//         or four channels), with drovan::drawDetections and writes OUT
//         (PNG: every pixel as it was drawn).
//     reference_detections boxes BOXES WIDTH HEIGHT
//         for each box of the file BOXES (lines x1 y1 x2 y2), the line
//         "x y width height" of drovan::toRect, or "error" when it throws,
//         then the line "x1 y1 x2 y2" of drovan::clip to WIDTH x HEIGHT.
//
// Values print with nine significant digits, which read back as the same
// single-precision numbers.
#include <drovan/detector.hpp>

#include <opencv2/imgcodecs.hpp>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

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

// Lines of whitespace-separated numbers; strtof reads "inf" and "nan" too.
std::vector<std::vector<float>> readRows(const char* path) {
    std::ifstream file(path);
    std::vector<std::vector<float>> rows;
    for (std::string line; std::getline(file, line);) {
        std::istringstream fields(line);
        std::vector<float> row;
        for (std::string field; fields >> field;) {
            row.push_back(std::strtof(field.c_str(), nullptr));
        }
        rows.push_back(row);
    }
    return rows;
}

int drawDetections(const char* imagePath, const char* detectionsPath, const char* outPath) {
    cv::Mat image = cv::imread(imagePath, cv::IMREAD_UNCHANGED);
    if (image.empty()) {
        std::cerr << "cannot read " << imagePath << "\n";
        return 1;
    }
    std::vector<drovan::Detection> detections;
    for (const std::vector<float>& r : readRows(detectionsPath)) {
        detections.push_back(drovan::Detection{r.at(0), r.at(1), r.at(2), r.at(3), r.at(4), static_cast<int>(r.at(5))});
    }
    drovan::drawDetections(image, detections);
    return cv::imwrite(outPath, image) ? 0 : 1;
}

int printBoxes(const char* boxesPath, const char* width, const char* height) {
    const cv::Size size(std::atoi(width), std::atoi(height));
    for (const std::vector<float>& r : readRows(boxesPath)) {
        const drovan::Detection box{r.at(0), r.at(1), r.at(2), r.at(3), 0.0f, 0};
        try {
            const cv::Rect rect = drovan::toRect(box);
            std::printf("%d %d %d %d\n", rect.x, rect.y, rect.width, rect.height);
        } catch (const drovan::Error&) {
            std::printf("error\n");
        }
        const drovan::Detection clipped = drovan::clip(box, size);
        std::printf("%.9g %.9g %.9g %.9g\n", clipped.x1, clipped.y1, clipped.x2, clipped.y2);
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
    if (argc == 5 && std::strcmp(argv[1], "draw") == 0) {
        return drawDetections(argv[2], argv[3], argv[4]);
    }
    if (argc == 5 && std::strcmp(argv[1], "boxes") == 0) {
        return printBoxes(argv[2], argv[3], argv[4]);
    }
    std::cerr << "usage: reference_detections load MODEL | detect IMAGE THRESHOLD|model OVERLAP MODEL | "
                 "draw IMAGE DETECTIONS OUT | boxes BOXES WIDTH HEIGHT\n";
    return 2;
}
