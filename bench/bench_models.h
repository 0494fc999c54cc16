// What the benchmarks of the core detect with: a model file prepared as the
// core prepares it, and a view of an OpenCV image.
#ifndef DROVAN_BENCH_BENCH_MODELS_H
#define DROVAN_BENCH_BENCH_MODELS_H

#include "grammar/prepared_model.h"
#include "model/reader.h"
#include "numeric/image_view.h"

#include <opencv2/core.hpp>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

namespace drovan {
namespace bench {

// ensures: the view of an 8-bit, three-channel image.
inline ImageView viewOf(const cv::Mat& image) {
    return ImageView{image.data, image.rows, image.cols, 3, PixelDepth::U8, image.step[0]};
}

// ensures: the model file prepared; ends the program with the reader's
//          message when it cannot be read.
inline std::shared_ptr<const PreparedModel> prepared(const std::string& path) {
    ModelRecord record;
    std::string error;
    if (!readModelRecord(path, &record, &error)) {
        std::fprintf(stderr, "%s\n", error.c_str());
        std::exit(1);
    }
    return prepareModel(record, ProblemReport());
}

}  // namespace bench
}  // namespace drovan

#endif
