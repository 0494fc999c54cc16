// What the pipeline's tests detect with: a model file prepared as the core
// prepares it, and an 8-bit image as the core reads it.
#ifndef DROVAN_TESTS_DETECTOR_FACADE_PIPELINE_CASES_H
#define DROVAN_TESTS_DETECTOR_FACADE_PIPELINE_CASES_H

#include "grammar/prepared_model.h"
#include "model/reader.h"
#include "numeric/image_view.h"

#include <gtest/gtest.h>

#include <opencv2/core.hpp>

#include <memory>
#include <random>
#include <string>

namespace pipelinecases {

inline std::shared_ptr<const drovan::PreparedModel> prepared(const std::string& path) {
    drovan::ModelRecord record;
    std::string error;
    EXPECT_TRUE(drovan::readModelRecord(path, &record, &error)) << error;
    return drovan::prepareModel(record, drovan::ProblemReport());
}

// A colour image of uniform noise, the same for the same seed.
inline cv::Mat noise(int rows, int cols, unsigned seed) {
    std::mt19937 random(seed);
    std::uniform_int_distribution<int> pixel(0, 255);
    cv::Mat image(rows, cols, CV_8UC3);
    for (int y = 0; y < rows; ++y) {
        for (int x = 0; x < cols; ++x) {
            image.at<cv::Vec3b>(y, x) = cv::Vec3b(pixel(random), pixel(random), pixel(random));
        }
    }
    return image;
}

inline drovan::ImageView viewOf(const cv::Mat& image) {
    return drovan::ImageView{image.data, image.rows, image.cols, 3, drovan::PixelDepth::U8, image.step[0]};
}

}  // namespace pipelinecases

#endif
