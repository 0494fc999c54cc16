// spotclip with display on, in a virtual X server: the save menu of a frame
// answers t, c and q, and q hands on to the next frame; the frames of a
// served stream are saved in the current folder under the stream's name.
#include "support/shared_data.h"
#include "support/stream_server.h"
#include "tools/common/display_driver.h"

#include <gtest/gtest.h>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <opencv2/videoio.hpp>

#include <filesystem>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using programs::Block;

namespace {

const std::string kProgram = SPOTCLIP_PATH;

using programs::Box;

// A shared photo in which person_final finds people, at size.
cv::Mat peoplePhoto(cv::Size size) {
    cv::Mat photo;
    cv::resize(cv::imread(testdata::sharedPath("images/000084.jpg")), photo, size, 0, 0, cv::INTER_AREA);
    return photo;
}

// The report of a frame in which person_final, at its own threshold, found
// the detections of block, up to the frame's save menu (elapsed time masked).
std::string reportUpToTheMenu(const std::string& model, const std::string& frameName, const Block& block) {
    return programs::reportHeader(model, frameName, "auto") +
           "Searching for objects... This operation may take a few seconds\n\n"
           "Elapsed time: # seconds\n\n" +
           std::to_string(block.count) + " object(s) found using threshold = -1.46495\n" +
           "----------------------------------------------\n\n" + programs::detectionLines("person", block);
}

// The photo mirrored left to right: other pixels, people still in it.
cv::Mat mirrored(const cv::Mat& photo) {
    cv::Mat flipped;
    cv::flip(photo, flipped, 1);
    return flipped;
}

TEST(SpotclipSaveMenu, OneFrameSavedThenTheNextFrameRuns) {
    REQUIRE_SHARED_DATA();
    REQUIRE_DISPLAY_TOOLS();

    const std::string dir = testdata::scratchDir("spotclip_menu") + "/clip folder";
    fs::create_directories(dir);
    const cv::Size size(320, 240);
    const cv::Mat photo = peoplePhoto(size);
    const cv::Mat grey(size, CV_8UC3, cv::Scalar(128, 128, 128));
    const std::string video = dir + "/clip.avi";
    {
        // Lossless, so that the frame decodes to exactly these pixels.
        cv::VideoWriter writer(video, cv::VideoWriter::fourcc('F', 'F', 'V', '1'), 10.0, size);
        ASSERT_TRUE(writer.isOpened());
        writer.write(photo);
        writer.write(grey);
    }
    const std::string stem = video + "_frix000";
    const std::string detections = dir + "/detections.txt";

    // The run writes the detections file before its menu opens; the last
    // cut's name is known once it is there.
    const std::string model = testdata::sharedPath("models/person_final.mat");
    const programs::DisplayRun run = programs::runWithKeys(
        kProgram, {"-m", model, "-v", video, "-o", detections}, dir,
        {{"t", stem + "_tagged.png"}, {"c", stem + "_cut1.png"}}, dir + "/screen.png");
    EXPECT_EQ(run.driverLog, "");
    EXPECT_EQ(run.result.status, 0);
    EXPECT_EQ(run.result.err, "");

    const std::vector<Block> blocks = programs::readBlocks(programs::readFile(detections));
    ASSERT_EQ(blocks.size(), 1u);
    const Block& block = blocks[0];
    ASSERT_GT(block.count, 0);

    const std::string expected =
        reportUpToTheMenu(model, stem + ".png", block) +
        programs::menuAfterTaggedAndCut(dir) +
        // q ends the frame's menu, not the program: the grey frame follows.
        programs::reportHeader(model, video + "_frix001.png", "auto") +
        "Searching for objects... This operation may take a few seconds\n\n"
        "Elapsed time: # seconds\n\n"
        "0 object(s) found using threshold = -1.46495\n"
        "----------------------------------------------\n\n"
        "\n  >> No objects found\n\n"
        "Running libDrovan version 0.2.7\n";
    EXPECT_EQ(programs::maskElapsed(run.result.out), expected);

    const std::vector<Box> boxes = programs::matrixOrder(block);

    const cv::Mat tagged = cv::imread(stem + "_tagged.png", cv::IMREAD_UNCHANGED);
    ASSERT_EQ(tagged.size(), size);
    // The best box is drawn last and red; its left edge shows it.
    const int x = static_cast<int>(boxes[0].x1);
    const int y = static_cast<int>((boxes[0].y1 + boxes[0].y2) / 2);
    if (x >= 0 && x < size.width && y >= 0 && y < size.height) {
        const cv::Vec3b edge = tagged.at<cv::Vec3b>(y, x);
        EXPECT_LE(edge[0], 5);
        EXPECT_LE(edge[1], 5);
        EXPECT_GE(edge[2], 250);
    }

    // Cut images hold the frame's own pixels, named from the frame name.
    for (size_t i = 0; i < boxes.size(); ++i) {
        const cv::Rect region = programs::cutOf(boxes[i], size);
        const std::string name = stem + "_cut" + std::to_string(i + 1) + ".png";
        if (region.empty()) {
            EXPECT_FALSE(fs::exists(name)) << name;
            continue;
        }
        const cv::Mat cut = cv::imread(name, cv::IMREAD_UNCHANGED);
        ASSERT_EQ(cut.size(), region.size()) << name;
        EXPECT_EQ(cv::norm(cut, photo(region), cv::NORM_INF), 0.0) << name;
    }
    // Frames without detections save nothing.
    EXPECT_FALSE(fs::exists(video + "_frix001_tagged.png"));
    EXPECT_FALSE(fs::exists(video + "_frix000.png"));
    EXPECT_TRUE(fs::exists(dir + "/screen.png"));
}

// Closing "Detected image" with the window manager ends that frame's menu as
// q does; the next frame with detections shows the window again and serves
// its own menu.
TEST(SpotclipSaveMenu, ClosingTheWindowEndsTheFramesMenuAndTheNextFrameShowsItAgain) {
    REQUIRE_SHARED_DATA();
    REQUIRE_DISPLAY_TOOLS();
    const std::string dir = testdata::scratchDir("spotclip_menu_closed");
    const cv::Size size(320, 240);
    const cv::Mat photo = peoplePhoto(size);
    const std::string video = dir + "/clip.avi";
    {
        cv::VideoWriter writer(video, cv::VideoWriter::fourcc('F', 'F', 'V', '1'), 10.0, size);
        ASSERT_TRUE(writer.isOpened());
        writer.write(photo);
        writer.write(mirrored(photo));
    }
    const std::string model = testdata::sharedPath("models/person_final.mat");
    const std::string detections = dir + "/detections.txt";
    const programs::DisplayRun run = programs::runAsUser(
        kProgram, {"-m", model, "-v", video, "-o", detections}, dir,
        {programs::closeWindow(), programs::awaitWindowAgain(),
         programs::pressKey("t", video + "_frix001_tagged.png"), programs::pressKey("q")});
    EXPECT_EQ(run.driverLog, "");
    EXPECT_EQ(run.result.status, 0);
    EXPECT_EQ(run.result.err, "");

    const std::vector<Block> blocks = programs::readBlocks(programs::readFile(detections));
    ASSERT_EQ(blocks.size(), 2u);
    std::string expected;
    for (int k = 0; k < 2; ++k) {
        const std::string name = video + "_frix00" + std::to_string(k) + ".png";
        expected += reportUpToTheMenu(model, name, blocks[k]) + programs::menuPrompt();
    }
    // Only the second frame's menu saw a key.
    expected += "  >> Tagged image saved on <" + dir + "> folder\n\n" + programs::menuPrompt() +
                "Running libDrovan version 0.2.7\n";
    EXPECT_EQ(programs::maskElapsed(run.result.out), expected);
    EXPECT_FALSE(fs::exists(video + "_frix000_tagged.png"));
}

// A stream's URL names no folder to save in: its frames' images go in the
// current folder under a name made from the URL, without its password, and
// are those of the frames served.
TEST(SpotclipSaveMenu, TheFramesOfAServedStreamAreSavedInTheCurrentFolderUnderTheStreamsName) {
    REQUIRE_SHARED_DATA();
    REQUIRE_DISPLAY_TOOLS();
    REQUIRE_FFMPEG();
    const std::string dir = testdata::scratchDir("spotclip_menu_stream");
    const cv::Size size(320, 240);
    const cv::Mat photo = peoplePhoto(size);
    ASSERT_TRUE(cv::imwrite(dir + "/frame0.png", photo));
    ASSERT_TRUE(cv::imwrite(dir + "/frame1.png", mirrored(photo)));
    const std::string clip = dir + "/clip.mp4";
    ASSERT_TRUE(joinedvideo::ffmpeg({"-framerate", "10", "-i", dir + "/frame%d.png", "-c:v", "libx264", "-bf", "0",
                                     "-pix_fmt", "yuv420p", clip},
                                    dir));
    // The served frames are the clip's as a file decodes them.
    std::vector<cv::Mat> frames;
    {
        cv::VideoCapture capture(clip);
        for (cv::Mat frame; capture.read(frame);) {
            frames.push_back(frame.clone());
        }
    }
    ASSERT_EQ(frames.size(), 2u);

    const int port = streamtest::freePort(streamtest::Protocol::Http);
    const streamtest::Served served = streamtest::servedAt(streamtest::Protocol::Http, port);
    const std::string url = "http://viewer:secret@" + served.url.substr(std::string("http://").size());
    streamtest::ClipServer server(clip, served, false);
    ASSERT_TRUE(streamtest::waitForSocket(streamtest::Protocol::Http, port)) << "ffmpeg does not listen on " << url;

    const std::string name = "./http_127.0.0.1_" + std::to_string(port) + "_clip.ts";
    const std::string model = testdata::sharedPath("models/person_final.mat");
    const std::string detections = dir + "/detections.txt";
    const programs::DisplayRun run = programs::runAsUser(
        kProgram, {"-m", model, "-v", url, "-o", detections}, dir,
        {programs::pressKey("t", dir + "/" + name + "_frix000_tagged.png"),
         programs::pressKey("c", dir + "/" + name + "_frix000_cut1.png"), programs::pressKey("q"),
         programs::awaitWindowAgain(), programs::pressKey("t", dir + "/" + name + "_frix001_tagged.png"),
         programs::pressKey("q")});
    EXPECT_EQ(run.driverLog, "");
    EXPECT_EQ(run.result.status, 0);
    EXPECT_EQ(run.result.err, "WARNING: the stream ended after 2 frames.\n");

    const std::vector<Block> blocks = programs::readBlocks(programs::readFile(detections));
    ASSERT_EQ(blocks.size(), 2u);
    std::string expected;
    for (int k = 0; k < 2; ++k) {
        expected += reportUpToTheMenu(model, name + "_frix00" + std::to_string(k) + ".png", blocks[k]) +
                    (k == 0 ? programs::menuAfterTaggedAndCut(".")
                            : programs::menuPrompt() + "  >> Tagged image saved on <.> folder\n\n" +
                                  programs::menuPrompt());
    }
    expected += "Running libDrovan version 0.2.7\n";
    EXPECT_EQ(programs::maskElapsed(run.result.out), expected);

    for (int k = 0; k < 2; ++k) {
        const cv::Mat tagged = cv::imread(dir + "/" + name + "_frix00" + std::to_string(k) + "_tagged.png");
        EXPECT_EQ(tagged.size(), size) << k;
    }
    const std::vector<Box> boxes = programs::matrixOrder(blocks[0]);
    for (size_t i = 0; i < boxes.size(); ++i) {
        const cv::Rect region = programs::cutOf(boxes[i], size);
        const std::string cut = dir + "/" + name + "_frix000_cut" + std::to_string(i + 1) + ".png";
        if (region.empty()) {
            EXPECT_FALSE(fs::exists(cut)) << cut;
            continue;
        }
        const cv::Mat image = cv::imread(cut, cv::IMREAD_UNCHANGED);
        ASSERT_EQ(image.size(), region.size()) << cut;
        EXPECT_EQ(cv::norm(image, frames[0](region), cv::NORM_INF), 0.0) << cut;
    }
    EXPECT_FALSE(fs::exists(dir + "/" + name + "_frix001_cut1.png"));
    // Nothing of the URL became a folder.
    EXPECT_FALSE(fs::exists(dir + "/http:"));
}

}  // namespace
