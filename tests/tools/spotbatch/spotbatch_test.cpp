// spotbatch run as a user runs it: records against the library's own
// results and the reference results, inputs of every kind, failures, the
// output file, annotated copies, the terminal and the command line.
//
// Tests about results use the real models on the shared photos and clip;
// tests about inputs and files use the small test model, which detects in a
// fraction of the time.
#include "tools/spotbatch/spotbatch_support.h"
#include "drawing.h"

#include "support/mat_fixture.h"
#include "support/shared_data.h"
#include "tools/common/program_runner.h"

#include <gtest/gtest.h>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <opencv2/videoio.hpp>

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;
using namespace batchtest;

namespace {

std::string testScratch() {
    return testdata::scratchDir(std::string("spotbatch_") +
                                ::testing::UnitTest::GetInstance()->current_test_info()->name());
}

std::string tinyModel(const std::string& dir) {
    return matfixture::writeModelFileIn(dir, "tiny.mat", matfixture::tinyGrammar());
}

std::vector<std::string> keysOf(const Json& record) {
    std::vector<std::string> keys;
    for (auto it = record.begin(); it != record.end(); ++it) {
        keys.push_back(it.key());
    }
    return keys;
}

const std::vector<std::string> kResultKeys = {"input",     "frame",     "width",      "height", "class",
                                              "model",     "threshold", "detections", "ms"};
const std::vector<std::string> kFrameResultKeys = {"input", "frame",     "time",       "fps", "width", "height",
                                                   "class", "model", "threshold", "detections", "ms"};

// What a user sees of the detections in the detections file of the console
// programs: "x1 y1 x2 y2 score" in a default-configured stream, rows from the
// last to the first.
void expectReferenceRows(const std::vector<drovan::Detection>& found, const std::string& reference) {
    const std::vector<programs::Block> blocks = programs::readBlocks(programs::readFile(testdata::sharedPath(reference)));
    ASSERT_EQ(blocks.size(), 1u) << reference;
    ASSERT_EQ(found.size(), static_cast<size_t>(blocks[0].count)) << reference;
    for (size_t i = 0; i < found.size(); ++i) {
        const drovan::Detection& d = found[i];
        std::ostringstream row;
        row << static_cast<double>(d.x1) << ' ' << static_cast<double>(d.y1) << ' ' << static_cast<double>(d.x2) << ' '
            << static_cast<double>(d.y2) << ' ' << static_cast<double>(d.score);
        EXPECT_EQ(row.str(), blocks[0].rows[found.size() - 1 - i]) << reference << ", detection " << i;
    }
}

// A box in a shrunk image in the original's pixels: the first 1-based
// inclusive corner p covers [p - 1, p] and goes to (p - 1) * f + 1, the
// second to p * f.
drovan::Detection scaledUp(const drovan::Detection& d, cv::Size original, cv::Size shrunk) {
    const double fx = static_cast<double>(original.width) / shrunk.width;
    const double fy = static_cast<double>(original.height) / shrunk.height;
    return {static_cast<float>((d.x1 - 1.0) * fx + 1.0), static_cast<float>((d.y1 - 1.0) * fy + 1.0),
            static_cast<float>(d.x2 * fx), static_cast<float>(d.y2 * fy), d.score, d.component};
}

// What the detector finds in image after it is shrunk to shrunk (area
// averaging), in the image's own pixels.
std::vector<drovan::Detection> detectShrunk(const drovan::Detector& detector, const cv::Mat& image, cv::Size shrunk,
                                            const drovan::Options& options = {}) {
    cv::Mat small = image;
    if (shrunk != image.size()) {
        cv::resize(image, small, shrunk, 0.0, 0.0, cv::INTER_AREA);
    }
    std::vector<drovan::Detection> found = detector.detect(small, options);
    if (shrunk != image.size()) {
        for (drovan::Detection& d : found) {
            d = scaledUp(d, image.size(), shrunk);
        }
    }
    return found;
}

// The frames of a video as OpenCV decodes them, from the first.
std::vector<cv::Mat> decodedFrames(const std::string& path) {
    cv::VideoCapture video(path, cv::CAP_FFMPEG);
    std::vector<cv::Mat> frames;
    cv::Mat frame;
    while (video.read(frame)) {
        frames.push_back(frame.clone());
    }
    return frames;
}

// ---------------------------------------------------------------------------
// Results
// ---------------------------------------------------------------------------

TEST(SpotbatchResults, TwoModelsOnASharedPhotoGiveOneRecordEachWithTheReferenceResults) {
    REQUIRE_SHARED_DATA();
    const std::string dir = testScratch();
    const std::string photo = testdata::sharedPath("images/000061.jpg");
    const std::vector<std::string> models = {"inriaperson_final", "person_final"};
    const Outcome o = spotbatch({{"-m", modelPath(models[0]), "-m", modelPath(models[1]), photo}, dir});
    ASSERT_EQ(o.status, 0) << o.err;
    const std::vector<Json> records = parseRecords(o.out);
    ASSERT_EQ(records.size(), models.size());
    for (size_t k = 0; k < models.size(); ++k) {
        const Json& r = records[k];
        const drovan::Detector detector(modelPath(models[k]));
        EXPECT_EQ(keysOf(r), kResultKeys);
        EXPECT_EQ(r.at("input"), photo);
        EXPECT_TRUE(r.at("frame").is_null());
        EXPECT_EQ(r.at("width"), 640);
        EXPECT_EQ(r.at("height"), 425);
        EXPECT_EQ(r.at("class"), detector.className());
        EXPECT_EQ(r.at("model"), modelPath(models[k]));
        EXPECT_EQ(r.at("threshold").get<float>(), detector.threshold());
        EXPECT_GT(r.at("ms").get<float>(), 0.0f);
        expectReferenceRows(detectionsOf(r), "expected/" + models[k] + "__000061.txt");
    }
    // And the library's very floats, for the cheaper model.
    const drovan::Detector inria(modelPath(models[0]));
    expectSameDetections(detectionsOf(records[0]), inria.detect(cv::imread(photo, cv::IMREAD_COLOR)), models[0]);
}

TEST(SpotbatchResults, AShrunkFolderOfSharedPhotosGivesTheLibrarysFloatsInTheOriginalsPixels) {
    REQUIRE_SHARED_DATA();
    struct Photo {
        std::string name;
        cv::Size original;
        cv::Size shrunk;  // longer side 320, the other rounded to the nearest pixel, halves up
    };
    // In name order, which is how a folder is taken in.
    const std::vector<Photo> photos = {
        {"000034.jpg", {640, 480}, {320, 240}},
        {"000061.jpg", {640, 425}, {320, 213}},
        {"000084.jpg", {500, 375}, {320, 240}},
    };
    const std::string dir = testScratch();
    const drovan::Detector detector(modelPath("inriaperson_final"));
    drovan::Options options;
    options.threshold = -1.5f;
    const Outcome o = spotbatch(
        {{"-m", modelPath("inriaperson_final"), "-t", "-1.5", "--max-side", "320", testdata::sharedPath("images")},
         dir});
    ASSERT_EQ(o.status, 0) << o.err;
    const std::vector<Json> records = parseRecords(o.out);
    ASSERT_EQ(records.size(), photos.size());
    size_t detections = 0;
    for (size_t i = 0; i < photos.size(); ++i) {
        const Json& r = records[i];
        const std::string path = testdata::sharedPath("images") + "/" + photos[i].name;
        EXPECT_EQ(r.at("input"), path);
        EXPECT_EQ(r.at("width"), photos[i].original.width);
        EXPECT_EQ(r.at("height"), photos[i].original.height);
        EXPECT_EQ(r.at("threshold").get<float>(), -1.5f);
        const cv::Mat image = cv::imread(path, cv::IMREAD_COLOR);
        ASSERT_EQ(image.size(), photos[i].original);
        expectSameDetections(detectionsOf(r), detectShrunk(detector, image, photos[i].shrunk, options), path);
        detections += r.at("detections").size();
    }
    EXPECT_GT(detections, 0u) << "no box to map back";
}

TEST(SpotbatchResults, OptionsReachTheDetector) {
    REQUIRE_SHARED_DATA();
    const std::string dir = testScratch();
    const std::string model = tinyModel(dir);
    const cv::Mat image = writeSmallPhoto("000084.jpg", 120, dir + "/photo.png");
    const drovan::Detector detector(model);
    struct Case {
        std::vector<std::string> args;
        drovan::Options options;
    };
    auto with = [](std::optional<float> threshold, double overlap, int threads) {
        drovan::Options o;
        o.threshold = threshold;
        o.overlap = overlap;
        o.threads = threads;
        return o;
    };
    const std::vector<Case> cases = {
        {{}, with(std::nullopt, 0.5, 0)},
        {{"-t", "2.25"}, with(2.25f, 0.5, 0)},
        {{"--threshold=1.5", "--overlap", "0.2"}, with(1.5f, 0.2, 0)},
        {{"-n", "0.9", "-j", "2"}, with(std::nullopt, 0.9, 2)},
        {{"--threads", "1", "--max-side", "120"}, with(std::nullopt, 0.5, 1)},  // not larger: not shrunk
    };
    for (const Case& c : cases) {
        std::vector<std::string> args = {"-m", model};
        args.insert(args.end(), c.args.begin(), c.args.end());
        args.push_back("photo.png");
        const Outcome o = spotbatch({args, dir});
        ASSERT_EQ(o.status, 0) << o.err;
        const std::vector<Json> records = parseRecords(o.out);
        ASSERT_EQ(records.size(), 1u);
        const std::string where = ::testing::PrintToString(c.args);
        EXPECT_EQ(records[0].at("threshold").get<float>(), c.options.threshold.value_or(detector.threshold())) << where;
        const std::vector<drovan::Detection> expected = detector.detect(image, c.options);
        EXPECT_FALSE(expected.empty()) << where;
        expectSameDetections(detectionsOf(records[0]), expected, where);
    }
}

TEST(SpotbatchResults, EveryFrameOfTheSharedClipGetsARecordWithTheLibrarysResults) {
    REQUIRE_SHARED_DATA();
    const std::string dir = testScratch();
    const std::string model = tinyModel(dir);
    const std::string clip = testdata::sharedPath("video/crossing.mp4");
    const std::vector<cv::Mat> frames = decodedFrames(clip);
    ASSERT_EQ(frames.size(), 30u);
    const drovan::Detector detector(model);
    struct Case {
        int every;
        std::vector<long> frames;
    };
    const std::vector<Case> cases = {
        {1, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27,
             28, 29}},
        {7, {0, 7, 14, 21, 28}},
        {30, {0}},
        {1000, {0}},
    };
    for (const Case& c : cases) {
        const Outcome o = spotbatch({{"-m", model, "--every", std::to_string(c.every), "--max-side", "80", clip}, dir});
        ASSERT_EQ(o.status, 0) << o.err;
        const std::vector<Json> records = parseRecords(o.out);
        ASSERT_EQ(records.size(), c.frames.size()) << "every " << c.every;
        for (size_t i = 0; i < records.size(); ++i) {
            const Json& r = records[i];
            const long n = c.frames[i];
            EXPECT_EQ(r.at("input"), clip);
            ASSERT_EQ(r.at("frame"), n) << "every " << c.every;
            EXPECT_EQ(r.at("width"), 640);
            EXPECT_EQ(r.at("height"), 480);
            expectSameDetections(detectionsOf(r), detectShrunk(detector, frames[n], {80, 60}),
                                 "frame " + std::to_string(n));
        }
    }
}

TEST(SpotbatchResults, ARealModelOnEveryTenthFrameOfTheSharedClip) {
    REQUIRE_SHARED_DATA();
    const std::string dir = testScratch();
    const std::string clip = testdata::sharedPath("video/crossing.mp4");
    const std::vector<cv::Mat> frames = decodedFrames(clip);
    ASSERT_EQ(frames.size(), 30u);
    const drovan::Detector person(modelPath("person_final"));
    const Outcome o = spotbatch({{"-m", modelPath("person_final"), "--every", "10", "--max-side", "160", clip}, dir});
    ASSERT_EQ(o.status, 0) << o.err;
    const std::vector<Json> records = parseRecords(o.out);
    ASSERT_EQ(records.size(), 3u);
    for (size_t i = 0; i < records.size(); ++i) {
        const long n = static_cast<long>(i) * 10;
        EXPECT_EQ(keysOf(records[i]), kFrameResultKeys);
        EXPECT_EQ(records[i].at("frame"), n);
        // The clip is at 10 frames a second from its first frame on.
        EXPECT_NEAR(records[i].at("time").get<double>(), n / 10.0, 1e-6) << "frame " << n;
        EXPECT_EQ(records[i].at("fps").get<double>(), 10.0);
        EXPECT_EQ(records[i].at("class"), "person");
        const std::vector<drovan::Detection> expected = detectShrunk(person, frames[n], {160, 120});
        EXPECT_FALSE(expected.empty()) << "frame " << n;
        expectSameDetections(detectionsOf(records[i]), expected, "frame " + std::to_string(n));
    }
}

// ---------------------------------------------------------------------------
// Inputs
// ---------------------------------------------------------------------------

// A folder tree with images, a video, things that are not taken in and a
// link back to the top.
class SpotbatchInputs : public ::testing::Test {
protected:
    void SetUp() override {
        REQUIRE_SHARED_DATA();
        dir_ = testScratch();
        model_ = tinyModel(dir_);
        fs::create_directories(dir_ + "/photos/sub/.hidden");
        writeSmallPhoto("000034.jpg", 48, dir_ + "/photos/b.png");
        writeSmallPhoto("000061.jpg", 48, dir_ + "/photos/a.JPG");
        writeSmallPhoto("000084.jpg", 48, dir_ + "/photos/.c.png");
        writeSmallPhoto("000084.jpg", 48, dir_ + "/photos/sub/c.png");
        writeSmallPhoto("000084.jpg", 48, dir_ + "/photos/sub/.hidden/d.png");
        writeSmallPhoto("000084.jpg", 48, dir_ + "/photos/\xff-latin.png");
        programs::writeFile(dir_ + "/photos/readme.txt", "not an image\n");
        fs::create_symlink("..", dir_ + "/photos/sub/up");
    }

    std::vector<std::string> inputsOfRun(const std::vector<std::string>& inputs, const std::string& standardInput) {
        std::vector<std::string> args = {"-m", model_};
        args.insert(args.end(), inputs.begin(), inputs.end());
        const Outcome o = spotbatch({args, dir_, standardInput});
        EXPECT_EQ(o.status, 0) << o.err;
        return inputsOf(parseRecords(o.out));
    }

    std::string dir_;
    std::string model_;
};

TEST_F(SpotbatchInputs, FoldersListsAndStandardInputKeepTheirOrder) {
    // A name that is not UTF-8 reaches the record with U+FFFD in place of its
    // bad byte, and the record stays JSON.
    const std::string latin = "photos/\xef\xbf\xbd-latin.png";
    programs::writeFile(dir_ + "/list.txt", "photos/sub/c.png\n\nphotos/b.png\r\n");
    struct Case {
        std::vector<std::string> inputs;
        std::string standardInput;
        std::vector<std::string> expected;
    };
    const std::vector<Case> cases = {
        // Names sort by their bytes, taken as unsigned.
        {{"photos"}, "", {"photos/a.JPG", "photos/b.png", latin}},
        {{"photos/"}, "", {"photos/a.JPG", "photos/b.png", latin}},
        {{"-r", "photos"}, "", {"photos/a.JPG", "photos/b.png", "photos/sub/c.png", latin}},
        {{"photos/b.png", "--list", "list.txt", "photos/a.JPG"}, "",
         {"photos/b.png", "photos/sub/c.png", "photos/b.png", "photos/a.JPG"}},
        {{"photos/sub/c.png", "-"}, "photos/b.png\nphotos/sub\n",
         {"photos/sub/c.png", "photos/b.png", "photos/sub/c.png"}},
        {{"--recursive", "--list", "-"}, "photos/sub\n", {"photos/sub/c.png"}},
        {{"--list", "-"}, "", {}},
        {{"--", "photos/a.JPG"}, "", {"photos/a.JPG"}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(inputsOfRun(c.inputs, c.standardInput), c.expected) << ::testing::PrintToString(c.inputs);
    }
}

TEST_F(SpotbatchInputs, FailedInputsGetErrorRecordsAndTheRunGoesOn) {
    const std::string photo = testdata::sharedPath("images/000061.jpg");
    programs::writeFile(dir_ + "/broken.jpg", programs::readFile(photo).substr(0, 600));
    programs::writeFile(dir_ + "/empty.png", "");
    ASSERT_EQ(mkfifo((dir_ + "/pipe.png").c_str(), 0644), 0);
    struct Case {
        std::string input;
        std::string error;
    };
    std::vector<Case> failing = {
        {"missing.jpg", "cannot open: No such file or directory"},
        {"photos/readme.txt", "not an image or a video"},
        {"broken.jpg", "no image or video frame could be decoded"},
        {"empty.png", "not an image or a video"},
        {"pipe.png", "not a regular file"},
    };
    if (geteuid() != 0) {  // permissions do not stop the superuser
        programs::writeFile(dir_ + "/locked.png", programs::readFile(dir_ + "/photos/b.png"));
        chmod((dir_ + "/locked.png").c_str(), 0);
        fs::create_directories(dir_ + "/closed");
        chmod((dir_ + "/closed").c_str(), 0);
        failing.push_back({"locked.png", "cannot open: Permission denied"});
        failing.push_back({"closed", "cannot list the folder: Permission denied"});
    }
    std::vector<std::string> args = {"-m", model_, "photos/b.png"};
    for (const Case& c : failing) {
        args.push_back(c.input);
        args.push_back("photos/a.JPG");
    }
    const Outcome o = spotbatch({args, dir_});
    chmod((dir_ + "/closed").c_str(), 0755);
    EXPECT_EQ(o.status, 1);
    const std::vector<Json> records = parseRecords(o.out);
    ASSERT_EQ(records.size(), 1 + 2 * failing.size());
    EXPECT_EQ(records[0].at("input"), "photos/b.png");
    EXPECT_TRUE(records[0].contains("detections"));
    for (size_t i = 0; i < failing.size(); ++i) {
        const Json& error = records[1 + 2 * i];
        const Json& after = records[2 + 2 * i];
        EXPECT_EQ(keysOf(error), (std::vector<std::string>{"input", "error"})) << failing[i].input;
        EXPECT_EQ(error.at("input"), failing[i].input);
        EXPECT_EQ(error.at("error"), failing[i].error);
        EXPECT_NE(o.err.find("spotbatch: " + failing[i].input + ": " + failing[i].error + "\n"), std::string::npos)
            << o.err;
        EXPECT_EQ(after.at("input"), "photos/a.JPG") << "the run stopped after " << failing[i].input;
        EXPECT_EQ(keysOf(after), kResultKeys);
    }
    EXPECT_NE(o.err.find("spotbatch: inputs " + std::to_string(1 + 2 * failing.size()) + ", frames " +
                         std::to_string(1 + failing.size()) + ", detections "),
              std::string::npos)
        << o.err;
    EXPECT_NE(o.err.find(", errors " + std::to_string(failing.size()) + ", seconds "), std::string::npos) << o.err;
}

// ---------------------------------------------------------------------------
// The output file
// ---------------------------------------------------------------------------

class SpotbatchOutput : public SpotbatchInputs {};

TEST_F(SpotbatchOutput, AFileHoldsWhatStandardOutputWouldAndNothingElseIsLeft) {
    const Outcome toStdout = spotbatch({{"-m", model_, "photos", "missing.png"}, dir_});
    fs::create_directories(dir_ + "/out");
    const Outcome toFile = spotbatch({{"-m", model_, "-o", "out/records.jsonl", "photos", "missing.png"}, dir_});
    EXPECT_EQ(toFile.status, 1);
    EXPECT_EQ(toFile.out, "");
    EXPECT_EQ(folderNames(dir_ + "/out"), std::vector<std::string>{"records.jsonl"});
    EXPECT_EQ(withoutTimes(parseRecords(programs::readFile(dir_ + "/out/records.jsonl"))),
              withoutTimes(parseRecords(toStdout.out)));
    // The permissions of any new file, not those of a private temporary one.
    const mode_t mask = umask(0);
    umask(mask);
    struct stat info;
    ASSERT_EQ(stat((dir_ + "/out/records.jsonl").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0666 & ~mask);
}

TEST_F(SpotbatchOutput, AFailedWriteLeavesNoFinishedFileAndTheRunCanGoOn) {
    // Enough error records to pass the size limit whatever the buffering.
    std::vector<std::string> args = {"-m", model_, "-o", "out/records.jsonl"};
    std::vector<std::string> inputs;
    for (int i = 0; i < 200; ++i) {
        inputs.push_back("missing-" + std::to_string(i) + ".png");
    }
    args.insert(args.end(), inputs.begin(), inputs.end());
    fs::create_directories(dir_ + "/out");
    Launch launch{args, dir_};
    launch.fileSizeLimit = 2048;
    const Outcome o = spotbatch(launch);
    EXPECT_EQ(o.status, 1);
    EXPECT_NE(o.err.find("spotbatch: cannot write to out/records.jsonl: File too large\n"), std::string::npos) << o.err;
    // What was written stays in the partial file, for a run that goes on
    // once there is room.
    EXPECT_EQ(folderNames(dir_ + "/out"), std::vector<std::string>{"records.jsonl.partial"});
    args.push_back("--resume");
    const Outcome resumed = spotbatch({args, dir_});
    EXPECT_EQ(resumed.status, 1) << resumed.err;
    EXPECT_EQ(folderNames(dir_ + "/out"), std::vector<std::string>{"records.jsonl"});
    EXPECT_EQ(inputsOf(parseRecords(programs::readFile(dir_ + "/out/records.jsonl"))), inputs);
    fs::remove(dir_ + "/out/records.jsonl");

    Launch full{{"-m", model_, "photos/b.png"}, dir_};
    full.stdoutFile = "/dev/full";
    const Outcome toFull = spotbatch(full);
    EXPECT_EQ(toFull.status, 1);
    EXPECT_NE(toFull.err.find("spotbatch: cannot write to standard output: No space left on device\n"),
              std::string::npos)
        << toFull.err;
}

TEST_F(SpotbatchOutput, AnInterruptedRunKeepsOnlyItsPartialFileOfWholeRecords) {
    fs::create_directories(dir_ + "/out");
    struct Case {
        int signal;
        bool ignoreHangup;  // the run goes on to its end then
    };
    const std::vector<Case> cases = {{SIGINT, false}, {SIGTERM, false}, {SIGHUP, false}, {SIGHUP, true}};
    for (const Case& c : cases) {
        // Enough inputs to keep the run busy long after its file is started.
        Launch launch{{"-m", model_, "-o", "out/records.jsonl"}, dir_};
        launch.args.insert(launch.args.end(), 20, "photos/b.png");
        launch.ignoreHangup = c.ignoreHangup;
        Child child(kSpotbatch, launch);
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
        while (folderNames(dir_ + "/out").empty() && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        ASSERT_EQ(folderNames(dir_ + "/out").size(), 1u) << "the run never started its file";
        EXPECT_NE(folderNames(dir_ + "/out")[0], "records.jsonl") << "the file has its name before it is complete";
        child.signal(c.signal);
        const Outcome o = child.wait();
        const std::string where = "signal " + std::to_string(c.signal) + (c.ignoreHangup ? ", ignored" : "");
        if (c.ignoreHangup) {
            EXPECT_EQ(o.status, 0) << where << o.err;
            EXPECT_EQ(folderNames(dir_ + "/out"), std::vector<std::string>{"records.jsonl"}) << where;
            EXPECT_EQ(parseRecords(programs::readFile(dir_ + "/out/records.jsonl")).size(), 20u) << where;
        } else {
            EXPECT_EQ(o.signal, c.signal) << where << o.err;
            // The records of the inputs done are kept, whole, to go on from.
            EXPECT_EQ(folderNames(dir_ + "/out"), std::vector<std::string>{"records.jsonl.partial"}) << where;
            const std::vector<Json> kept = parseRecords(programs::readFile(dir_ + "/out/records.jsonl.partial"));
            EXPECT_LT(kept.size(), 20u) << where;
            for (const Json& record : kept) {
                EXPECT_FALSE(record.contains("error")) << where << ": " << record.dump();
            }
        }
        fs::remove_all(dir_ + "/out");
        fs::create_directories(dir_ + "/out");
    }
}

// ---------------------------------------------------------------------------
// Annotated copies
// ---------------------------------------------------------------------------

class SpotbatchDraw : public SpotbatchInputs {};

TEST_F(SpotbatchDraw, PicturesShowTheBoxesOfTheRecords) {
    const cv::Mat original = writeSmallPhoto("000061.jpg", 200, dir_ + "/photos/street.png");
    const std::vector<std::string> before = folderNames(dir_ + "/photos");
    const Outcome o = spotbatch({{"-m", model_, "-t", "2.4", "--draw", "drawn", "photos/street.png"}, dir_});
    ASSERT_EQ(o.status, 0) << o.err;
    EXPECT_EQ(folderNames(dir_ + "/photos"), before) << "a copy landed beside the input";
    EXPECT_EQ(folderNames(dir_ + "/drawn"), std::vector<std::string>{"street.png"});
    const std::vector<Json> records = parseRecords(o.out);
    ASSERT_EQ(records.size(), 1u);
    const std::vector<drovan::Detection> found = detectionsOf(records[0]);
    ASSERT_FALSE(found.empty());
    const cv::Mat picture = cv::imread(dir_ + "/drawn/street.png", cv::IMREAD_UNCHANGED);
    ASSERT_EQ(picture.size(), original.size());
    ASSERT_EQ(picture.type(), CV_8UC3);

    const std::string className = records[0].at("class").get<std::string>();
    const drawing::ClassColours colours({className});
    const cv::Mat expected = drawing::drawnDetections(original, {{className, &found}}, colours, false);
    EXPECT_EQ(cv::norm(picture, expected, cv::NORM_L1), 0.0);
    // Each box's right edge, half-way down, is in the class's colour or under
    // a label.
    const cv::Scalar colour = colours.of(className);
    const cv::Vec3b boxColour(colour[0], colour[1], colour[2]);
    const cv::Rect inside(cv::Point(0, 0), picture.size());
    int inColour = 0;
    int seen = 0;
    for (const drovan::Detection& d : found) {
        const cv::Point edge(static_cast<int>(d.x2) - 1, (static_cast<int>(d.y1) + static_cast<int>(d.y2)) / 2);
        if (inside.contains(edge)) {
            ++seen;
            inColour += picture.at<cv::Vec3b>(edge) == boxColour;
        }
    }
    EXPECT_GT(inColour * 2, seen) << "most boxes are not where their records say";
}

TEST_F(SpotbatchDraw, ExistingCopiesAreKeptUnlessForced) {
    writeSmallPhoto("000061.jpg", 100, dir_ + "/photos/street.png");
    fs::create_directories(dir_ + "/drawn/sub");
    writeSmallPhoto("000034.jpg", 100, dir_ + "/photos/sub/street.png");
    struct Case {
        std::vector<std::string> options;
        bool replaced;
        int status;
    };
    const std::vector<Case> cases = {
        {{}, false, 1},
        {{"--force"}, true, 0},
    };
    for (const Case& c : cases) {
        programs::writeFile(dir_ + "/drawn/street.png", "an earlier copy");
        std::vector<std::string> args = {"-m", model_, "--draw", "drawn", "photos/street.png"};
        args.insert(args.end(), c.options.begin(), c.options.end());
        const Outcome o = spotbatch({args, dir_});
        EXPECT_EQ(o.status, c.status) << o.err;
        const std::vector<Json> records = parseRecords(o.out);
        ASSERT_EQ(records.size(), c.replaced ? 1u : 2u);
        EXPECT_TRUE(records[0].contains("detections")) << "the results are written all the same";
        if (!c.replaced) {
            EXPECT_EQ(records[1].at("error"), "drawn/street.png exists (--force overwrites it)");
        }
        EXPECT_EQ(programs::readFile(dir_ + "/drawn/street.png") == "an earlier copy", !c.replaced);
        EXPECT_EQ(folderNames(dir_ + "/drawn"), (std::vector<std::string>{"street.png", "sub"}));
    }
    // Two inputs of one run with one name: the second copy would replace the
    // first, even with --force.
    const Outcome o = spotbatch({{"-m", model_, "--draw", "drawn", "--force", "photos/street.png",
                                  "photos/sub/street.png"},
                                 dir_});
    EXPECT_EQ(o.status, 1);
    const std::vector<Json> records = parseRecords(o.out);
    ASSERT_EQ(records.size(), 3u);
    EXPECT_EQ(records[2].at("error"), "drawn/street.png was already written for another input of this run");
    // Inside a folder given as input, the copies keep the path below it.
    const Outcome recursive = spotbatch({{"-m", model_, "--draw", "tree", "-r", "photos"}, dir_});
    EXPECT_EQ(recursive.status, 0) << recursive.err;
    EXPECT_TRUE(fs::is_regular_file(dir_ + "/tree/street.png"));
    EXPECT_TRUE(fs::is_regular_file(dir_ + "/tree/sub/street.png"));
    EXPECT_TRUE(fs::is_regular_file(dir_ + "/tree/a.JPG"));
}

TEST_F(SpotbatchDraw, VideosGetAnAnnotatedVideoOfTheirDetectedFrames) {
    const std::string clip = testdata::sharedPath("video/crossing.mp4");
    const std::vector<cv::Mat> frames = decodedFrames(clip);
    ASSERT_EQ(frames.size(), 30u);
    const Outcome o = spotbatch({{"-m", model_, "-t", "2.2", "--every", "10", "--max-side", "80", "--draw", "drawn",
                                  clip},
                                 dir_});
    ASSERT_EQ(o.status, 0) << o.err;
    EXPECT_EQ(folderNames(dir_ + "/drawn"), std::vector<std::string>{"crossing.avi"});
    const std::vector<Json> records = parseRecords(o.out);
    const std::vector<cv::Mat> annotated = decodedFrames(dir_ + "/drawn/crossing.avi");
    ASSERT_EQ(records.size(), 3u);
    ASSERT_EQ(annotated.size(), 3u);
    for (size_t i = 0; i < annotated.size(); ++i) {
        const cv::Mat& clean = frames[i * 10];
        ASSERT_EQ(annotated[i].size(), clean.size());
        const std::vector<drovan::Detection> found = detectionsOf(records[i]);
        const std::string className = records[i].at("class").get<std::string>();
        const cv::Mat expected =
            drawing::drawnDetections(clean, {{className, &found}}, drawing::ClassColours({className}), false);
        // The video is compressed, so the drawing is judged where it
        // changed the frame: there the annotated frame is much nearer the
        // drawn one than the clean one.
        cv::Mat difference, changed;
        cv::absdiff(expected, clean, difference);
        cv::cvtColor(difference, changed, cv::COLOR_BGR2GRAY);
        const cv::Mat mask = changed > 60;
        ASSERT_GT(cv::countNonZero(mask), 100) << "frame " << i * 10 << " has hardly any drawing";
        const double toDrawn = cv::norm(annotated[i], expected, cv::NORM_L1, mask);
        const double toClean = cv::norm(annotated[i], clean, cv::NORM_L1, mask);
        EXPECT_LT(toDrawn * 3, toClean) << "frame " << i * 10;
    }
}

// ---------------------------------------------------------------------------
// The terminal and the command line
// ---------------------------------------------------------------------------

TEST_F(SpotbatchInputs, ProgressIsShownOnATerminalOnly) {
    for (const bool terminal : {false, true}) {
        Launch launch{{"-m", model_, "photos/a.JPG", "photos/b.png", "missing.png"}, dir_};
        launch.stderrOnTerminal = terminal;
        const Outcome o = spotbatch(launch);
        const std::string where = terminal ? "on a terminal" : "into a pipe";
        EXPECT_EQ(o.status, 1) << where;
        EXPECT_EQ(parseRecords(o.out).size(), 3u) << "records go to standard output either way";
        EXPECT_EQ(o.err.find("3/3 done, ") != std::string::npos, terminal) << where << ":\n" << o.err;
        EXPECT_EQ(o.err.find(" frames/s") != std::string::npos, terminal) << where << ":\n" << o.err;
        EXPECT_NE(o.err.find("spotbatch: missing.png: cannot open: No such file or directory"), std::string::npos)
            << where;
        EXPECT_NE(o.err.find("spotbatch: inputs 3, frames 2, detections "), std::string::npos) << where;
        if (!terminal) {
            EXPECT_EQ(std::count(o.err.begin(), o.err.end(), '\n'), 2) << "only the error and the summary:\n" << o.err;
        }
    }
}

TEST(SpotbatchCommandLine, HelpAndVersionEndWell) {
    const std::string dir = testScratch();
    for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{{"--help"}, {"-h"}, {"-m", "x", "--help"}}) {
        const Outcome o = spotbatch({args, dir});
        EXPECT_EQ(o.status, 0);
        EXPECT_TRUE(programs::startsWith(o.out, "Usage: spotbatch -m MODEL.mat")) << o.out;
        for (const char* option : {"--model", "--threshold", "--overlap", "--threads", "--every", "--max-side",
                                   "--output", "--draw", "--force", "--recursive", "--list", "--version"}) {
            EXPECT_NE(o.out.find(option), std::string::npos) << option;
        }
        EXPECT_EQ(o.err, "");
    }
    const Outcome version = spotbatch({{"--version"}, dir});
    EXPECT_EQ(version.status, 0);
    EXPECT_EQ(version.out, std::string("spotbatch (Drovan) ") + drovan::version() + "\n");
}

TEST(SpotbatchCommandLine, BadCommandLinesAndUnreadableModelsEndWithStatusTwo) {
    REQUIRE_SHARED_DATA();
    const std::string dir = testScratch();
    const std::string model = tinyModel(dir);
    programs::writeFile(dir + "/not-a-model.mat", "text");
    const std::string photo = testdata::sharedPath("images/000061.jpg");
    const std::string hint = "\nTry 'spotbatch --help' for more information.\n";
    struct Case {
        std::vector<std::string> args;
        std::string error;
    };
    const std::vector<Case> cases = {
        {{}, "no model given (-m MODEL.mat)" + hint},
        {{photo}, "no model given (-m MODEL.mat)" + hint},
        {{"-m", model}, "no input given" + hint},
        {{"-m", model, "--colour", photo}, "unknown option '--colour'" + hint},
        {{"-m", model, "-x", photo}, "unknown option '-x'" + hint},
        {{"-m", model, photo, "-t"}, "option '-t' needs a value" + hint},
        {{"-m", model, photo, "--every"}, "option '--every' needs a value" + hint},
        {{"-m", model, "-t", "low", photo}, "--threshold takes a finite number, not 'low'" + hint},
        {{"-m", model, "-t", "inf", photo}, "--threshold takes a finite number, not 'inf'" + hint},
        {{"-m", model, "-t", "1e40", photo}, "--threshold takes a finite number, not '1e40'" + hint},
        {{"-m", model, "-t", "nan", photo}, "--threshold takes a finite number, not 'nan'" + hint},
        {{"-m", model, "-n", "1.5", photo}, "--overlap takes a number from 0 to 1, not '1.5'" + hint},
        {{"-m", model, "-n", "-1", photo}, "--overlap takes a number from 0 to 1, not '-1'" + hint},
        {{"-m", model, "-n", "nan", photo}, "--overlap takes a number from 0 to 1, not 'nan'" + hint},
        {{"-m", model, "-j", "-1", photo}, "--threads takes an integer from 0 up, not '-1'" + hint},
        {{"-m", model, "--every", "0", photo}, "--every takes an integer from 1 up, not '0'" + hint},
        {{"-m", model, "--every", "2.5", photo}, "--every takes an integer from 1 up, not '2.5'" + hint},
        {{"-m", model, "--max-side", "0", photo}, "--max-side takes an integer from 1 up, not '0'" + hint},
        {{"-m", model, "--max-side", "99999999999", photo},
         "--max-side takes an integer from 1 up, not '99999999999'" + hint},
        {{"-m", model, "--reconnect", "-1", photo}, "--reconnect takes an integer from 0 up, not '-1'" + hint},
        {{"-m", model, "--stream-timeout", "0", photo},
         "--stream-timeout takes seconds from 0.001 to 86400, not '0'" + hint},
        {{"-m", model, "--stream-timeout", "soon", photo},
         "--stream-timeout takes seconds from 0.001 to 86400, not 'soon'" + hint},
        {{"-m", dir + "/missing.mat", photo},
         "cannot load the model " + dir + "/missing.mat: Model file <" + dir + "/missing.mat> can not be opened\n"},
        {{"-m", model, "-m", dir + "/not-a-model.mat", photo},
         "cannot load the model " + dir + "/not-a-model.mat: Model file <" + dir +
             "/not-a-model.mat> can not be opened\n"},
        {{"-m", model, "--list", dir + "/missing.txt"},
         "cannot open the list " + dir + "/missing.txt: No such file or directory\n"},
        {{"-m", model, "--list", dir}, "the list " + dir + " is a folder\n"},
        {{"-m", model, "-o", dir, photo}, "the output " + dir + " is a folder\n"},
        {{"-m", model, "-o", dir + "/no/such/folder/out.jsonl", photo},
         "cannot create a file beside " + dir + "/no/such/folder/out.jsonl: No such file or directory\n"},
        {{"-m", model, "--draw", dir + "/tiny.mat", photo}, "cannot make the folder " + dir + "/tiny.mat"},
    };
    for (const Case& c : cases) {
        const Outcome o = spotbatch({c.args, dir});
        const std::string where = ::testing::PrintToString(c.args);
        EXPECT_EQ(o.status, 2) << where;
        EXPECT_EQ(o.out, "") << where;
        EXPECT_TRUE(programs::startsWith(o.err, "spotbatch: " + c.error)) << where << "\n" << o.err;
    }
    EXPECT_EQ(folderNames(dir), (std::vector<std::string>{"not-a-model.mat", "tiny.mat"}))
        << "a refused run left a file behind";
}

}  // namespace
