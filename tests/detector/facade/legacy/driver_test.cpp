/*
 * Runs detection through both the Drovan methods and the free function makeDetection, and checks
 * the returned threshold, the result pointer and the text on stderr. The result pointer starts at
 * a marker address in the failure and threshold tests, which separates a call that never wrote it
 * from one that wrote null for no detections. Most cases use a small generated model and a
 * checkerboard image, while the last test runs a real model on a real picture.
 */
#include "drovan.h"
#include "support/mat_fixture.h"
#include "support/shared_data.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// This address is only compared and must not be dereferenced. Null would not do as the starting
// value, because null is itself a valid result meaning no detections.
CvMat* const kUntouched = reinterpret_cast<CvMat*>(0x1);

TEST(Detect, WithoutAModelReportsAndReturnsTheMissingModelMarker) {
    Drovan drovan;
    IplImage* image = cvCreateImage(cvSize(64, 64), IPL_DEPTH_8U, 3);
    cvSetZero(image);
    struct Case {
        const char* name;
        // Lambdas without captures convert to this plain function pointer, so both overloads of
        // detect fit in one table and share the same checks.
        float (*call)(Drovan&, IplImage*, CvMat**);
    };
    const Case cases[] = {
        {"default overlap", [](Drovan& d, IplImage* i, CvMat** r) { return d.detect(i, -1.0f, r); }},
        {"given overlap", [](Drovan& d, IplImage* i, CvMat** r) { return d.detect(i, -1.0f, 0.3, r); }},
    };
    for (const Case& c : cases) {
        CvMat* result = kUntouched;
        // The capture is opened right before the call and closed right after it, so the string
        // holds only what this call printed.
        testing::internal::CaptureStderr();
        const float used = c.call(drovan, image, &result);
        const std::string err = testing::internal::GetCapturedStderr();
        // 999999 is below 2^24, so a float holds it exactly and EXPECT_EQ is enough. The negative
        // value marks a missing model; the positive one, in the next test, marks an unreadable
        // image.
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
    // No model is loaded either, so getting the image message instead of the model message shows
    // which check comes first.
    const float used = drovan.detect("/nonexistent/picture.jpg", -1.0f, &result);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(used, 999999.0f);
    EXPECT_EQ(result, kUntouched);
    EXPECT_EQ(err, "Cannot load image [Drovan::detect]\n");
}

// A model file without a threshold entry, and one with -0.5.
std::string tinyModelPath(bool withThreshold) {
    // Both variants are written as tiny.mat, so they need separate directories to keep one from
    // replacing the other.
    const std::string dir = testdata::scratchDir(withThreshold ? "driver_threshold" : "driver_no_threshold");
    matfixture::ModelContents contents = matfixture::tinyGrammar();
    if (!withThreshold) {
        contents.omit.insert("thresh");
    }
    return matfixture::writeModelFileIn(dir, "tiny.mat", contents);
}

IplImage* greyCheckerImage(int channels, int depth) {
    IplImage* image = cvCreateImage(cvSize(96, 80), depth, channels);
    cvSetZero(image);
    for (int y = 0; y < 80; ++y) {
        for (int x = 0; x < 96; ++x) {
            // Squares are 12 pixels wide: (12, 0) gives 1 + 0, which is odd and bright, while (12,
            // 12) gives 2 and stays black. cvScalarAll fills four channels, so the same code
            // serves images of one to four channels. The caller releases the image.
            if (((x / 12) + (y / 12)) % 2) {
                cvSet2D(image, y, x, cvScalarAll(200));
            }
        }
    }
    return image;
}

// The default marker stands for the model's own threshold, -1 when the file
// has none; any other value comes back as it was given.
TEST(MakeDetection, ThresholdMarkerTakesTheModelsOwnThreshold) {
    struct Case {
        bool withThreshold;
        float given;
        float used;
    };
    // The marker is 2^31, which a float holds exactly. 2^32 in the last case shows that another
    // huge value is not taken for the marker.
    const Case cases[] = {
        {true, 2147483648.0f, -0.5f},
        {false, 2147483648.0f, -1.0f},
        {true, 0.25f, 0.25f},
        {true, 4294967296.0f, 4294967296.0f},
    };
    IplImage* image = greyCheckerImage(3, IPL_DEPTH_8U);
    for (const Case& c : cases) {
        const std::string path = tinyModelPath(c.withThreshold);
        CvMat* result = kUntouched;
        EXPECT_EQ(makeDetection(&result, image, path, c.given), c.used) << c.given;
        EXPECT_NE(result, kUntouched);
        // cvReleaseMat accepts a null matrix, so a run without detections needs no branch.
        cvReleaseMat(&result);

        Drovan drovan(path);
        result = kUntouched;
        EXPECT_EQ(drovan.detect(image, c.given, &result), c.used) << c.given;
        cvReleaseMat(&result);
    }
    cvReleaseImage(&image);
}

// The detector works on three-channel images of 8-bit, float or double
// depth; anything else is refused with a message and no detections instead
// of being read as if it were such an image.
TEST(MakeDetection, ImagesOfOtherKindsAreRefusedWithoutDetections) {
    struct Case {
        int channels;
        int depth;
        bool refused;
    };
    const Case cases[] = {
        {1, IPL_DEPTH_8U, true},  {4, IPL_DEPTH_8U, true},   {3, IPL_DEPTH_16U, true},
        {3, IPL_DEPTH_8U, false}, {3, IPL_DEPTH_32F, false}, {3, IPL_DEPTH_64F, false},
    };
    // One detector serves all the cases, with the refused images first, so the accepted ones also
    // show that a refusal leaves it usable.
    Drovan drovan(tinyModelPath(true));
    for (const Case& c : cases) {
        IplImage* image = greyCheckerImage(c.channels, c.depth);
        CvMat* result = kUntouched;
        testing::internal::CaptureStderr();
        const float used = drovan.detect(image, -0.5f, &result);
        const std::string err = testing::internal::GetCapturedStderr();
        // The given threshold comes back even when the image is refused, so the return value alone
        // does not reveal a refusal.
        EXPECT_EQ(used, -0.5f);
        EXPECT_NE(result, kUntouched);
        if (c.refused) {
            EXPECT_EQ(result, nullptr) << c.channels << " channels, depth " << c.depth;
            EXPECT_EQ(err, "ERROR: the image must have three channels of 8-bit, float or double depth.\n");
        } else {
            EXPECT_EQ(err, "") << c.channels << " channels, depth " << c.depth;
        }
        cvReleaseMat(&result);
        cvReleaseImage(&image);
    }
}

// The detection matrix carries the score in column 4 and the component in
// column 5, rows best first, in single precision.
TEST(MakeDetection, MatrixHoldsScoreThenComponentBestFirst) {
    REQUIRE_SHARED_DATA();
    IplImage* image = dvLoadImage(testdata::sharedPath("images/000084.jpg").c_str(), 1);
    ASSERT_NE(image, nullptr);
    Drovan drovan(testdata::sharedPath("models/person_final.mat"));
    CvMat* result = nullptr;
    drovan.detect(image, 2147483648.0f, &result);
    ASSERT_NE(result, nullptr);
    EXPECT_EQ(CV_MAT_TYPE(result->type), CV_32FC1);
    EXPECT_EQ(result->cols, 6);
    for (int i = 0; i < result->rows; ++i) {
        const double component = cvGetReal2D(result, i, 5);
        // Components count from 1. The comparison with the truncated value below makes sure that
        // the float column holds a whole number.
        EXPECT_GE(component, 1) << "row " << i;
        EXPECT_LE(component, 6) << "row " << i;
        EXPECT_EQ(component, static_cast<int>(component)) << "row " << i;
        if (i > 0) {
            // Equal scores in neighbouring rows are allowed.
            EXPECT_GE(cvGetReal2D(result, i - 1, 4), cvGetReal2D(result, i, 4)) << "row " << i;
        }
    }
    // The tolerance is half a unit of the fifth decimal, so the best score has to round to
    // 1.00246.
    EXPECT_NEAR(cvGetReal2D(result, 0, 4), 1.00246, 5e-6);
    cvReleaseMat(&result);
    cvReleaseImage(&image);
}

}  // namespace
