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
#include <string>

namespace pipelinecases {

inline std::shared_ptr<const drovan::PreparedModel> prepared(const std::string& path) {
    drovan::ModelRecord record;
    std::string error;
    EXPECT_TRUE(drovan::readModelRecord(path, &record, &error)) << error;
    return drovan::prepareModel(record, drovan::ProblemReport());
}

inline drovan::ImageView viewOf(const cv::Mat& image) {
    return drovan::ImageView{image.data, image.rows, image.cols, 3, drovan::PixelDepth::U8, image.step[0]};
}

}  // namespace pipelinecases

#endif
