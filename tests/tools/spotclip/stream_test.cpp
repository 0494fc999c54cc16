// spotclip on live streams that the tests serve with ffmpeg on 127.0.0.1: a
// stream gives the report of the same clip read as a file, ends with a line
// that says so when its server stops, and a source that cannot be opened is
// a video that cannot be opened.
#include "support/latency_bounds.h"
#include "support/mat_fixture.h"
#include "support/shared_data.h"
#include "support/small_fixtures.h"
#include "support/stream_server.h"
#include "tools/common/program_runner.h"

#include <gtest/gtest.h>

#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

using streamtest::ClipServer;
using streamtest::Protocol;

namespace {

const std::string kProgram = SPOTCLIP_PATH;

std::string testScratch() {
    return testdata::scratchDir(std::string("spotclip_stream_") +
                                ::testing::UnitTest::GetInstance()->current_test_info()->name());
}

// spotclip with display off, ended by force after a minute so that a hang
// fails the test.
programs::RunResult spotclip(const std::string& model, const std::string& video, const std::string& dir,
                             const std::vector<std::string>& env) {
    return programs::run(streamtest::kTimeout, streamtest::bounded(kProgram, {"-m", model, "-v", video, "-d", "0"}),
                         dir, env);
}

std::string replaced(std::string text, const std::string& from, const std::string& to) {
    for (std::string::size_type at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
        text.replace(at, from.size(), to);
    }
    return text;
}

// SPOTCLIP_STREAM_TIMEOUT of the served clips, in seconds.
const int kTimeoutSeconds = 2;
const int kUdpTimeoutSeconds = 6;

// spotclip on a served clip, started once the server listens (TCP, HTTP) or
// before the server sends (UDP).
programs::RunResult detectServed(Protocol protocol, const std::string& model, const std::string& clip,
                                 const std::string& dir, int* servedPort) {
    const int port = streamtest::freePort(protocol);
    *servedPort = port;
    const streamtest::Served served = streamtest::servedAt(protocol, port);
    // Over UDP the capture opens before the server starts, so that its
    // wait to open takes in the server's start too: on a loaded machine
    // (load 80 on 15 cores) a capture gave up after 2 seconds there.
    const int timeout = protocol == Protocol::Udp ? kUdpTimeoutSeconds : kTimeoutSeconds;
    const std::vector<std::string> env = {"SPOTCLIP_STREAM_TIMEOUT=" + std::to_string(timeout)};
    if (protocol != Protocol::Udp) {
        ClipServer server(clip, served, true);
        EXPECT_TRUE(streamtest::waitForSocket(protocol, port)) << "ffmpeg does not listen on " << served.url;
        return spotclip(model, served.url, dir, env);
    }
    programs::RunResult result;
    std::thread reader([&] { result = spotclip(model, served.url, dir, env); });
    EXPECT_TRUE(streamtest::waitForSocket(protocol, port)) << "spotclip does not read " << served.url;
    {
        ClipServer server(clip, served, true);
        server.waitForEnd();
    }
    reader.join();
    return result;
}

int countOf(const std::string& text, const std::string& part) {
    int count = 0;
    for (std::string::size_type at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) {
        ++count;
    }
    return count;
}

}  // namespace

TEST(SpotclipStreams, AServedClipGivesTheFilesReportAndEndsWithALineWhenItsServerStops) {
    REQUIRE_FFMPEG();
    const std::string dir = testScratch();
    const std::string model = matfixture::writeModelFileIn(dir, "tiny.mat", matfixture::tinyGrammar());
    const int kFrames = 20;
    const std::string clip = streamtest::writeStreamClip(dir, "clip.mp4", cv::Size(160, 120), kFrames);
    // Over UDP the capture takes in the stream's first second or so while
    // it opens (several under the sanitizers), so a longer clip leaves it
    // frames to read.
    const int udpFrames = static_cast<int>(50 * testdata::kLatencyAllowance);
    const std::string udpClip = streamtest::writeStreamClip(dir, "udp.mp4", cv::Size(160, 120), udpFrames);
    const programs::RunResult file = spotclip(model, clip, dir, {});
    ASSERT_EQ(file.status, 0) << file.err;
    ASSERT_EQ(countOf(file.out, "  Image: "), kFrames);

    for (const Protocol protocol : {Protocol::Tcp, Protocol::Http, Protocol::Udp}) {
        SCOPED_TRACE(streamtest::nameOf(protocol));
        int port = 0;
        const programs::RunResult streamed =
            detectServed(protocol, model, protocol == Protocol::Udp ? udpClip : clip, dir, &port);
        EXPECT_EQ(streamed.status, 0) << streamed.err;
        const int frames = countOf(streamed.out, "  Image: ");
        if (protocol == Protocol::Udp) {
            // What was sent before the first key frame that the reader saw
            // is lost; the frames after it are the clip's.
            EXPECT_GE(frames, 1) << streamed.out;
            EXPECT_EQ(streamed.err, "WARNING: the stream ended after " + std::to_string(frames) +
                                        " frames: no frame for " + std::to_string(kUdpTimeoutSeconds) +
                                        " seconds.\n");
        } else {
            // Its frames are named after the stream, as files of the
            // current folder.
            const std::string name = std::string("./") + streamtest::nameOf(protocol) + "_127.0.0.1_" +
                                     std::to_string(port) + (protocol == Protocol::Http ? "_clip.ts" : "");
            EXPECT_EQ(programs::maskElapsed(replaced(streamed.out, name, clip)), programs::maskElapsed(file.out));
            EXPECT_EQ(streamed.err, "WARNING: the stream ended after " + std::to_string(kFrames) + " frames.\n");
        }
    }
}

TEST(SpotclipStreams, ASourceThatCannotBeOpenedIsAVideoThatCannotBeOpened) {
    const std::string dir = testScratch();
    const std::string model = matfixture::writeModelFileIn(dir, "tiny.mat", matfixture::tinyGrammar());
    const std::string closedPort = "tcp://127.0.0.1:" + std::to_string(streamtest::freePort(Protocol::Tcp));
    const std::string silentPort = "udp://127.0.0.1:" + std::to_string(streamtest::freePort(Protocol::Udp));
    struct Case {
        std::string source;
        std::string timeout;  // SPOTCLIP_STREAM_TIMEOUT
        std::string warning;  // before the error
    };
    const std::vector<Case> cases = {
        {"/dev/video99", "1", ""},
        {closedPort, "1", ""},
        {silentPort, "1", ""},
        {closedPort, "soon",
         "WARNING: SPOTCLIP_STREAM_TIMEOUT takes seconds from 0.001 to 86400, not 'soon'; 10 seconds are used.\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.source + " " + c.timeout);
        const programs::RunResult r = spotclip(model, c.source, dir, {"SPOTCLIP_STREAM_TIMEOUT=" + c.timeout});
        EXPECT_EQ(r.status, 255);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, c.warning + ">> ERROR: video cannot be opened.\n");
    }
}

// The first blocks of the reference, one a frame: its every frame holds
// detections.
std::string firstBlocks(const std::string& text, int blocks) {
    std::istringstream lines(text);
    std::string kept, line;
    for (int b = 0; b < blocks && std::getline(lines, line); ++b) {
        kept += line + "\n";
        for (int rows = std::stoi(line); rows > 0 && std::getline(lines, line); --rows) {
            kept += line + "\n";
        }
    }
    return kept;
}

// The clip's first nine frames, as its packets are (an I frame, then a P
// frame and three B frames twice: every frame of the cut has its
// references), keep the test short. With small fixtures the first five (the
// I frame, a P frame and its three B frames) still hold frames that the
// decoder gives out only once the stream has ended, which a reader that
// stops at the end of the packets loses.
TEST(SpotclipStreams, TheSharedClipServedOverTcpGivesTheReferenceDetections) {
    REQUIRE_SHARED_DATA();
    REQUIRE_FFMPEG();
    const std::string dir = testScratch();
    const int kFrames = testdata::kSmallFixtures ? 5 : 9;
    const std::string cut = dir + "/crossing.mp4";
    ASSERT_TRUE(joinedvideo::ffmpeg(
        {"-i", testdata::sharedPath("video/crossing.mp4"), "-c", "copy", "-frames:v", std::to_string(kFrames), cut},
        dir));
    const int port = streamtest::freePort(Protocol::Tcp);
    const streamtest::Served served = streamtest::servedAt(Protocol::Tcp, port);
    ClipServer server(cut, served, false);
    ASSERT_TRUE(streamtest::waitForSocket(Protocol::Tcp, port));
    const std::string detections = dir + "/crossing.txt";
    const programs::RunResult r = programs::run(
        streamtest::kTimeout,
        streamtest::bounded(kProgram, {"-m", testdata::sharedPath("models/person_final.mat"), "-v", served.url, "-d",
                                       "0", "-o", detections},
                            300),
        dir);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "WARNING: the stream ended after " + std::to_string(kFrames) + " frames.\n");
    EXPECT_EQ(programs::readFile(detections),
              firstBlocks(programs::readFile(testdata::sharedPath("expected/person_final__crossing.txt")), kFrames));
}
