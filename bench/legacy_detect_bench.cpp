// What a detection through drovan.h spends on turning its Model into a
// prepared model: the record conversion and the preparation, against the
// whole detection of the facade, for every shared model on every shared
// photo.
//
// usage: legacy_detect_bench [rounds] [data folder]
//   rounds: repetitions of every measurement (default 5); the fastest
//           counts, and the two measurements take turns.
//   data folder: the shared data (default ../shared/data beside the source).
//
// Prints per model and photo the fastest conversion of the Model into a
// record, the fastest preparation of that record and the fastest detection
// (Drovan::detect with the model's threshold, which includes whatever
// preparation the facade does) in milliseconds, and the first two together
// as a share of the detection.

#include "drovan.h"
#include "facade/legacy/record_conversion.h"
#include "grammar/prepared_model.h"

#include <opencv2/core/core_c.h>
#include <opencv2/imgcodecs.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <string>

namespace {

using Clock = std::chrono::steady_clock;

double millisecondsSince(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

struct Preparation {
    double conversion;
    double preparation;
};

Preparation preparationMilliseconds(const Model& model) {
    const Clock::time_point start = Clock::now();
    const drovan::ModelRecord record = drovan::fromLegacyModel(model);
    const double conversion = millisecondsSince(start);
    const Clock::time_point converted = Clock::now();
    const auto prepared = drovan::prepareModel(record, drovan::ProblemReport());
    const double preparation = millisecondsSince(converted);
    return prepared ? Preparation{conversion, preparation}
                    : Preparation{std::numeric_limits<double>::infinity(), std::numeric_limits<double>::infinity()};
}

double detectionMilliseconds(Drovan& facade, IplImage* image) {
    CvMat* result = nullptr;
    const Clock::time_point start = Clock::now();
    facade.detect(image, 2147483648.0f, &result);
    const double ms = millisecondsSince(start);
    cvReleaseMat(&result);
    return ms;
}

}  // namespace

int main(int argc, char** argv) {
    const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
    const std::string data = argc > 2 ? argv[2] : std::string(DROVAN_SOURCE_DIR) + "/../shared/data";
    const char* const models[] = {"person_final", "inriaperson_final", "bicycle_final", "bus_final", "car_final"};
    const char* const photos[] = {"000034", "000061", "000084"};
    std::printf("%-18s %-7s %12s %12s %12s %8s\n", "model", "photo", "convert ms", "prepare ms", "detect ms",
                "share");
    for (const char* name : models) {
        const std::string path = data + "/models/" + name + ".mat";
        Drovan facade(path);
        const Model model(path);
        for (const char* photo : photos) {
            cv::Mat image = cv::imread(data + "/images/" + photo + ".jpg");
            if (image.empty()) {
                std::fprintf(stderr, "cannot read %s\n", photo);
                return 1;
            }
            IplImage header = cvIplImage(image);
            const double none = std::numeric_limits<double>::infinity();
            Preparation fastest{none, none};
            double detect = none;
            for (int r = 0; r < rounds; ++r) {
                const Preparation p = preparationMilliseconds(model);
                fastest = {std::min(fastest.conversion, p.conversion), std::min(fastest.preparation, p.preparation)};
                detect = std::min(detect, detectionMilliseconds(facade, &header));
            }
            const double both = fastest.conversion + fastest.preparation;
            std::printf("%-18s %-7s %12.3f %12.3f %12.3f %7.2f%%\n", name, photo, fastest.conversion,
                        fastest.preparation, detect, 100 * both / detect);
        }
    }
    return 0;
}
