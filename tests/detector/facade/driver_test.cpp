/*
 * Checks how the C-style interface reports two failures: a detection without a model, and an image
 * path that cannot be read. In both, the caller's result pointer must stay as it was, while the
 * return value and the exact text on stderr tell the failures apart.
 */
#include "drovan.h"

#include <gtest/gtest.h>

namespace {

// A marker address that is compared but not dereferenced. Starting from a null pointer would hide
// a call that overwrites the result with null.
CvMat* const kUntouched = reinterpret_cast<CvMat*>(0x1);

TEST(Detect, WithoutAModelReportsAndReturnsTheMissingModelMarker) {
    Drovan drovan;
    IplImage* image = cvCreateImage(cvSize(64, 64), IPL_DEPTH_8U, 3);
    cvSetZero(image);
    struct Case {
        const char* name;
        float (*call)(Drovan&, IplImage*, CvMat**);
    };
    const Case cases[] = {
        {"default overlap", [](Drovan& d, IplImage* i, CvMat** r) { return d.detect(i, -1.0f, r); }},
        {"given overlap", [](Drovan& d, IplImage* i, CvMat** r) { return d.detect(i, -1.0f, 0.3, r); }},
    };
    for (const Case& c : cases) {
        CvMat* result = kUntouched;
        testing::internal::CaptureStderr();
        const float used = c.call(drovan, image, &result);
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(used, -999999.0f) << c.name;
        EXPECT_EQ(result, kUntouched) << c.name;
        EXPECT_EQ(err, "ERROR: model must be set before calling this method.\n") << c.name;
    }
    cvReleaseImage(&image);
}

TEST(Detect, UnreadableImagePathIsReportedBeforeTheModelIsLookedAt) {
    Drovan drovan;
    CvMat* result = kUntouched;
    testing::internal::CaptureStderr();
    const float used = drovan.detect("/nonexistent/picture.jpg", -1.0f, &result);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(used, 999999.0f);
    EXPECT_EQ(result, kUntouched);
    EXPECT_EQ(err, "Cannot load image [Drovan::detect]\n");
}

}  // namespace
