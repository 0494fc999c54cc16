// spotclip run as a user runs it, display off: whole report, exit status,
// standard error and detections file.
#include "support/joined_videos.h"
#include "support/mat_fixture.h"
#include "support/shared_data.h"
#include "support/small_fixtures.h"
#include "tools/common/program_runner.h"

#include <gtest/gtest.h>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <opencv2/videoio.hpp>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using programs::Block;
using programs::RunResult;

namespace {

const std::string kProgram = SPOTCLIP_PATH;
const std::string kStillProgram = SPOTPIC2_PATH;
const std::string kUsage =
    "  >> ERROR: the general form is:\n"
    "            ./spotclip -m <model_path> -v <video_path> [-t <threshold> -o <detections_path> -d "
    "<0/1>]\n";
const std::string kInvalid = ">> ERROR: Not enough or invalid arguments, please try again.\n";
const std::string kSeparator = "----------------------------------------------\n";
const std::string kVersion = "Running libDrovan version 0.2.7\n";

std::string personModel() { return testdata::sharedPath("models/person_final.mat"); }

std::string frameName(const std::string& video, int k) {
    char digits[16];
    std::snprintf(digits, sizeof(digits), "%03d", k);
    return video + "_frix" + digits + ".png";
}

// The report of one frame, display off.
std::string frameReport(const std::string& model, const std::string& name, const std::string& shown,
                        const std::string& used, const std::string& object, const Block& block) {
    std::string r = programs::reportHeader(model, name, shown);
    r += "Searching for objects... This operation may take a few seconds\n\n";
    r += "Elapsed time: # seconds\n\n";
    r += std::to_string(block.count) + " object(s) found using threshold = " + used + "\n";
    r += kSeparator + "\n";
    if (block.count == 0) {
        return r + "\n  >> No objects found\n\n";
    }
    return r + programs::detectionLines(object, block) + "\n* End of detection process.\n\n";
}

// The frames of the videos the tests write. With small fixtures they are
// smaller: every frame is still detected, reported and written by the same
// paths, and the photos' frames still hold detections on both sides of the
// thresholds the tests set.
const cv::Size kFrameSize = testdata::kSmallFixtures ? cv::Size(240, 180) : cv::Size(320, 240);

cv::Mat smallPhoto(const std::string& name) {
    cv::Mat photo = cv::imread(testdata::sharedPath("images/" + name + ".jpg"), cv::IMREAD_COLOR);
    cv::Mat small;
    cv::resize(photo, small, kFrameSize, 0, 0, cv::INTER_AREA);
    return small;
}

cv::Mat greyFrame() { return cv::Mat(kFrameSize, CV_8UC3, cv::Scalar(128, 128, 128)); }

// A lossless video of the given frames, so that every frame decodes to the
// very pixels written.
void writeVideo(const std::string& path, const std::vector<cv::Mat>& frames) {
    cv::VideoWriter writer(path, cv::VideoWriter::fourcc('F', 'F', 'V', '1'), 10.0, kFrameSize);
    ASSERT_TRUE(writer.isOpened());
    for (const cv::Mat& f : frames) {
        writer.write(f);
    }
}

// What the still-image tool finds in one image: the block it writes to its
// detections file (count 0 when it writes none). It serves as the
// independent expectation of each frame.
Block stillImageBlock(const cv::Mat& frame, const std::string& dir) {
    const std::string png = dir + "/still.png";
    const std::string out = dir + "/still.txt";
    fs::remove(out);
    cv::imwrite(png, frame);
    const RunResult r = programs::run(kStillProgram, {"-m", personModel(), "-i", png, "-d", "0", "-o", out}, dir);
    EXPECT_EQ(r.status, 0);
    const std::vector<Block> blocks = programs::readBlocks(programs::readFile(out));
    return blocks.empty() ? Block() : blocks[0];
}

// The frames of the shared clip the crossing test runs: all 30 in the plain
// build, which checks the reference to the last byte. With small fixtures
// the point is memory and undefined behaviour, and every frame takes the
// same path (decode, detect, report, append a block): the clip's first five
// frames, copied as its packets are (an I frame, the P frame four frames
// on and the three B frames between, which refer to both and to each other:
// every frame of the cut has its references, and the decoder holds frames
// back and is drained at the end), reach every kind of frame the decoder
// meets in a sixth of the time.
constexpr size_t kCrossingFrames = testdata::kSmallFixtures ? 5 : 30;

// The shared clip, or its first `frames` frames copied into dir when that is
// fewer than the clip's 30 (the whole clip when ffmpeg is missing).
std::string crossingClip(const std::string& dir, size_t frames) {
    const std::string whole = testdata::sharedPath("video/crossing.mp4");
    if (frames >= 30 || joinedvideo::ffmpegPath().empty()) {
        return whole;
    }
    const std::string cut = dir + "/crossing.mp4";
    const bool copied = joinedvideo::ffmpeg({"-i", whole, "-c", "copy", "-frames:v", std::to_string(frames), cut}, dir);
    EXPECT_TRUE(copied);
    return copied ? cut : whole;
}

TEST(SpotclipRealData, CrossingClipMatchesTheReferenceFrameByFrame) {
    REQUIRE_SHARED_DATA();
    const std::string dir = testdata::scratchDir("spotclip_crossing");
    const std::string video = crossingClip(dir, kCrossingFrames);
    const size_t frames = video == testdata::sharedPath("video/crossing.mp4") ? 30 : kCrossingFrames;
    const std::string out = dir + "/detections.txt";
    const RunResult r = programs::run(kProgram, {"-m", personModel(), "-v", video, "-d", "0", "-o", out}, dir);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    const std::string referenceText =
        programs::readFile(testdata::sharedPath("expected/person_final__crossing.txt"));

    // Every one of the 30 frames has detections, so the reference holds one
    // block per frame, in frame order; a run of the first frames writes the
    // reference's first blocks.
    std::vector<Block> blocks = programs::readBlocks(referenceText);
    ASSERT_EQ(blocks.size(), 30u);
    blocks.resize(frames);
    std::string expectedFile;
    for (const Block& b : blocks) {
        expectedFile += programs::blockText(b);
    }
    EXPECT_EQ(programs::readFile(out), frames == 30 ? referenceText : expectedFile);
    std::string expected;
    for (size_t k = 0; k < blocks.size(); ++k) {
        expected += frameReport(personModel(), frameName(video, static_cast<int>(k)), "auto", "-1.46495",
                                "person", blocks[k]);
    }
    EXPECT_EQ(programs::maskElapsed(r.out), expected + kVersion);
}

// The run's first block empties the old file although it comes from the
// second frame: the file never mixes two runs.
TEST(SpotclipFrames, FirstBlockOfTheRunEmptiesTheFileWhicheverFrameItComesFrom) {
    REQUIRE_SHARED_DATA();
    const std::string dir = testdata::scratchDir("spotclip_first_empty");
    const std::vector<cv::Mat> frames = {greyFrame(), smallPhoto("000061"), smallPhoto("000084")};
    const std::string video = dir + "/clip three.avi";
    writeVideo(video, frames);
    std::vector<Block> expectedBlocks;
    for (const cv::Mat& f : frames) {
        expectedBlocks.push_back(stillImageBlock(f, dir));
    }
    ASSERT_EQ(expectedBlocks[0].count, 0) << "the grey frame must hold no detection";
    ASSERT_GT(expectedBlocks[1].count, 0);
    ASSERT_GT(expectedBlocks[2].count, 0);

    const std::string out = dir + "/detections.txt";
    programs::writeFile(out, "old contents\n");
    const RunResult r = programs::run(kProgram, {"-m", personModel(), "-v", video, "-d", "0", "-o", out}, dir);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(programs::readFile(out),
              programs::blockText(expectedBlocks[1]) + programs::blockText(expectedBlocks[2]));
    std::string expected;
    for (int k = 0; k < 3; ++k) {
        expected += frameReport(personModel(), frameName(video, k), "auto", "-1.46495", "person",
                                expectedBlocks[k]);
    }
    EXPECT_EQ(programs::maskElapsed(r.out), expected + kVersion);
}

TEST(SpotclipFrames, FirstFrameWithDetectionsStartsTheFileAfresh) {
    REQUIRE_SHARED_DATA();
    const std::string dir = testdata::scratchDir("spotclip_first_found");
    const std::vector<cv::Mat> frames = {smallPhoto("000084"), greyFrame(), smallPhoto("000061")};
    const std::string video = dir + "/clip.avi";
    writeVideo(video, frames);
    const Block first = stillImageBlock(frames[0], dir);
    const Block last = stillImageBlock(frames[2], dir);
    const std::string out = dir + "/detections.txt";
    programs::writeFile(out, "old contents\n");
    const RunResult r = programs::run(kProgram, {"-m", personModel(), "-v", video, "-d", "0", "-o", out}, dir);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(programs::readFile(out), programs::blockText(first) + programs::blockText(last));
}

TEST(SpotclipFrames, ThresholdOptionHoldsForEveryFrame) {
    REQUIRE_SHARED_DATA();
    const std::string dir = testdata::scratchDir("spotclip_threshold");
    const std::vector<cv::Mat> frames = {smallPhoto("000084"), smallPhoto("000061")};
    const std::string video = dir + "/clip.avi";
    writeVideo(video, frames);
    // Each frame's detections at the model's own threshold, as the
    // still-image tool finds them; a higher threshold keeps those above it.
    std::vector<Block> automatic;
    for (const cv::Mat& frame : frames) {
        automatic.push_back(stillImageBlock(frame, dir));
    }
    const int kept = programs::rowsAbove(automatic[0], -0.5).count + programs::rowsAbove(automatic[1], -0.5).count;
    ASSERT_GT(kept, 0) << "the frames must keep detections at -0.5";
    ASSERT_LT(kept, automatic[0].count + automatic[1].count) << "the frames must lose detections at -0.5";
    const struct {
        const char* value;
        const char* shown;
        const char* used;
        double keepAbove;
    } cases[] = {
        {"-0.5", "-0.5", "-0.5", -0.5},
        {"2147483648", "auto", "-1.46495", -1e300},
        {"3e9", "auto", "3e+09", 3e9},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string("-t ") + c.value);
        const std::string out = dir + "/detections.txt";
        programs::writeFile(out, "old contents\n");
        const RunResult r =
            programs::run(kProgram, {"-m", personModel(), "-v", video, "-t", c.value, "-d", "0", "-o", out}, dir);
        EXPECT_EQ(r.status, 0);
        std::string expected;
        std::string file;
        for (int k = 0; k < 2; ++k) {
            const Block block = programs::rowsAbove(automatic[k], c.keepAbove);
            expected += frameReport(personModel(), frameName(video, k), c.shown, c.used, "person", block);
            if (block.count > 0) {
                file += programs::blockText(block);
            }
        }
        EXPECT_EQ(programs::maskElapsed(r.out), expected + kVersion);
        EXPECT_EQ(programs::readFile(out), file.empty() ? "old contents\n" : file);
    }
}

// Every frame's report goes on as usual; the run then ends with status 1,
// since the file that was asked for is not there.
TEST(SpotclipFrames, UnwritableDetectionsFileIsWarnedAboutForEveryFrameAndFailsTheRun) {
    REQUIRE_SHARED_DATA();
    const std::string dir = testdata::scratchDir("spotclip_unwritable");
    const std::string video = dir + "/clip.avi";
    writeVideo(video, {smallPhoto("000084"), greyFrame(), smallPhoto("000061")});
    const RunResult normal = programs::run(kProgram, {"-m", personModel(), "-v", video, "-d", "0"}, dir);
    ASSERT_EQ(normal.status, 0);
    const RunResult r = programs::run(
        kProgram, {"-m", personModel(), "-v", video, "-d", "0", "-o", dir + "/no such folder/out.txt"}, dir);
    EXPECT_EQ(r.status, 1);
    EXPECT_FALSE(r.crashed);
    // Two frames with detections, two attempts.
    EXPECT_EQ(r.err, "WARNING: cannot create output file.\nWARNING: cannot create output file.\n");
    EXPECT_EQ(programs::maskElapsed(r.out), programs::maskElapsed(normal.out));
}

TEST(SpotclipInputs, VideoWithoutAnyDecodableFrame) {
    REQUIRE_SHARED_DATA();
    const std::string dir = testdata::scratchDir("spotclip_no_frames");
    const std::string video = dir + "/empty.avi";
    {
        cv::VideoWriter writer(video, cv::VideoWriter::fourcc('M', 'J', 'P', 'G'), 10.0, kFrameSize);
        ASSERT_TRUE(writer.isOpened());
    }
    const RunResult r = programs::run(kProgram, {"-m", personModel(), "-v", video, "-d", "0", "-o", dir + "/d.txt"}, dir);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, kVersion);
    EXPECT_EQ(r.err, "");
    EXPECT_FALSE(fs::exists(dir + "/d.txt"));

    // The model is read before the first frame, so a bad one still ends the
    // run with the reader's message.
    const RunResult bad = programs::run(kProgram, {"-m", dir + "/missing.mat", "-v", video, "-d", "0"}, dir);
    EXPECT_EQ(bad.status, 1);
    EXPECT_TRUE(programs::startsWith(bad.out, "ERROR >> ")) << bad.out;
}

// How many frames OpenCV itself decodes of a video.
int decodableFrames(const std::string& path) {
    cv::VideoCapture video(path, cv::CAP_FFMPEG);
    int count = 0;
    for (cv::Mat frame; video.isOpened() && video.read(frame);) {
        ++count;
    }
    return count;
}

// A damaged video is searched as far as it can be decoded; a warning names
// the frame where decoding stopped and the length that the file announced,
// and the run ends as usual.
TEST(SpotclipInputs, DamagedVideoEndsAtTheFirstFrameThatCannotBeDecoded) {
    REQUIRE_SHARED_DATA();
    const std::string dir = testdata::scratchDir("spotclip_damaged");
    const std::string whole = dir + "/whole.avi";
    // Photo frames, so that the frames and not the file's header make up
    // most of its bytes.
    const cv::Mat photo = smallPhoto("000084");
    writeVideo(whole, {photo, greyFrame(), photo, greyFrame()});
    const std::string bytes = programs::readFile(whole);
    std::string zeroed = bytes;
    std::fill(zeroed.begin() + zeroed.size() / 2, zeroed.end(), '\0');
    const struct {
        const char* name;
        std::string contents;
    } cases[] = {
        {"cut off in the middle.avi", bytes.substr(0, bytes.size() / 2)},
        {"zeroed from the middle on.avi", zeroed},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string video = dir + "/" + c.name;
        programs::writeFile(video, c.contents);
        const int decoded = decodableFrames(video);
        ASSERT_GT(decoded, 0) << "the fixture must keep some frames";
        ASSERT_LT(decoded, 4) << "the fixture must lose some frames";
        const std::string out = dir + "/detections.txt";
        const RunResult r = programs::run(kProgram, {"-m", personModel(), "-v", video, "-d", "0", "-o", out}, dir);
        EXPECT_EQ(r.status, 0);
        EXPECT_FALSE(r.crashed);
        EXPECT_EQ(r.err, "WARNING: frame " + frameName(video, decoded) +
                             " cannot be decoded; the video ends there, before the 4 frames that it announces.\n");
        for (int k = 0; k < 4; ++k) {
            EXPECT_EQ(r.out.find("  Image: " + frameName(video, k) + "\n") != std::string::npos, k < decoded)
                << "frame " << k;
        }
        EXPECT_TRUE(r.out.size() >= kVersion.size() &&
                    r.out.compare(r.out.size() - kVersion.size(), kVersion.size(), kVersion) == 0);
    }
}

// A capture that keeps the stream's first size would repeat earlier frames
// once the size changes; the loop ends before the first such frame, with a
// warning that names it.
TEST(SpotclipInputs, VideoWhoseSizeChangesEndsBeforeItsFirstStaleFrame) {
    REQUIRE_FFMPEG();
    const std::string dir = testdata::scratchDir("spotclip_joined");
    const std::string model = matfixture::writeModelFileIn(dir, "tiny.mat", matfixture::tinyGrammar());
    for (const joinedvideo::Joined& j : joinedvideo::joinedVideos(dir)) {
        SCOPED_TRACE(j.name);
        const RunResult r = programs::run(kProgram, {"-m", model, "-v", j.path, "-d", "0"}, dir);
        EXPECT_EQ(r.status, 0);
        EXPECT_FALSE(r.crashed);
        int reported = 0;
        while (r.out.find("  Image: " + frameName(j.path, reported) + "\n") != std::string::npos) {
            ++reported;
        }
        ASSERT_GT(reported, 0);
        ASSERT_LE(reported, joinedvideo::kFramesEach) << "frames of the second part were reported";
        auto text = [](cv::Size s) { return std::to_string(s.width) + " x " + std::to_string(s.height); };
        // At the join the capture's size is stale; before it the capture's
        // threads may already convert frames with the next part's size.
        const std::string warning = reported == joinedvideo::kFramesEach
                                        ? " is " + text(j.second) + ", not " + text(j.first) + " as the frames before it"
                                        : " cannot be decoded";
        EXPECT_EQ(r.err, "WARNING: frame " + frameName(j.path, reported) + warning + "; the video ends there.\n");
        EXPECT_TRUE(r.out.size() >= kVersion.size() &&
                    r.out.compare(r.out.size() - kVersion.size(), kVersion.size(), kVersion) == 0);
    }
}

TEST(SpotclipInputs, UnopenableVideoEndsBeforeTheModelIsRead) {
    const std::string dir = testdata::scratchDir("spotclip_bad_video");
    programs::writeFile(dir + "/notes.avi", "not a video\n");
    programs::writeFile(dir + "/empty.mp4", "");
    for (const std::string& path : {dir + "/missing.avi", dir + "/notes.avi", dir + "/empty.mp4", dir}) {
        for (const char* display : {"0", "1"}) {
            const RunResult r =
                programs::run(kProgram, {"-m", dir + "/no_model.mat", "-v", path, "-d", display}, dir);
            EXPECT_EQ(r.status, 255) << path;
            EXPECT_FALSE(r.crashed);
            EXPECT_EQ(r.out, "") << path;
            EXPECT_EQ(r.err, ">> ERROR: video cannot be opened.\n") << path;
        }
    }
}

TEST(SpotclipOptions, UsageUnknownAndMissingOptions) {
    const std::string dir = testdata::scratchDir("spotclip_options");
    const std::string needVideo = ">> ERROR: input image is needed (-v option)\n";
    const std::string needModel = ">> ERROR: model file is needed (-m option)\n";
    const struct {
        std::vector<std::string> args;
        int status;
        std::string out;
        std::string err;
    } cases[] = {
        {{}, 255, kUsage, ""},
        {{"-m", "m.mat"}, 255, kUsage, ""},
        {{"-m", "m.mat", "-v"}, 255, kUsage, ""},
        // The overlap option belongs to the still-image tool only.
        {{"-m", "m.mat", "-v", "c.avi", "-n", "0.3"}, 1, "", kInvalid},
        {{"-m", "m.mat", "-i", "p.jpg"}, 1, "", kInvalid},
        {{"-m", "m.mat", "-V", "c.avi"}, 1, "", kInvalid},
        {{"-m", "m.mat", "-d", "0"}, 1, "", needVideo},
        {{"-v", "c.avi", "-d", "0"}, 1, "", needModel},
        {{"-d", "0", "-t", "1"}, 1, "", needVideo},
        {{"-m", "m.mat", "-d", "0", "-v"}, 1, "", needVideo},
    };
    for (const auto& c : cases) {
        const RunResult r = programs::run(kProgram, c.args, dir);
        EXPECT_EQ(r.status, c.status) << c.args.size() << " arguments";
        EXPECT_EQ(r.out, c.out);
        EXPECT_EQ(r.err, c.err);
    }
}

TEST(SpotclipOptions, DisplayOnWithoutWindowSystemGoesOnWithDisplayOff) {
    REQUIRE_SHARED_DATA();
    const std::string dir = testdata::scratchDir("spotclip_display");
    const std::string video = dir + "/clip.avi";
    writeVideo(video, {smallPhoto("000084")});
    // A lone last -d is ignored: display stays on.
    const RunResult r = programs::run(kProgram, {"-m", personModel(), "-v", video, "-d"}, dir);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "WARNING: no window system found, running with display off (-d 0).\n");
    EXPECT_NE(r.out.find("\n* End of detection process.\n"), std::string::npos);
}

}  // namespace

// Frames that need more working memory than the process may use end the run
// at the first of them: one error line naming both sizes, status 1.
TEST(SpotclipInputs, FramesBeyondTheMemoryLimitEndTheRunWithStatusOne) {
    REQUIRE_SHARED_DATA();
    REQUIRE_ADDRESS_SPACE_LIMITS();
    const std::string dir = testdata::scratchDir("spotclip_memory_limit");
    const cv::Size large(4000, 3000);
    cv::Mat frame;
    cv::resize(cv::imread(testdata::sharedPath("images/000034.jpg")), frame, large, 0, 0, cv::INTER_LINEAR);
    const std::string video = dir + "/large.avi";
    {
        cv::VideoWriter writer(video, cv::VideoWriter::fourcc('M', 'J', 'P', 'G'), 10.0, large);
        ASSERT_TRUE(writer.isOpened());
        writer.write(frame);
        writer.write(frame);
    }
    const RunResult r = programs::run(
        "/usr/bin/prlimit", {"--as=1500000000", "--", kProgram, "-m", personModel(), "-v", video, "-d", "0"}, dir);
    EXPECT_EQ(r.status, 1);
    EXPECT_FALSE(r.crashed);
    EXPECT_TRUE(programs::startsWith(r.err, "ERROR: the detection needs ")) << r.err;
    EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << "one line only: " << r.err;
    // The first frame's header, then nothing more.
    EXPECT_NE(r.out.find(frameName(video, 0)), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find(frameName(video, 1)), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("Running libDrovan"), std::string::npos) << r.out;
}
