/*
 * Checks what drawDetections leaves in an image by reading single pixels back. The tests put rows
 * into a float matrix, draw them on a black image and work out separately which colour and label
 * position to expect. The colour helper replays the global rand() sequence from a fixed seed and
 * the label helper measures text with its own font, so both have to stay in step with the drawing
 * code.
 */
#include "drovan.h"

#include <gtest/gtest.h>
#include <opencv2/imgproc/imgproc_c.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

struct Row {
    float x1, y1, x2, y2, score, component;
};

// The caller owns the matrix and releases it. The values are copied in the field order of Row, so
// the score lands in column 4 and the component in column 5.
CvMat* detectionMatrix(const std::vector<Row>& rows) {
    CvMat* m = cvCreateMat(static_cast<int>(rows.size()), 6, CV_32FC1);
    for (size_t i = 0; i < rows.size(); ++i) {
        const float values[6] = {rows[i].x1, rows[i].y1, rows[i].x2, rows[i].y2, rows[i].score, rows[i].component};
        for (int c = 0; c < 6; ++c) {
            CV_MAT_ELEM(*m, float, i, c) = values[c];
        }
    }
    return m;
}

IplImage* blackImage() {
    IplImage* image = cvCreateImage(cvSize(200, 160), IPL_DEPTH_8U, 3);
    cvSetZero(image);
    return image;
}

// The colour of the n-th box (0-based) after the fixed seed.
CvScalar expectedColour(int n) {
    // Seeding again replays the sequence from its start, and the loop discards the triples of the
    // earlier boxes. For n = 1 it draws six numbers and keeps the last three.
    srand(123456);
    int b = 0, g = 0, r = 0;
    for (int i = 0; i <= n; ++i) {
        b = rand() % 256;
        g = rand() % 256;
        r = rand() % 256;
    }
    return cvScalar(b, g, r, 0);
}

bool hasColour(const IplImage* image, int y, int x, CvScalar colour) {
    // cvGet2D takes the row before the column. The comparison has no tolerance, so a blended pixel
    // does not count as the colour.
    const CvScalar p = cvGet2D(image, y, x);
    return p.val[0] == colour.val[0] && p.val[1] == colour.val[1] && p.val[2] == colour.val[2];
}

CvSize labelSize(const std::string& label) {
    CvFont font;
    cvInitFont(&font, CV_FONT_HERSHEY_DUPLEX, 0.4, 0.6, 0, 1, CV_AA);
    CvSize size;
    int baseline = 0;
    cvGetTextSize(label.c_str(), &font, &size, &baseline);
    return size;
}

TEST(DrawDetections, ReturnsTheRowCountAndRepeatsTheSameColours) {
    Drovan drovan;
    CvMat* dets = detectionMatrix({{40, 60, 90, 120, 0.5f, 1}, {100, 50, 150, 100, -0.25f, 2}});
    IplImage* first = blackImage();
    IplImage* second = blackImage();
    EXPECT_EQ(drovan.drawDetections(first, dets), 2);
    rand();   // whatever happens to the generator in between
    EXPECT_EQ(drovan.drawDetections(second, dets), 2);
    // The L1 norm sums absolute differences, so zero means identical pixels. The extra rand() call
    // would shift the second picture's colours if drawing did not start from the seed again.
    EXPECT_EQ(cvNorm(first, second, CV_L1), 0.0);
    // The outline of each box is drawn in its own colour from the fixed seed.
    EXPECT_TRUE(hasColour(first, 90, 40, expectedColour(0)));
    EXPECT_TRUE(hasColour(first, 75, 150, expectedColour(1)));
    cvReleaseImage(&first);
    cvReleaseImage(&second);
    cvReleaseMat(&dets);
}

// The filled label background spans tw + 3 pixels on its outer row, so its
// ends tell which text was measured and where the label was placed.
TEST(DrawDetections, PlacesLabelsAboveBelowOrRightAligned) {
    struct Case {
        const char* name;
        Row row;
        std::string label;
        bool below;
        bool rightAligned;
    };
    const std::vector<Case> cases = {
        {"above, with component", {40, 60, 90, 120, 0.5f, 3}, "0.500 [3]", false, false},
        {"component 0 has no bracket", {40, 60, 90, 120, 0.5f, 0}, "0.500", false, false},
        {"negative component has no bracket", {40, 60, 90, 120, -1.25f, -2}, "-1.250", false, false},
        {"top edge puts it below", {40, 3, 90, 50, 0.5f, 1}, "0.500 [1]", true, false},
        {"left edge aligns it to the right end", {0, 60, 90, 120, 0.5f, 1}, "0.500 [1]", false, true},
    };
    for (const Case& c : cases) {
        Drovan drovan;
        CvMat* dets = detectionMatrix({c.row});
        IplImage* image = blackImage();
        drovan.drawDetections(image, dets);
        const CvScalar colour = expectedColour(0);
        const CvSize text = labelSize(c.label);
        const int minX = static_cast<int>(std::min(c.row.x1, c.row.x2));
        const int maxX = static_cast<int>(std::max(c.row.x1, c.row.x2));
        const int outerRow = c.below ? static_cast<int>(c.row.y2) + text.height + 3
                                     : static_cast<int>(c.row.y1) - text.height - 3;
        // With x1 = 40 the background starts at column 39 and ends at 39 + width + 2, which makes
        // width + 3 pixels. With x1 = 0 it would start at column -1, so that case is measured back
        // from maxX + 1 = 91 instead.
        int from = minX - 1;
        int to = from + text.width + 2;
        if (c.rightAligned) {
            to = maxX + 1;
            from = to - text.width - 2;
        }
        EXPECT_TRUE(hasColour(image, outerRow, from, colour)) << c.name;
        EXPECT_TRUE(hasColour(image, outerRow, to, colour)) << c.name;
        // A background starting at column 0 has no left neighbour to read.
        if (from > 0) {
            EXPECT_FALSE(hasColour(image, outerRow, from - 1, colour)) << c.name;
        }
        EXPECT_FALSE(hasColour(image, outerRow, to + 1, colour)) << c.name;
        cvReleaseImage(&image);
        cvReleaseMat(&dets);
    }
}

TEST(DrawDetections, MinusInfinityScoreDrawsOnlyTheBox) {
    Drovan drovan;
    CvMat* dets = detectionMatrix({{40, 60, 90, 120, -INFINITY, 1}});
    IplImage* image = blackImage();
    EXPECT_EQ(drovan.drawDetections(image, dets), 1);
    const CvScalar colour = expectedColour(0);
    EXPECT_TRUE(hasColour(image, 60, 60, colour));
    // The box's top edge is at row 60, so the scan covers the area where a label would sit and
    // stops short of the outline.
    for (int y = 30; y < 58; ++y) {
        for (int x = 0; x < 200; ++x) {
            ASSERT_EQ(cvGet2D(image, y, x).val[0] + cvGet2D(image, y, x).val[1] + cvGet2D(image, y, x).val[2], 0.0)
                << "label pixel at " << y << "," << x;
        }
    }
    cvReleaseImage(&image);
    cvReleaseMat(&dets);
}

}  // namespace
