/*
 * Checks the text and files that report detections: object names taken from model paths, the
 * printed score lines, the detections file block, and the tagged and cut images saved to disk. Two
 * helpers supply the input, a matrix of detections and an image whose pixels reveal their
 * position. The tests hand these to the output functions and compare captured streams, string
 * streams or files read back with exact expectations. Name splitting and box clipping are tested
 * alone first, since the names and sizes of the saved images rest on the same rules. Matrices are
 * released by the test that made them, and image headers borrow the pixels of a cv::Mat that has
 * to outlive them.
 */
#include "output.h"
#include "drovan.h"
#include "support/shared_data.h"
#include "tools/common/program_runner.h"

#include <gtest/gtest.h>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>

#include <cmath>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

// A detection matrix as Drovan::detect makes it: single precision, columns
// x1 y1 x2 y2 score component.
CvMat* detectionMatrix(const std::vector<std::vector<float>>& rows) {
    // The caller owns the matrix and releases it with cvReleaseMat. Each inner vector must hold at
    // least six values, as the copy below indexes them unchecked.
    CvMat* m = cvCreateMat(static_cast<int>(rows.size()), 6, CV_32FC1);
    for (size_t i = 0; i < rows.size(); ++i) {
        for (int c = 0; c < 6; ++c) {
            CV_MAT_ELEM(*m, float, static_cast<int>(i), c) = rows[i][c];
        }
    }
    return m;
}

// Every pixel differs from its neighbours and across channels, so a cut
// taken one pixel off, transposed or from the wrong channel is told apart.
cv::Mat patternImage(int rows, int cols) {
    cv::Mat m(rows, cols, CV_8UC3);
    for (int y = 0; y < rows; ++y) {
        for (int x = 0; x < cols; ++x) {
            // The casts wrap modulo 256: at x = 79, y = 59 the third channel is 237 + 413 = 650,
            // stored as 138. The first two channels hold plain x and y for the sizes used here, so
            // they alone identify a pixel.
            m.at<cv::Vec3b>(y, x) =
                cv::Vec3b(static_cast<uchar>(x), static_cast<uchar>(y), static_cast<uchar>(x * 3 + y * 7));
        }
    }
    return m;
}

// The expected names follow from cutting the whole path at its last "_" and then dropping the
// folders. That is why "my_models/car.mat" gives "my": its last "_" lies in the folder name.
// Without any "_" the file name stays whole, so "ubf.mat" does not become "upper body", and a
// backslash does not separate folders.
TEST(ObjectName, FollowsTheModelFileName) {
    const struct {
        const char* modelPath;
        const char* name;
    } cases[] = {
        {"models/person_final.mat", "person"},
        {"/data/ubf_2013.mat", "upper body"},
        {"models/inria_person_final.mat", "inria_person"},
        {"car.mat", "car.mat"},
        {"my_models/car.mat", "my"},
        {"models\\person_final.mat", "models\\person"},
        {"ubf.mat", "ubf.mat"},
        {"x/ubf_a/b_c.mat", "b"},
        {"", ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(getObjectName(c.modelPath), c.name) << c.modelPath;
    }
}

TEST(ReportLines, OneLinePerDetectionInMatrixOrderWithDefaultNumberFormat) {
    // The scores cover the default stream format of six significant digits: 100.0 loses its
    // decimals, while 0.000012345 and 1234567 switch to exponent form. The fourth row has
    // component 1, so its line number 4 must come from the row position and not from the last
    // column.
    CvMat* m = detectionMatrix({{1, 2, 3, 4, -1.44607f, 1},
                                {5, 6, 7, 8, 100.0f, 2},
                                {9, 10, 11, 12, 0.000012345f, 3},
                                {0, 0, 1, 1, 1234567.0f, 1}});
    testing::internal::CaptureStdout();
    // The count is smaller than the four rows of the matrix, so the last row must not be printed.
    printDetections("models/person_final.mat", m, 3);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "  - person 1, score = -1.44607\n"
              "  - person 2, score = 100\n"
              "  - person 3, score = 1.2345e-05\n");
    testing::internal::CaptureStdout();
    printDetections("ubf_x.mat", m, 4);
    const std::string lines = testing::internal::GetCapturedStdout();
    EXPECT_NE(lines.find("  - upper body 4, score = 1.23457e+06\n"), std::string::npos) << lines;
    cvReleaseMat(&m);
}

TEST(DetectionsFileBlock, CountThenRowsFromLastToFirst) {
    // The sixth column differs from row to row but must not reach the file, which holds the four
    // corners and the score.
    CvMat* m = detectionMatrix({{170, -168, 338, 295, -1.44607f, 3},
                                {10.5f, 20.25f, 300, 400, 0.5f, 1},
                                {-7, 1e7f, 2, 3, -0.000123456f, 2}});
    std::ostringstream out;
    writeDetections(out, m, 3);
    EXPECT_EQ(out.str(),
              "3\n"
              "-7 1e+07 2 3 -0.000123456\n"
              "10.5 20.25 300 400 0.5\n"
              "170 -168 338 295 -1.44607\n");
    // A count below the row count writes only the first rows, still reversed.
    std::ostringstream part;
    writeDetections(part, m, 2);
    EXPECT_EQ(part.str(), "2\n10.5 20.25 300 400 0.5\n170 -168 338 295 -1.44607\n");
    cvReleaseMat(&m);
}

TEST(SaveNames, SplitAtTheLastDotOfTheFileName) {
    // The folder is what precedes the last "/". A bare file name has none, and the whole path then
    // stands in as folder, extension included: "street.jpg" gives "street.jpg". A leading dot
    // counts as the last dot too, so ".hidden" is all extension and the stem ends at the slash.
    const struct {
        const char* basePath;
        const char* folder;
        const char* stem;
        const char* extension;
    } cases[] = {
        {"photos/street.jpg", "photos", "photos/street", ".jpg"},
        {"street.jpg", "street.jpg", "street", ".jpg"},
        {"/a/b/clip.avi_frix000.png", "/a/b", "/a/b/clip.avi_frix000", ".png"},
        {"photos/street.view.JPEG", "photos", "photos/street.view", ".JPEG"},
        // No "." in the file name: the whole path is the stem, saved as PNG,
        // also when a folder name holds a ".".
        {"photos/street", "photos", "photos/street", ".png"},
        {"street", "street", "street", ".png"},
        {"my.photos/street", "my.photos", "my.photos/street", ".png"},
        {"./street", ".", "./street", ".png"},
        {"photos/.hidden", "photos", "photos/", ".hidden"},
    };
    for (const auto& c : cases) {
        const SaveNames names = saveNamesFor(c.basePath);
        EXPECT_EQ(names.folder, c.folder) << c.basePath;
        EXPECT_EQ(names.stem, c.stem) << c.basePath;
        EXPECT_EQ(names.extension, c.extension) << c.basePath;
    }
}

// Width and height are truncated from the difference of the corners, not taken between truncated
// corners: 40.2 - 10.7 = 29.5 gives 29, where 40 - 10 would give 30. Clipping comes after: from
// -7.5 to 2.6 the left edge is -7 and the width 10, so the box ends at 3 and 3 columns remain.
// Rounding down to -8 would leave 2.
TEST(CutRegion, BoxIsTruncatedThenClippedToTheImage) {
    const int W = 100;
    const int H = 80;
    const struct {
        const char* what;
        double x1, y1, x2, y2;
        int x, y, width, height;
    } cases[] = {
        {"inside", 10, 20, 40, 60, 10, 20, 30, 40},
        {"corners right to left and bottom to top", 40, 60, 10, 20, 10, 20, 30, 40},
        {"fractional corners", 10.7, 5.2, 40.2, 30.9, 10, 5, 29, 25},
        {"reaches past the left and top", -15, -5, 20, 10, 0, 0, 20, 10},
        {"negative fraction truncates toward zero", -7.5, 0, 2.6, 10, 0, 0, 3, 10},
        {"reaches past the right and bottom", 90, 70, 120, 95, 90, 70, 10, 10},
        {"covers the whole image and more", -50, -50, 300, 300, 0, 0, W, H},
        {"wholly left of the image", -40, 10, -10, 20, 0, 0, 0, 0},
        {"wholly below the image", 10, 80, 20, 120, 0, 0, 0, 0},
        {"zero width", 30, 10, 30, 50, 0, 0, 0, 0},
        {"less than a pixel high", 30, 10, 50, 10.9, 0, 0, 0, 0},
        {"far beyond int range", -1e30, -1e30, 1e30, 1e30, 0, 0, W, H},
        {"not a number", std::nan(""), 0, 10, 10, 0, 0, 0, 0},
    };
    for (const auto& c : cases) {
        const CvRect r = cutRegion(c.x1, c.y1, c.x2, c.y2, W, H);
        // An empty region needs just one side of zero; its position and other side are left open,
        // so the exact comparisons are skipped.
        if (c.width == 0) {
            EXPECT_TRUE(r.width == 0 || r.height == 0) << c.what;
            continue;
        }
        EXPECT_EQ(r.x, c.x) << c.what;
        EXPECT_EQ(r.y, c.y) << c.what;
        EXPECT_EQ(r.width, c.width) << c.what;
        EXPECT_EQ(r.height, c.height) << c.what;
    }
}

TEST(SaveImages, TaggedImageTakesTheExtensionsFormat) {
    const std::string dir = testdata::scratchDir("save_tagged");
    const cv::Mat pattern = patternImage(30, 40);
    // cvIplImage makes a header over the pixels of pattern without copying them. Nothing has to be
    // released, but pattern must stay alive while image is used.
    IplImage image = cvIplImage(pattern);

    EXPECT_EQ(saveImages(&image, dir + "/street.png", 0, nullptr), dir);
    const cv::Mat png = cv::imread(dir + "/street_tagged.png", cv::IMREAD_UNCHANGED);
    ASSERT_FALSE(png.empty());
    // PNG is lossless, so the largest difference of any channel value must be exactly zero.
    EXPECT_EQ(cv::norm(png, pattern, cv::NORM_INF), 0.0);

    // JPEG changes pixel values, so the file is recognised by its first bytes instead of by
    // comparing pixels.
    saveImages(&image, dir + "/street.jpg", 0, nullptr);
    const std::string jpeg = programs::readFile(dir + "/street_tagged.jpg");
    ASSERT_GE(jpeg.size(), 3u);
    EXPECT_EQ(jpeg.substr(0, 3), "\xFF\xD8\xFF");  // JPEG start-of-image marker

    // No extension: the suffix is appended and the file is a PNG.
    saveImages(&image, dir + "/street", 0, nullptr);
    EXPECT_EQ(programs::readFile(dir + "/street_tagged.png").substr(1, 3), "PNG");

    // Modes other than 0 and 1, and cut images without detections, save
    // nothing.
    const std::string other = testdata::scratchDir("save_other");
    // The folder is returned even when nothing is saved.
    EXPECT_EQ(saveImages(&image, other + "/x.png", 2, nullptr), other);
    EXPECT_EQ(saveImages(&image, other + "/x.png", 1, nullptr), other);
    EXPECT_TRUE(fs::is_empty(other));
}

TEST(SaveImages, CutImagesHoldTheBoxPixelsNumberedByRow) {
    const std::string dir = testdata::scratchDir("save_cut");
    const cv::Mat pattern = patternImage(60, 80);
    IplImage image = cvIplImage(pattern);
    CvMat* m = detectionMatrix({
        {10, 5, 30, 25, 1.0f, 1},       // cut1: plain box
        {30, 25, 10, 5, 0.5f, 1},       // cut2: same box, corners reversed
        {10.7f, 5.2f, 40.2f, 30.9f, 0, 1},  // cut3: fractional corners
        {-200, -200, -100, -100, 0, 1}, // wholly outside: no cut4
        {70, 50, 95, 75, 0, 1},         // cut5: reaches past right and bottom
    });

    // The box outside the image is skipped silently: it must cause neither a warning nor a
    // failure.
    testing::internal::CaptureStderr();
    // Starting from -1 shows that saveImages itself sets the count to 0.
    int failures = -1;
    EXPECT_EQ(saveImages(&image, dir + "/frame.png", 1, m, &failures), dir);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(failures, 0);

    // The last region is the box of 25 by 25 pixels at (70, 50), clipped to the 80 by 60 image: 80
    // - 70 and 60 - 50 leave 10 by 10.
    const struct {
        const char* file;
        cv::Rect region;
    } expected[] = {
        {"frame_cut1.png", cv::Rect(10, 5, 20, 20)},
        {"frame_cut2.png", cv::Rect(10, 5, 20, 20)},
        {"frame_cut3.png", cv::Rect(10, 5, 29, 25)},
        {"frame_cut5.png", cv::Rect(70, 50, 10, 10)},
    };
    for (const auto& e : expected) {
        const cv::Mat cut = cv::imread(dir + "/" + e.file, cv::IMREAD_UNCHANGED);
        ASSERT_FALSE(cut.empty()) << e.file;
        // The sizes must agree before cv::norm runs, as it throws on arrays of different size.
        ASSERT_EQ(cut.size(), e.region.size()) << e.file;
        EXPECT_EQ(cv::norm(cut, pattern(e.region), cv::NORM_INF), 0.0) << e.file;
    }
    // Numbers belong to matrix rows, so a skipped row leaves a gap instead of moving the later
    // ones up.
    EXPECT_FALSE(fs::exists(dir + "/frame_cut4.png"));
    EXPECT_FALSE(fs::exists(dir + "/frame_cut0.png"));
    cvReleaseMat(&m);
}

TEST(SaveImages, CutImagesKeepDepthAndChannelsOfTheImage) {
    const std::string dir = testdata::scratchDir("save_cut_grey");
    cv::Mat grey(20, 20, CV_8UC1);
    for (int y = 0; y < 20; ++y) {
        for (int x = 0; x < 20; ++x) {
            // The largest value is 19 * 10 + 19 = 209, so nothing wraps.
            grey.at<uchar>(y, x) = static_cast<uchar>(x * 10 + y);
        }
    }
    IplImage image = cvIplImage(grey);
    CvMat* m = detectionMatrix({{2, 3, 12, 8, 0, 1}});
    saveImages(&image, dir + "/g.png", 1, m);
    // IMREAD_UNCHANGED matters here: the default mode would turn a grey file into three channels
    // and hide what was saved.
    const cv::Mat cut = cv::imread(dir + "/g_cut1.png", cv::IMREAD_UNCHANGED);
    ASSERT_FALSE(cut.empty());
    EXPECT_EQ(cut.channels(), 1);
    EXPECT_EQ(cv::norm(cut, grey(cv::Rect(2, 3, 10, 5)), cv::NORM_INF), 0.0);
    cvReleaseMat(&m);
}

TEST(SaveImages, UnwritableFilesAreReportedAndCounted) {
    const std::string dir = testdata::scratchDir("save_fail");
    const cv::Mat pattern = patternImage(10, 10);
    IplImage image = cvIplImage(pattern);
    CvMat* m = detectionMatrix({{0, 0, 5, 5, 0, 1}, {2, 2, 8, 8, 0, 1}});
    const std::string base = dir + "/missing folder/p.png";

    testing::internal::CaptureStderr();
    // The count is set afresh by each call, not added up: the calls below give 1, then 2 for two
    // cut images, then 1 again.
    int failures = 0;
    saveImages(&image, base, 0, nullptr, &failures);
    EXPECT_EQ(failures, 1);
    saveImages(&image, base, 1, m, &failures);
    EXPECT_EQ(failures, 2);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "WARNING: cannot save image " + dir + "/missing folder/p_tagged.png\n"
              "WARNING: cannot save image " + dir + "/missing folder/p_cut1.png\n"
              "WARNING: cannot save image " + dir + "/missing folder/p_cut2.png\n");

    // An extension that names no image format cannot be written either.
    testing::internal::CaptureStderr();
    // This folder exists, so the failure comes from the extension alone.
    saveImages(&image, dir + "/p.notanimage", 0, nullptr, &failures);
    EXPECT_EQ(failures, 1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "WARNING: cannot save image " + dir + "/p_tagged.notanimage\n");
    cvReleaseMat(&m);
}

TEST(SaveImages, NamesWithSpacesAndNonAsciiCharacters) {
    const std::string dir = testdata::scratchDir("save_names") + "/f\xc3\xbc" "r alle";
    // The folder has to exist beforehand, because saving into a missing one fails.
    fs::create_directories(dir);
    const cv::Mat pattern = patternImage(12, 12);
    IplImage image = cvIplImage(pattern);
    CvMat* m = detectionMatrix({{1, 1, 6, 6, 0, 1}});
    // The literal is split because "e" is a hex digit and would otherwise be read as part of the
    // escape before it.
    const std::string base = dir + "/stra\xc3\x9f" "e 1.png";
    EXPECT_EQ(saveImages(&image, base, 0, nullptr), dir);
    saveImages(&image, base, 1, m);
    EXPECT_TRUE(fs::exists(dir + "/stra\xc3\x9f" "e 1_tagged.png"));
    EXPECT_TRUE(fs::exists(dir + "/stra\xc3\x9f" "e 1_cut1.png"));
    cvReleaseMat(&m);
}

TEST(VersionLine, NamesTheLibraryVersion) {
    testing::internal::CaptureStdout();
    printVersion();
    // The whole line is compared, so a new library version has to be entered here as well.
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Running libDrovan version 0.2.7\n");
}

}  // namespace
