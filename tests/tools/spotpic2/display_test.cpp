// spotpic2 with display on, in a virtual X server: the save menu answers t,
// c and q typed into the "Detected image" window.
#include "support/shared_data.h"
#include "tools/common/display_driver.h"

#include <gtest/gtest.h>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>

#include <cmath>
#include <filesystem>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using programs::Block;

namespace {

// Drives spotpic2 through its save menu by sending keys or a window close to the running program,
// then checks the report, the driver's log and the saved images. The shared reference detections
// supply the expected boxes. Put into order by matrixOrder, they also give the cut files their
// numbers, and cutOf gives the region each cut must hold. One photo is used throughout, linked
// into a scratch directory under the name a test needs, so that the saved files land beside the
// link.
const std::string kProgram = SPOTPIC2_PATH;

using programs::Box;
using programs::cutOf;
using programs::matrixOrder;

// Looks at the directory itself and not below it. Links are counted too, since the input photo is
// one. The set makes the result independent of the order in which the directory is read.
std::set<std::string> filesIn(const std::string& dir) {
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir)) {
        if (entry.is_regular_file() || entry.is_symlink()) {
            names.insert(entry.path().filename().string());
        }
    }
    return names;
}

// An image path without extension: the tagged and cut images get the suffix
// and are PNG files, so the cuts can be compared pixel for pixel.
TEST(Spotpic2SaveMenu, TaggedAndCutImagesOfAnImageWithoutExtension) {
    REQUIRE_SHARED_DATA();
    REQUIRE_DISPLAY_TOOLS();
    const std::string dir = testdata::scratchDir("spotpic2_menu_plain");
    const std::string photo = dir + "/photo";
    fs::create_symlink(testdata::sharedPath("images/000084.jpg"), photo);
    const std::string reference =
        programs::readFile(testdata::sharedPath("expected/person_final__000084.txt"));
    // at(0) throws if the reference holds no block, which fails the test at once.
    const Block block = programs::readBlocks(reference).at(0);
    const std::vector<Box> boxes = matrixOrder(block);
    const cv::Mat input = cv::imread(photo, cv::IMREAD_COLOR);
    ASSERT_FALSE(input.empty());

    std::set<std::string> expectedFiles = {"photo", "photo_tagged.png", "detections.txt"};
    std::string lastCut;
    for (size_t i = 0; i < boxes.size(); ++i) {
        // A box without any area inside the image gets no cut file, but its number stays used: if
        // box 2 were such a box, photo_cut1.png would be followed by photo_cut3.png.
        if (!cutOf(boxes[i], input.size()).empty()) {
            lastCut = "photo_cut" + std::to_string(i + 1) + ".png";
            expectedFiles.insert(lastCut);
        }
    }
    // The screenshot goes beside the scratch directory, because the files in that directory are
    // compared as a complete list.
    const std::string shot = dir + "/../spotpic2_menu_plain_screen.png";
    const programs::DisplayRun run = programs::runWithKeys(
        kProgram,
        {"-m", testdata::sharedPath("models/person_final.mat"), "-i", photo, "-o", dir + "/detections.txt"},
        dir, {{"t", dir + "/photo_tagged.png"}, {"c", dir + "/" + lastCut}}, shot);
    // Each key was paired with a file it should produce, for c the highest-numbered cut.
    EXPECT_EQ(run.driverLog, "");
    EXPECT_EQ(run.result.status, 0);
    EXPECT_EQ(run.result.err, "");

    const std::string expectedReport =
        programs::reportHeader(testdata::sharedPath("models/person_final.mat"), photo, "auto") +
        " Class: person\n"
        " Searching for objects... This operation may take a few seconds\n\n"
        "Elapsed time: # seconds\n\n" +
        std::to_string(block.count) + " object(s) found using threshold = -1.46495 and iouNMS = 0.5\n" +
        "----------------------------------------------\n\n" + programs::detectionLines("person", block) +
        programs::menuAfterTaggedAndCut(dir) + "Running libDrovan version 0.2.7\n";
    // The elapsed time differs from run to run, so maskElapsed puts # in its place before the
    // comparison.
    EXPECT_EQ(programs::maskElapsed(run.result.out), expectedReport);
    EXPECT_EQ(programs::readFile(dir + "/detections.txt"), reference);

    std::set<std::string> files = filesIn(dir);
    // These names belong to the running of the test and not to spotpic2. Erasing a name that is
    // not in the set does nothing, so it does not matter if one of them is absent.
    files.erase("drive.sh");
    files.erase("driver.log");
    files.erase("stdout.txt");
    files.erase("stderr.txt");
    files.erase("status.txt");
    files.erase("lsan.supp");
    EXPECT_EQ(files, expectedFiles);

    // The tagged image is the input with the boxes drawn: each box's left
    // edge, where it lies inside the image, changed colour.
    const cv::Mat tagged = cv::imread(dir + "/photo_tagged.png", cv::IMREAD_UNCHANGED);
    ASSERT_EQ(tagged.size(), input.size());
    ASSERT_EQ(tagged.type(), CV_8UC3);
    for (size_t i = 0; i < boxes.size(); ++i) {
        const int x = static_cast<int>(boxes[i].x1);
        // Half-way down the left edge, away from the box's corners.
        const int y = static_cast<int>((boxes[i].y1 + boxes[i].y2) / 2);
        // A box may reach beyond the photo, and at() must not be asked for a pixel outside it.
        if (x >= 0 && x < input.cols && y >= 0 && y < input.rows) {
            EXPECT_NE(tagged.at<cv::Vec3b>(y, x), input.at<cv::Vec3b>(y, x)) << "box " << i + 1;
        }
    }
    // The cut images hold the input's pixels only, without any drawing.
    for (size_t i = 0; i < boxes.size(); ++i) {
        // The same test for an empty region as above keeps the numbers in step with the files.
        const cv::Rect region = cutOf(boxes[i], input.size());
        if (region.empty()) {
            continue;
        }
        const cv::Mat cut = cv::imread(dir + "/photo_cut" + std::to_string(i + 1) + ".png", cv::IMREAD_UNCHANGED);
        // The sizes must agree before cv::norm can compare the two.
        ASSERT_EQ(cut.size(), region.size()) << "cut " << i + 1;
        EXPECT_EQ(cv::norm(cut, input(region), cv::NORM_INF), 0.0) << "cut " << i + 1;
        // The tagged image must differ in this same region. That shows there was drawing here
        // which the cut could have picked up.
        EXPECT_GT(cv::norm(tagged(region), input(region), cv::NORM_INF), 0.0) << "cut " << i + 1;
    }
    EXPECT_TRUE(fs::exists(shot));
}

// A path with spaces and non-ASCII characters, keeping its JPEG extension.
TEST(Spotpic2SaveMenu, NamesWithSpacesAndNonAsciiCharactersKeepTheirFormat) {
    REQUIRE_SHARED_DATA();
    REQUIRE_DISPLAY_TOOLS();
    const std::string dir = testdata::scratchDir("spotpic2_menu_names") + "/\xc3\xa9t\xc3\xa9 2007";
    fs::create_directories(dir);
    // The literal is split because e is a hexadecimal digit: written together, \x9f and e would be
    // read as one longer escape.
    const std::string stem = dir + "/stra\xc3\x9f" "e 84";
    fs::create_symlink(testdata::sharedPath("images/000084.jpg"), stem + ".jpg");
    const Block block = programs::readBlocks(
        programs::readFile(testdata::sharedPath("expected/person_final__000084.txt"))).at(0);
    const std::vector<Box> boxes = matrixOrder(block);
    // Width and height of photo 000084, which this test does not decode itself.
    const cv::Size size(500, 375);

    const programs::DisplayRun run = programs::runWithKeys(
        kProgram, {"-m", testdata::sharedPath("models/person_final.mat"), "-i", stem + ".jpg"}, dir,
        {{"T", stem + "_tagged.jpg"}, {"C", stem + "_cut" + std::to_string(boxes.size()) + ".jpg"}},
        dir + "/screen.png");
    // The keys were sent as capitals here, and T and C must work like t and c. The run names the
    // cut of the last box, so that box must lie at least partly inside the photo.
    EXPECT_EQ(run.driverLog, "");
    EXPECT_EQ(run.result.status, 0);
    EXPECT_EQ(run.result.err, "");
    EXPECT_NE(run.result.out.find(programs::menuAfterTaggedAndCut(dir)), std::string::npos) << run.result.out;
    // A run with display off prints this line after its detections. With the menu it must not
    // appear.
    EXPECT_EQ(run.result.out.find("* End of detection process."), std::string::npos);

    // JPEG data begins with these three bytes, so the content is checked and not just the
    // extension.
    EXPECT_EQ(programs::readFile(stem + "_tagged.jpg").substr(0, 3), "\xFF\xD8\xFF");
    EXPECT_EQ(cv::imread(stem + "_tagged.jpg").size(), size);
    for (size_t i = 0; i < boxes.size(); ++i) {
        const cv::Rect region = cutOf(boxes[i], size);
        const std::string cut = stem + "_cut" + std::to_string(i + 1) + ".jpg";
        if (region.empty()) {
            EXPECT_FALSE(fs::exists(cut));
        } else {
            // JPEG changes pixel values, so the sizes are compared here and not the pixels.
            EXPECT_EQ(cv::imread(cut).size(), region.size()) << cut;
        }
    }
}

// Closing "Detected image" with the window manager ends the menu as q does:
// the run ends normally and saves nothing.
TEST(Spotpic2SaveMenu, ClosingTheWindowCountsAsQ) {
    REQUIRE_SHARED_DATA();
    REQUIRE_DISPLAY_TOOLS();
    const std::string dir = testdata::scratchDir("spotpic2_menu_closed");
    const std::string photo = dir + "/photo.jpg";
    fs::create_symlink(testdata::sharedPath("images/000084.jpg"), photo);
    const std::string model = testdata::sharedPath("models/person_final.mat");
    const Block block = programs::readBlocks(
        programs::readFile(testdata::sharedPath("expected/person_final__000084.txt"))).at(0);

    const programs::DisplayRun run =
        programs::runAsUser(kProgram, {"-m", model, "-i", photo}, dir, {programs::closeWindow()});
    EXPECT_EQ(run.driverLog, "");
    EXPECT_EQ(run.result.status, 0);
    EXPECT_EQ(run.result.err, "");
    // After the menu's prompt the report goes straight to its last line, with no message about a
    // saved file in between.
    EXPECT_EQ(programs::maskElapsed(run.result.out),
              programs::reportHeader(model, photo, "auto") +
                  " Class: person\n"
                  " Searching for objects... This operation may take a few seconds\n\n"
                  "Elapsed time: # seconds\n\n" +
                  std::to_string(block.count) + " object(s) found using threshold = -1.46495 and iouNMS = 0.5\n" +
                  "----------------------------------------------\n\n" +
                  programs::detectionLines("person", block) + programs::menuPrompt() +
                  "Running libDrovan version 0.2.7\n");
    // These are the names that t and c would have used for photo.jpg.
    EXPECT_FALSE(fs::exists(dir + "/photo_tagged.jpg"));
    EXPECT_FALSE(fs::exists(dir + "/photo_cut1.jpg"));
}

}  // namespace
