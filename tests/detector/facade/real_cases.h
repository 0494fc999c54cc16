// The real models and photos that the tests of both interfaces detect on,
// and how they compare detections.
#ifndef DROVAN_TESTS_DETECTOR_FACADE_REAL_CASES_H
#define DROVAN_TESTS_DETECTOR_FACADE_REAL_CASES_H

#include "drovan/detector.hpp"

#include "support/shared_data.h"

#include <gtest/gtest.h>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <iterator>
#include <string>
#include <vector>

namespace realcases {

struct RealCase {
    const char* model;
    const char* image;
};

// Every model on a photo of the shared reference results.
inline const RealCase kRealCases[] = {
    {"person_final", "000061"}, {"inriaperson_final", "000061"}, {"person_final", "000084"},
    {"bicycle_final", "000084"}, {"bus_final", "000034"},         {"car_final", "000034"},
};

// Whether a case is the first of its photo in kRealCases: with small
// fixtures the tests of the reference detections run those only, since
// every model's detection takes the same paths.
inline bool firstOfItsPhoto(const RealCase& c) {
    const auto same = [&c](const RealCase& other) { return std::string(other.image) == c.image; };
    return std::find_if(std::begin(kRealCases), std::end(kRealCases), same) == &c;
}

inline std::string modelPath(const char* name) {
    return testdata::sharedPath(std::string("models/") + name + ".mat");
}
inline std::string imagePath(const char* name) {
    return testdata::sharedPath(std::string("images/") + name + ".jpg");
}

// Every value of every row equal, in the same order.
inline void expectSameDetections(const std::vector<drovan::Detection>& actual,
                                 const std::vector<drovan::Detection>& expected) {
    ASSERT_EQ(actual.size(), expected.size());
    for (size_t i = 0; i < actual.size(); ++i) {
        SCOPED_TRACE("row " + std::to_string(i));
        EXPECT_EQ(actual[i].x1, expected[i].x1);
        EXPECT_EQ(actual[i].y1, expected[i].y1);
        EXPECT_EQ(actual[i].x2, expected[i].x2);
        EXPECT_EQ(actual[i].y2, expected[i].y2);
        EXPECT_EQ(actual[i].score, expected[i].score);
        EXPECT_EQ(actual[i].component, expected[i].component);
    }
}

// The same as expectSameDetections, as one answer (for a child process,
// which reports through its exit status).
inline bool sameDetections(const std::vector<drovan::Detection>& a, const std::vector<drovan::Detection>& b) {
    const auto same = [](const drovan::Detection& p, const drovan::Detection& q) {
        return p.x1 == q.x1 && p.y1 == q.y1 && p.x2 == q.x2 && p.y2 == q.y2 && p.score == q.score &&
               p.component == q.component;
    };
    return std::equal(a.begin(), a.end(), b.begin(), b.end(), same);
}

// A photo made smaller, so that detections from many threads stay quick in
// the sanitizer builds; its objects are small, so tests on it lower the
// threshold by kLowering.
constexpr float kLowering = 1.0f;

// Options whose threshold is the detector's own lowered by kLowering.
inline drovan::Options loweredOptions(const drovan::Detector& detector) {
    drovan::Options options;
    options.threshold = detector.threshold() - kLowering;
    return options;
}

inline cv::Mat smallPhoto(const char* name) {
    cv::Mat image = cv::imread(imagePath(name));
    cv::Mat small;
    cv::resize(image, small, cv::Size(image.cols / 2, image.rows / 2), 0, 0, cv::INTER_AREA);
    return small;
}

}  // namespace realcases

#endif
