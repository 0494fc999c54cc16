// The pyramid on OpenCV's C matrices that the scoring pass still reads.
#include "facade/legacy/pyramid_adapter.h"

#include "features/pyramid.h"

#include <gtest/gtest.h>

#include <random>
#include <string>

namespace {

// The model fields the pyramid reads. intervalInFile is the value a model
// file carries; the record keeps it less one.
void setPyramidFields(Model* model, int sbin, int intervalInFile, int maxHeight, int maxWidth) {
    model->sbin = sbin;
    // A file value of 4 is stored as 3, and a file value of 0 as -1, so the adapter has to add the
    // one back before it uses the number.
    model->interval = intervalInFile - 1;
    // Height comes first, so {5, 11} means 5 rows and 11 columns. The array comes from new[],
    // which is why the test that drops it uses delete[].
    model->maxsize = new int32_t[2]{maxHeight, maxWidth};
}

// The caller owns the image and must release it with cvReleaseImage. The seed fixes the pixels, so
// a failure can be repeated.
IplImage* randomImage(int H, int W, int channels, unsigned seed) {
    IplImage* image = cvCreateImage(cvSize(W, H), IPL_DEPTH_8U, channels);
    std::mt19937 generator(seed);
    std::uniform_int_distribution<int> level(0, 255);
    for (int y = 0; y < H; ++y) {
        for (int x = 0; x < W * channels; ++x) {
            // Rows are widthStep bytes apart, which can exceed W * channels because OpenCV aligns
            // them, so each row start is computed from the step.
            reinterpret_cast<unsigned char*>(image->imageData + y * image->widthStep)[x] =
                static_cast<unsigned char>(level(generator));
        }
    }
    return image;
}

// The view borrows the pixels of the image, so it must not be used after the image is released.
drovan::ImageView viewOf(const IplImage* image) {
    drovan::ImageView view;
    view.data = reinterpret_cast<const unsigned char*>(image->imageData);
    view.rows = image->height;
    view.cols = image->width;
    view.channels = image->nChannels;
    view.step = static_cast<size_t>(image->widthStep);
    return view;
}

// True when the matrix holds the map element for element.
bool sameElements(const CvMatND* mat, const drovan::FeatureMap& map) {
    // Shape and element type are settled first, so the loops below index only elements that both
    // sides have.
    if (mat->dims != 3 || mat->dim[0].size != map.rows || mat->dim[1].size != map.cols ||
        mat->dim[2].size != map.planes || CV_MAT_TYPE(mat->type) != CV_64FC1) {
        return false;
    }
    for (int y = 0; y < map.rows; ++y) {
        for (int x = 0; x < map.cols; ++x) {
            for (int p = 0; p < map.planes; ++p) {
                // The comparison is exact, with no tolerance; a NaN on either side counts as a
                // difference.
                if (cvGetReal3D(mat, y, x, p) != map.at(y, x, p)) {
                    return false;
                }
            }
        }
    }
    return true;
}

}  // namespace

TEST(FeatureMapToMatND, CopiesEveryElement) {
    std::mt19937 generator(9);
    std::uniform_real_distribution<double> value(-2.0, 2.0);
    // The three sizes differ within each shape, so swapped axes fail the shape check; the last two
    // also cover a single row and a single column.
    const int shapes[][3] = {{3, 4, 5}, {1, 7, 32}, {6, 1, 2}};
    for (const int* sizes : shapes) {
        drovan::FeatureMap map(sizes[0], sizes[1], sizes[2]);
        // Values are written through the flat storage but compared through at(), so the check
        // covers the order of the elements too.
        for (size_t e = 0; e < map.values.size(); ++e) {
            map.values[e] = value(generator);
        }
        CvMatND* mat = featureMapToMatND(map);
        EXPECT_TRUE(sameElements(mat, map)) << sizes[0] << " x " << sizes[1] << " x " << sizes[2];
        cvReleaseMatND(&mat);
    }
}

// Padding -1, -1 comes from the model's maxsize; every level is the one the
// pyramid of the engine's types holds.
TEST(PyramidAdapter, HoldsThePyramidWithTheModelsPadding) {
    struct Case {
        const char* what;
        int padx, pady;
        int expectPadx, expectPady;
    };
    // The two maxsize numbers differ so that a swap shows: height 5 must become pady and width 11
    // padx. In the second case a pady of 0 is kept as given, not replaced by 5.
    const Case cases[] = {
        {"padding from maxsize (5, 11)", -1, -1, 11, 5},
        {"padding given", 2, 0, 2, 0},
    };
    IplImage* image = randomImage(90, 120, 3, 5);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Model model;
        setPyramidFields(&model, 8, 4, 5, 11);
        FeaturePyramid adapted(image, &model, c.padx, c.pady);
        EXPECT_EQ(adapted.padx, c.expectPadx);
        EXPECT_EQ(adapted.pady, c.expectPady);
        // The interval passed here is the file's 4, while the model holds 3.
        const drovan::FeaturePyramid pyramid =
            drovan::buildFeaturePyramid(viewOf(image), 8, 4, c.expectPadx, c.expectPady);
        // The level counts must agree before the loop, which indexes both pyramids by the same l.
        ASSERT_EQ(adapted.numlevels, pyramid.numlevels);
        for (int l = 0; l < pyramid.numlevels; ++l) {
            EXPECT_EQ(adapted.scales[l], pyramid.scales[l]) << "level " << l;
            EXPECT_TRUE(sameElements(adapted.maps[l], pyramid.maps[l])) << "level " << l;
        }
    }
    cvReleaseImage(&image);
}

// A model that gives nothing to compute or no padding leaves the pyramid
// without levels instead of dividing by zero or reading a missing array.
TEST(PyramidAdapter, UnusableModelGivesNoLevels) {
    struct Case {
        const char* what;
        int sbin, intervalInFile;
        bool maxsize;
    };
    const Case cases[] = {
        {"interval 0", 8, 0, true},
        {"interval negative", 8, -3, true},
        {"no maxsize", 8, 10, false},
        {"cell size 0", 0, 10, true},
    };
    IplImage* image = randomImage(60, 60, 3, 8);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Model model;
        setPyramidFields(&model, c.sbin, c.intervalInFile, 5, 11);
        // setPyramidFields always allocates maxsize, so this case frees it and leaves a null
        // pointer for the adapter to meet.
        if (!c.maxsize) {
            delete[] model.maxsize;
            model.maxsize = nullptr;
        }
        // Padding of -1, -1 makes the adapter turn to maxsize, which the "no maxsize" case depends
        // on.
        FeaturePyramid pyramid(image, &model, -1, -1);
        EXPECT_EQ(pyramid.numlevels, 0);
        // Even with zero levels both arrays must exist, so an empty pyramid is told by numlevels
        // and not by a null pointer.
        EXPECT_NE(pyramid.maps, nullptr);
        EXPECT_NE(pyramid.scales, nullptr);
    }
    cvReleaseImage(&image);
}

// A one-channel image makes the stages report invalid input, yet the pyramid still has its four
// levels, each with a 4 x 4 map whose corner holds 1.0 in plane 31.
TEST(PyramidAdapter, PrintsTheStagesMessagesOnStandardOutput) {
    Model model;
    setPyramidFields(&model, 8, 2, 1, 1);
    IplImage* grey = randomImage(50, 50, 1, 3);
    // Capture starts before the constructor because the pyramid is built, and the messages
    // printed, inside it.
    testing::internal::CaptureStdout();
    FeaturePyramid pyramid(grey, &model, -1, -1);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Invalid input\nInvalid input\n");
    ASSERT_EQ(pyramid.numlevels, 4);
    for (int l = 0; l < pyramid.numlevels; ++l) {
        EXPECT_EQ(pyramid.maps[l]->dim[0].size, 4);
        EXPECT_EQ(pyramid.maps[l]->dim[1].size, 4);
        EXPECT_EQ(cvGetReal3D(pyramid.maps[l], 0, 0, 31), 1.0);
    }
    cvReleaseImage(&grey);
}
