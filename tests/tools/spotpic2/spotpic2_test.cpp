// spotpic2 run as a user runs it, display off: whole report, exit status,
// standard error and detections file.
#include "support/shared_data.h"
#include "support/small_fixtures.h"
#include "tools/common/program_runner.h"

#include <gtest/gtest.h>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <filesystem>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using programs::Block;
using programs::RunResult;
using programs::rowsAbove;

namespace {

const std::string kProgram = SPOTPIC2_PATH;
const std::string kUsage =
    "  >> ERROR: the general form is:\n"
    "            ./spotpic -m <model_path> -i <image_path> [-t <threshold> -n <iouNMSthr> -o "
    "<detections_path> -d <0/1>]\n";
const std::string kInvalid = ">> ERROR: Not enough or invalid arguments, please try again.\n";
const std::string kNoWindows = "WARNING: no window system found, running with display off (-d 0).\n";
const std::string kSeparator = "----------------------------------------------\n";

std::string model(const std::string& name) { return testdata::sharedPath("models/" + name + ".mat"); }
std::string image(const std::string& name) { return testdata::sharedPath("images/" + name + ".jpg"); }
std::string reference(const std::string& modelName, const std::string& imageName) {
    return programs::readFile(
        testdata::sharedPath("expected/" + modelName + "__" + imageName + ".txt"));
}

// The report of a display-off run, line by line as the program prints it.
struct Report {
    std::string modelPath;
    std::string imagePath;
    std::string thresholdShown;  // header: a number or "auto"
    std::string className;
    std::string thresholdUsed;   // the line after the detection
    std::string overlap = "0.5";
    std::string object;
    Block block;                 // the detections, as the file holds them

    std::string text() const {
        std::string r = programs::reportHeader(modelPath, imagePath, thresholdShown);
        r += " Class: " + className + "\n";
        r += " Searching for objects... This operation may take a few seconds\n\n";
        r += "Elapsed time: # seconds\n\n";
        r += std::to_string(block.count) + " object(s) found using threshold = " + thresholdUsed +
             " and iouNMS = " + overlap + "\n";
        r += kSeparator + "\n";
        if (block.count == 0) {
            r += "\n  >> No objects found\n\n";
        } else {
            r += programs::detectionLines(object, block);
            r += "\n* End of detection process.\n\n";
        }
        return r + "Running libDrovan version 0.2.7\n";
    }
};

// A part of a shared photo, written losslessly into dir, for tests whose
// point is the options, the display or the files rather than the detections
// themselves: a smaller photo takes the same paths in a fraction of the time.
std::string photoPart(const std::string& dir, const std::string& name, const cv::Rect& part) {
    const std::string path = dir + "/" + name + " part.png";
    EXPECT_TRUE(cv::imwrite(path, cv::imread(image(name))(part)));
    return path;
}

// The rider of 000084 and the ground around him, a third of the photo:
// detections above the model's own threshold.
std::string riderPhoto(const std::string& dir) { return photoPart(dir, "000084", cv::Rect(220, 40, 220, 260)); }

Block referenceBlock(const std::string& modelName, const std::string& imageName) {
    const std::vector<Block> blocks = programs::readBlocks(reference(modelName, imageName));
    EXPECT_EQ(blocks.size(), 1u);
    return blocks.empty() ? Block() : blocks[0];
}

// The detections file of a run on photo at the model's own threshold.
std::string detectionsOf(const std::string& photo, const std::string& dir) {
    const std::string out = dir + "/detections of the photo.txt";
    const RunResult r = programs::run(kProgram, {"-m", model("person_final"), "-i", photo, "-d", "0", "-o", out}, dir);
    EXPECT_EQ(r.status, 0);
    return programs::readFile(out);
}

TEST(Spotpic2RealData, ReportAndDetectionsFileMatchTheReference) {
    REQUIRE_SHARED_DATA();
    // Class names and thresholds as the model files hold them.
    const struct {
        const char* model;
        const char* image;
        const char* className;
        const char* object;
        const char* threshold;
        // With small fixtures one case of each photo runs: every model's
        // detection takes the same paths, and the reader's are checked on
        // every model file elsewhere.
        bool withSmallFixtures;
    } cases[] = {
        {"person_final", "000061", "person", "person", "-1.46495", false},
        {"person_final", "000084", "person", "person", "-1.46495", true},
        {"inriaperson_final", "000061", "inriaperson", "inriaperson", "-0.528783", true},
        {"car_final", "000034", "car", "car", "-1.20091", true},
        {"bus_final", "000034", "bus", "bus", "-0.862005", false},
        {"bicycle_final", "000084", "bicycle", "bicycle", "-0.787563", false},
    };
    for (const auto& c : cases) {
        if (testdata::kSmallFixtures && !c.withSmallFixtures) {
            continue;
        }
        SCOPED_TRACE(std::string(c.model) + " on " + c.image);
        const std::string dir = testdata::scratchDir(std::string("spotpic2_real_") + c.model + c.image);
        const std::string out = dir + "/detections.txt";
        const RunResult r =
            programs::run(kProgram, {"-m", model(c.model), "-i", image(c.image), "-d", "0", "-o", out}, dir);
        Report expected;
        expected.modelPath = model(c.model);
        expected.imagePath = image(c.image);
        expected.thresholdShown = "auto";
        expected.className = c.className;
        expected.thresholdUsed = c.threshold;
        expected.object = c.object;
        expected.block = referenceBlock(c.model, c.image);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(programs::maskElapsed(r.out), expected.text());
        EXPECT_EQ(programs::readFile(out), reference(c.model, c.image));
    }
}

// The switch that runs the whole detector the straightforward way, as the
// oracle of the fast paths, gives the same report and file. With small
// fixtures it runs on the rider's part of a photo, where the fast paths' run
// stands in for the reference.
TEST(Spotpic2RealData, ReferencePathsSwitchGivesTheSameReportAndFile) {
    REQUIRE_SHARED_DATA();
    const std::string dir = testdata::scratchDir("spotpic2_reference_paths");
    const std::string photo = testdata::kSmallFixtures ? riderPhoto(dir) : image("000061");
    const std::string referenceFile =
        testdata::kSmallFixtures ? detectionsOf(photo, dir) : reference("person_final", "000061");
    const std::string out = dir + "/detections.txt";
    const RunResult r = programs::run(
        kProgram, {"-m", model("person_final"), "-i", photo, "-d", "0", "-o", out}, dir,
        {"DROVAN_REFERENCE_PATHS=1"});
    const std::vector<Block> blocks = programs::readBlocks(referenceFile);
    ASSERT_EQ(blocks.size(), 1u);
    Report expected;
    expected.modelPath = model("person_final");
    expected.imagePath = photo;
    expected.thresholdShown = "auto";
    expected.className = "person";
    expected.thresholdUsed = "-1.46495";
    expected.object = "person";
    expected.block = blocks[0];
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(programs::maskElapsed(r.out), expected.text());
    EXPECT_EQ(programs::readFile(out), referenceFile);
}

// With small fixtures the runs read the rider's part of the photo, whose
// detections at the model's own threshold stand in for the reference.
TEST(Spotpic2RealData, ThresholdOptionAndAuto) {
    REQUIRE_SHARED_DATA();
    const std::string photoDir = testdata::scratchDir("spotpic2_threshold_photo");
    const std::string photo = testdata::kSmallFixtures ? riderPhoto(photoDir) : image("000084");
    const std::vector<Block> found = programs::readBlocks(
        testdata::kSmallFixtures ? detectionsOf(photo, photoDir) : reference("person_final", "000084"));
    ASSERT_EQ(found.size(), 1u);
    const Block all = found[0];
    ASSERT_GT(rowsAbove(all, 0.5).count, 0) << "the photo must hold a detection above every threshold but the highest";
    const double kEverything = -1e300;
    const struct {
        const char* value;
        const char* shown;
        const char* used;
        double keepAbove;
    } cases[] = {
        {"-1", "-1", "-1", -1.0},
        {"abc", "0", "0", 0.0},  // atof reads no number
        {"0.5xyz", "0.5", "0.5", 0.5},
        // The marker itself, and a value that only becomes the marker in
        // single precision, let the model's own threshold decide.
        {"2147483648", "auto", "-1.46495", kEverything},
        {"2147483647", "auto", "-1.46495", kEverything},
        // Above the marker the header says auto, but the value is used.
        {"3e9", "auto", "3e+09", 3e9},
        {"1e40", "auto", "inf", 1e300},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string("-t ") + c.value);
        const std::string dir = testdata::scratchDir("spotpic2_threshold");
        const std::string out = dir + "/detections.txt";
        programs::writeFile(out, "old contents\n");
        const RunResult r = programs::run(
            kProgram, {"-m", model("person_final"), "-i", photo, "-t", c.value, "-d", "0", "-o", out}, dir);
        Report expected;
        expected.modelPath = model("person_final");
        expected.imagePath = photo;
        expected.thresholdShown = c.shown;
        expected.className = "person";
        expected.thresholdUsed = c.used;
        expected.object = "person";
        expected.block = rowsAbove(all, c.keepAbove);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(programs::maskElapsed(r.out), expected.text());
        // Without detections the file is neither emptied nor rewritten.
        EXPECT_EQ(programs::readFile(out),
                  expected.block.count ? programs::blockText(expected.block) : "old contents\n");
    }
}

// With small fixtures the runs read the rider's part of the photo, whose
// detections at the default overlap stand in for the reference.
TEST(Spotpic2RealData, OverlapOptionIsPassedAndReported) {
    REQUIRE_SHARED_DATA();
    const std::string photoDir = testdata::scratchDir("spotpic2_overlap_photo");
    const std::string photo = testdata::kSmallFixtures ? riderPhoto(photoDir) : image("000084");
    const std::string atHalf =
        testdata::kSmallFixtures ? detectionsOf(photo, photoDir) : reference("person_final", "000084");
    const struct {
        const char* value;
        const char* shown;
    } cases[] = {{"0.5", "0.5"}, {"0.3", "0.3"}, {"abc", "0"}, {"1", "1"}};
    int countAtHalf = -1;
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string("-n ") + c.value);
        const std::string dir = testdata::scratchDir("spotpic2_overlap");
        const std::string out = dir + "/detections.txt";
        const RunResult r = programs::run(
            kProgram, {"-m", model("person_final"), "-i", photo, "-n", c.value, "-d", "0", "-o", out}, dir);
        EXPECT_EQ(r.status, 0);
        const std::vector<Block> blocks = programs::readBlocks(programs::readFile(out));
        ASSERT_EQ(blocks.size(), 1u);
        const std::string found = std::to_string(blocks[0].count) +
                                  " object(s) found using threshold = -1.46495 and iouNMS = " + c.shown +
                                  "\n";
        EXPECT_NE(r.out.find(found), std::string::npos) << r.out;
        if (std::string(c.value) == "0.5") {
            EXPECT_EQ(programs::readFile(out), atHalf);
            countAtHalf = blocks[0].count;
        } else if (std::string(c.value) == "1") {
            // No box covers more than the whole of another: nothing is
            // suppressed, so every box kept at 0.5 is among these.
            EXPECT_GT(blocks[0].count, countAtHalf);
        }
    }
}

TEST(Spotpic2Options, TooFewArgumentsPrintUsage) {
    const std::string dir = testdata::scratchDir("spotpic2_usage");
    const std::vector<std::vector<std::string>> cases = {
        {}, {"-m"}, {"-m", "models/person_final.mat"}, {"-m", "m.mat", "-i"}};
    for (const auto& args : cases) {
        const RunResult r = programs::run(kProgram, args, dir);
        EXPECT_EQ(r.status, 255) << args.size() << " arguments";
        EXPECT_EQ(r.out, kUsage);
        EXPECT_EQ(r.err, "");
    }
}

TEST(Spotpic2Options, UnknownOptionEndsWithStatusOne) {
    const std::string dir = testdata::scratchDir("spotpic2_unknown");
    const std::vector<std::vector<std::string>> cases = {
        {"-m", "m.mat", "-i", "p.jpg", "-x", "1"},
        {"-x", "1", "-m", "m.mat", "-i", "p.jpg"},
        {"-m", "m.mat", "-I", "p.jpg"},
        {"-m", "m.mat", "-v", "clip.avi"},
        {"--m", "m.mat", "-i", "p.jpg"},
        {"-mm", "m.mat", "-i", "p.jpg"},
        {"m.mat", "-m", "-i", "p.jpg"},
    };
    for (const auto& args : cases) {
        const RunResult r = programs::run(kProgram, args, dir);
        EXPECT_EQ(r.status, 1) << args[0] << " " << args[2];
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, kInvalid);
    }
}

TEST(Spotpic2Options, MissingImageOrModelOption) {
    const std::string dir = testdata::scratchDir("spotpic2_missing_option");
    const std::string image = ">> ERROR: input image is needed (-i option)\n";
    const std::string model = ">> ERROR: model file is needed (-m option)\n";
    const struct {
        std::vector<std::string> args;
        std::string err;
    } cases[] = {
        {{"-m", "m.mat", "-d", "0"}, image},
        {{"-i", "p.jpg", "-d", "0"}, model},
        {{"-d", "0", "-t", "1"}, image},
        {{"-i", "", "-m", "m.mat"}, image},
        {{"-i", "p.jpg", "-m", ""}, model},
        // A lone last option is not parsed, so its value is not seen.
        {{"-d", "0", "-m", "m.mat", "-i"}, image},
    };
    for (const auto& c : cases) {
        const RunResult r = programs::run(kProgram, c.args, dir);
        EXPECT_EQ(r.status, 1) << c.err;
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, c.err);
    }
}

TEST(Spotpic2Inputs, UnloadableImageEndsBeforeTheModelIsRead) {
    const std::string dir = testdata::scratchDir("spotpic2_bad_image");
    programs::writeFile(dir + "/notes.jpg", "not an image\n");
    programs::writeFile(dir + "/empty.png", "");
    // The model path is never read: the image is loaded first. With display
    // on (and no window system) the error is still the only line.
    for (const std::string& path : {dir + "/missing.jpg", dir + "/notes.jpg", dir + "/empty.png", dir}) {
        for (const char* display : {"0", "1"}) {
            const RunResult r =
                programs::run(kProgram, {"-m", dir + "/no_model.mat", "-i", path, "-d", display}, dir);
            EXPECT_EQ(r.status, 255) << path;
            EXPECT_FALSE(r.crashed);
            EXPECT_EQ(r.out, "") << path;
            EXPECT_EQ(r.err, ">> ERROR: the image cannot be loaded\n") << path;
        }
    }
}

TEST(Spotpic2Inputs, UnreadableModelEndsWithStatusOneAfterTheHeader) {
    REQUIRE_SHARED_DATA();
    const std::string dir = testdata::scratchDir("spotpic2_bad_model");
    programs::writeFile(dir + "/notes.mat", "not a model\n");
    for (const std::string& path : {dir + "/missing.mat", dir + "/notes.mat"}) {
        const RunResult r = programs::run(kProgram, {"-m", path, "-i", image("000084"), "-d", "0"}, dir);
        EXPECT_EQ(r.status, 1) << path;
        EXPECT_FALSE(r.crashed);
        const std::string header = programs::reportHeader(path, image("000084"), "auto");
        ASSERT_TRUE(programs::startsWith(r.out, header)) << r.out;
        const std::string rest = r.out.substr(header.size());
        EXPECT_TRUE(programs::startsWith(rest, "ERROR >> ")) << rest;
        EXPECT_EQ(rest.find('\n'), rest.size() - 1) << "one line only: " << rest;
    }
}

TEST(Spotpic2Display, DisplayValueIsReadLikeAtoi) {
    REQUIRE_SHARED_DATA();
    // The tests run without a window system: a run with display on says so
    // on standard error and goes on with display off. So does a run whose
    // DISPLAY names a server that is not there, which the window backend
    // would answer by aborting the process.
    const std::string noServer = "DISPLAY=" + programs::unreachableDisplay();
    const struct {
        std::vector<std::string> extra;
        std::vector<std::string> env;
        bool displayOn;
    } cases[] = {
        {{"-d", "0"}, {}, false},
        {{"-d", "yes"}, {}, false},
        {{"-d", "1", "-d", "0"}, {}, false},
        {{"-d", "1"}, {}, true},
        {{"-d", "-3"}, {}, true},
        {{}, {}, true},
        {{"-d"}, {}, true},  // lone last option: ignored, display stays on
        {{"-d", "1"}, {noServer}, true},
        {{"-d", "0"}, {noServer}, false},
    };
    const std::string photo = riderPhoto(testdata::scratchDir("spotpic2_display_photo"));
    for (const auto& c : cases) {
        const std::string dir = testdata::scratchDir("spotpic2_display");
        std::vector<std::string> args = {"-m", model("person_final"), "-i", photo};
        args.insert(args.end(), c.extra.begin(), c.extra.end());
        const RunResult r = programs::run(kProgram, args, dir, c.env);
        const std::string label = std::to_string(args.size()) + (c.env.empty() ? "" : " " + c.env[0]);
        EXPECT_EQ(r.status, 0) << label;
        EXPECT_FALSE(r.crashed) << label;
        EXPECT_EQ(r.err, c.displayOn ? kNoWindows : "") << label;
        EXPECT_NE(r.out.find("\n* End of detection process.\n"), std::string::npos) << label;
    }
}

// The report goes on to its end as usual; the run then ends with status 1,
// since the file that was asked for is not there.
TEST(Spotpic2Outputs, UnwritableDetectionsFileIsWarnedAboutAndFailsTheRun) {
    REQUIRE_SHARED_DATA();
    const std::string dir = testdata::scratchDir("spotpic2_unwritable");
    const std::string photo = riderPhoto(dir);
    const RunResult normal = programs::run(kProgram, {"-m", model("person_final"), "-i", photo, "-d", "0"}, dir);
    ASSERT_EQ(normal.status, 0);
    ASSERT_NE(normal.out.find("\n* End of detection process.\n"), std::string::npos) << "no detection to write";
    for (const auto& c : programs::unwritableDetectionsFiles(dir)) {
        const RunResult r = programs::run(
            kProgram, {"-m", model("person_final"), "-i", photo, "-d", "0", "-o", c.path}, dir);
        EXPECT_EQ(r.status, 1) << c.path;
        EXPECT_FALSE(r.crashed);
        EXPECT_EQ(r.err, c.warning) << c.path;
        EXPECT_EQ(programs::maskElapsed(r.out), programs::maskElapsed(normal.out)) << c.path;
    }
    EXPECT_FALSE(fs::exists(dir + "/no such folder"));
}

TEST(Spotpic2Outputs, NoDetectionsLeaveTheDetectionsFileAlone) {
    REQUIRE_SHARED_DATA();
    const std::string dir = testdata::scratchDir("spotpic2_none_found");
    const std::string old = dir + "/old.txt";
    programs::writeFile(old, "1\n1 2 3 4 5\n");
    // Nothing is written, so a file that could not be written either is no
    // failure of the run.
    // No person of 000061 scores above 0, nor of its upper left quarter,
    // which the runs read.
    const std::string photo = photoPart(dir, "000061", cv::Rect(0, 0, 320, 212));
    for (const std::string& out : {old, dir + "/new.txt", dir + "/no such folder/out.txt"}) {
        const RunResult r =
            programs::run(kProgram, {"-m", model("person_final"), "-i", photo, "-t", "0", "-d", "0", "-o", out}, dir);
        EXPECT_EQ(r.status, 0) << out;
        EXPECT_EQ(r.err, "") << out;
        EXPECT_NE(r.out.find("0 object(s) found using threshold = 0 and iouNMS = 0.5\n" + kSeparator +
                             "\n\n  >> No objects found\n\nRunning libDrovan version 0.2.7\n"),
                  std::string::npos)
            << r.out;
    }
    EXPECT_EQ(programs::readFile(old), "1\n1 2 3 4 5\n");
    EXPECT_FALSE(fs::exists(dir + "/new.txt"));
}

TEST(Spotpic2Inputs, PathsWithSpacesAndNonAsciiCharacters) {
    REQUIRE_SHARED_DATA();
    const std::string dir = testdata::scratchDir("spotpic2_names") + "/m\xc3\xb6" "bel st\xc3\xbc" "ck";
    fs::create_directories(dir);
    const std::string modelLink = dir + "/r\xc3\xa9seau person_final.mat";
    const std::string imageLink = dir + "/stra\xc3\x9f" "e 84.jpg";
    fs::create_symlink(model("person_final"), modelLink);
    fs::create_symlink(image("000084"), imageLink);
    const std::string out = dir + "/d\xc3\xa9tections 1.txt";
    const RunResult r = programs::run(kProgram, {"-m", modelLink, "-i", imageLink, "-d", "0", "-o", out}, dir);
    Report expected;
    expected.modelPath = modelLink;
    expected.imagePath = imageLink;
    expected.thresholdShown = "auto";
    expected.className = "person";
    expected.thresholdUsed = "-1.46495";
    expected.object = "r\xc3\xa9seau person";  // the object name follows the file name
    expected.block = referenceBlock("person_final", "000084");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(programs::maskElapsed(r.out), expected.text());
    EXPECT_EQ(programs::readFile(out), reference("person_final", "000084"));
}

}  // namespace

// A photo that needs more working memory than the process may use (under an
// address-space limit, the default limit is half of it) is refused before
// the memory is taken: one error line naming both sizes, status 1, and no
// report of detections.
TEST(Spotpic2Inputs, PhotoBeyondTheMemoryLimitEndsWithStatusOne) {
    REQUIRE_SHARED_DATA();
    REQUIRE_ADDRESS_SPACE_LIMITS();
    const std::string dir = testdata::scratchDir("spotpic2_memory_limit");
    cv::Mat photo = cv::imread(image("000034"));
    cv::Mat large;
    cv::resize(photo, large, cv::Size(4000, 3000), 0, 0, cv::INTER_LINEAR);
    const std::string path = dir + "/large.png";
    ASSERT_TRUE(cv::imwrite(path, large));
    // The photo's detection needs more than half of what the process may
    // address, but not so much that the program itself would not load.
    const RunResult r = programs::run("/usr/bin/prlimit", {"--as=1500000000", "--", kProgram, "-m",
                                                             testdata::sharedPath("models/person_final.mat"),
                                                             "-i", path, "-d", "0"},
                                      dir);
    EXPECT_EQ(r.status, 1);
    EXPECT_FALSE(r.crashed);
    EXPECT_TRUE(programs::startsWith(r.err, "ERROR: the detection needs ")) << r.err;
    // Half of the 1.5 GB the process may address, rounded up to whole MiB.
    EXPECT_NE(r.err.find(" MiB of working memory, more than its limit of 716 MiB.\n"), std::string::npos)
        << r.err;
    EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << "one line only: " << r.err;
    EXPECT_EQ(r.out.find("object(s) found"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find(" Class: person\n"), std::string::npos) << r.out;
}
