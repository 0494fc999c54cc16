// A Model edited between two detections is detected with as it is then:
// every field that a detection's preparation reads, changed in place after
// a first detection, gives what a freshly loaded Model with the same change
// gives.
#include "drovan.h"

#include "support/shared_data.h"

#include <gtest/gtest.h>

#include <opencv2/core/core_c.h>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace {

const float kModelThreshold = 2147483648.0f;

// The detection matrix, row by row; empty when nothing was found.
std::vector<std::vector<float>> detect(Model& model, cv::Mat& image) {
    IplImage header = cvIplImage(image);
    CvMat* result = nullptr;
    makeDetection(&result, &header, &model, kModelThreshold, 0.5);
    std::vector<std::vector<float>> rows;
    for (int i = 0; result && i < result->rows; ++i) {
        rows.emplace_back(result->data.fl + static_cast<size_t>(i) * result->cols,
                          result->data.fl + static_cast<size_t>(i + 1) * result->cols);
    }
    cvReleaseMat(&result);
    return rows;
}

// Calls edit with every rule of the model that is structural (or not).
void forEachRule(Model& model, bool structural, const std::function<void(Rule&)>& edit) {
    for (int s = 0; s < model.rulesCount; ++s) {
        for (int r = 0; r < model.rules[s].count; ++r) {
            if ((model.rules[s].list[r].type == 'S') == structural) {
                edit(model.rules[s].list[r]);
            }
        }
    }
}

// The shared model with a threshold low enough for many detections on a
// small image.
std::unique_ptr<Model> loadModel() {
    auto model = std::make_unique<Model>(testdata::sharedPath("models/person_final.mat"));
    model->thresh -= 1.0f;
    return model;
}

TEST(ModelEdits, EveryEditBetweenDetectionsGivesWhatAFreshModelWithItGives) {
    REQUIRE_SHARED_DATA();
    struct Case {
        const char* what;
        std::function<void(Model&)> edit;
    };
    const std::vector<Case> cases = {
        {"threshold", [](Model& m) { m.thresh -= 0.4f; }},
        {"root filter weight",
         [](Model& m) {
             int index[3] = {3, 2, 5};
             cvSetRealND(m.filters[0].w, index, cvGetRealND(m.filters[0].w, index) + 2.0);
         }},
        {"component offset", [](Model& m) { m.rules[m.start].list[0].offset.w += 1.0f; }},
        {"deformation cost", [](Model& m) { forEachRule(m, false, [](Rule& r) { r.def.w[0] *= 40.0; }); }},
        {"part anchor",
         [](Model& m) {
             forEachRule(m, true, [](Rule& r) {
                 for (int a = 1; a < r.anchorCount; ++a) {
                     r.anchor[a].values[0] += 2;
                 }
             });
         }},
        {"detection window",
         [](Model& m) {
             for (int r = 0; r < m.rules[m.start].count; ++r) {
                 m.rules[m.start].list[r].detwindow[1] += 3;
             }
         }},
        {"terminal's filter", [](Model& m) {
             for (int s = 0; s < m.symbolsCount; ++s) {
                 if (m.symbols[s].type == 'T' && m.symbols[s].filter == 1) {
                     m.symbols[s].filter = 2;
                     return;
                 }
             }
         }},
        {"levels per octave", [](Model& m) { m.interval -= 3; }},
        {"cell size", [](Model& m) { m.sbin = 6; }},
        {"padding", [](Model& m) { m.maxsize[0] += 12; }},
    };
    const cv::Mat photo = cv::imread(testdata::sharedPath("images/000084.jpg"));
    cv::Mat image;
    cv::resize(photo, image, cv::Size(photo.cols / 4, photo.rows / 4), 0, 0, cv::INTER_AREA);
    const std::vector<std::vector<float>> before = detect(*loadModel(), image);
    ASSERT_GT(before.size(), 2u);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::unique_ptr<Model> edited = loadModel();
        EXPECT_EQ(detect(*edited, image), before);
        c.edit(*edited);
        const std::unique_ptr<Model> fresh = loadModel();
        c.edit(*fresh);
        const std::vector<std::vector<float>> expected = detect(*fresh, image);
        EXPECT_NE(expected, before) << "the edit changes nothing a detection shows";
        EXPECT_EQ(detect(*edited, image), expected);
    }
}

}  // namespace
