// spotbatch on live streams that the tests serve with ffmpeg on 127.0.0.1:
// the frames of a stream give the records of the same clip read as a file,
// a stream ends with a line that says why when its server stops, the
// reconnections are bounded, and --realtime drops frames and says which.
#include "spotbatch_support.h"

#include "support/mat_fixture.h"
#include "support/stream_server.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <regex>
#include <string>
#include <thread>
#include <vector>

using namespace batchtest;
using streamtest::ClipServer;
using streamtest::Protocol;

namespace {

// The folder takes the name of the running test, so tests do not share files. Call it from inside
// a test body: current_test_info() is null outside one.
std::string testScratch() {
    return testdata::scratchDir(std::string("spotbatch_stream_") +
                                ::testing::UnitTest::GetInstance()->current_test_info()->name());
}

std::string tinyModel(const std::string& dir) {
    return matfixture::writeModelFileIn(dir, "tiny.mat", matfixture::tinyGrammar());
}

// spotbatch with args, ended by force after a minute so that a hang fails.
Launch bounded(const std::vector<std::string>& args, const std::string& dir) {
    return Launch(streamtest::bounded(kSpotbatch, args), dir);
}

// For the runs that need no hand on the child while it works: it returns once the program has
// ended.
Outcome runBounded(const std::vector<std::string>& args, const std::string& dir) {
    return run(streamtest::kTimeout, bounded(args, dir));
}

// at() throws when the member is absent, so an error record, which has no frame, fails the test
// instead of counting as frame 0.
long frameOf(const Json& record) { return record.at("frame").get<long>(); }

// The record of the file's frame n.
const Json& frameRecord(const std::vector<Json>& fileRecords, long n) {
    // Static, because the function returns a reference that has to outlive the call. Its null
    // value tells expectSameFrame that there is nothing to compare.
    static const Json none;
    for (const Json& r : fileRecords) {
        if (frameOf(r) == n) {
            return r;
        }
    }
    // ADD_FAILURE and not a FAIL or ASSERT macro: those return without a value, which a function
    // with a result cannot do.
    ADD_FAILURE() << "the file has no frame " << n;
    return none;
}

// A frame of the stream holds what the same frame of the file holds.
void expectSameFrame(const Json& streamed, const std::vector<Json>& fileRecords, const std::string& where) {
    const Json& file = frameRecord(fileRecords, frameOf(streamed));
    // frameRecord has already recorded the failure; going on would make at() throw on the null
    // value.
    if (file.is_null()) {
        return;
    }
    EXPECT_EQ(streamed.at("width"), file.at("width")) << where;
    EXPECT_EQ(streamed.at("height"), file.at("height")) << where;
    expectSameDetections(detectionsOf(streamed), detectionsOf(file), where + " frame " +
                                                                         std::to_string(frameOf(streamed)));
}

// The reference for the stream tests: the same model run on the clip as a plain file. A failed run
// is reported here, and the caller still gets whatever records came out.
std::vector<Json> fileRecordsOf(const std::string& model, const std::string& clip, const std::string& dir) {
    const Outcome o = spotbatch({{"-m", model, clip}, dir});
    EXPECT_EQ(o.status, 0) << o.err;
    return parseRecords(o.out);
}

// spotbatch on a served stream: started once the server listens (TCP,
// HTTP), or before the server sends (UDP, where nothing waits for a
// reader).
// stopServerEarly: the server is stopped as soon as the first record is
// out.
Outcome detectServed(Protocol protocol, const std::string& clip, bool paced, const std::vector<std::string>& args,
                     const std::string& dir, bool stopServerEarly = false) {
    // The port is fixed before either program starts, as the server and spotbatch must be given
    // the same address.
    const int port = streamtest::freePort(protocol);
    const streamtest::Served served = streamtest::servedAt(protocol, port);
    std::vector<std::string> all = args;
    all.push_back(served.url);
    // Declared outside both branches because it is filled either before or after the launch, and
    // must live until the child has ended: a server destroyed earlier could cut the stream short.
    std::unique_ptr<ClipServer> server;
    // A TCP or HTTP client is refused when nobody listens, so the server has to be up before
    // spotbatch connects.
    if (protocol != Protocol::Udp) {
        server = std::make_unique<ClipServer>(clip, served, paced);
        EXPECT_TRUE(streamtest::waitForSocket(protocol, port)) << "ffmpeg does not listen on " << served.url;
    }
    Launch launch = bounded(all, dir);
    if (stopServerEarly) {
        // Sent to a file so that the loop below can see the first record while the child still
        // runs.
        launch.stdoutFile = dir + "/records.jsonl";  // written a record at a time
    }
    Child child(streamtest::kTimeout, launch);
    // The order is reversed for UDP: here the socket waited for is the one spotbatch opens to
    // read. Datagrams sent before it exists would be lost.
    if (protocol == Protocol::Udp) {
        EXPECT_TRUE(streamtest::waitForSocket(protocol, port)) << "spotbatch does not read " << served.url;
        server = std::make_unique<ClipServer>(clip, served, paced);
    }
    if (stopServerEarly) {
        // Without this bound a spotbatch that never writes a record would keep the loop going.
        // When it passes, the server is stopped all the same and the caller's check for records
        // reports the failure.
        const auto bound = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (programs::readFile(launch.stdoutFile).empty() && std::chrono::steady_clock::now() < bound) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        server->stop();
    }
    Outcome outcome = child.wait();
    if (stopServerEarly) {
        // With standard output redirected, the records are in the file; copying them lets callers
        // read outcome.out in both cases.
        outcome.out = programs::readFile(launch.stdoutFile);
    }
    return outcome;
}

// Frames must count 0, 1, 2 and so on without a gap or a repeat, also across reconnections and
// resumed runs. An empty list passes, so callers check the number of records themselves.
void expectConsecutiveFrames(const std::vector<Json>& records, const std::string& where) {
    for (size_t i = 0; i < records.size(); ++i) {
        EXPECT_EQ(frameOf(records[i]), static_cast<long>(i)) << where;
    }
}

}  // namespace

TEST(SpotbatchStreams, AServedClipGivesTheFilesRecordsAndEndsWhenItsServerStops) {
    REQUIRE_FFMPEG();
    const std::string dir = testScratch();
    const std::string model = tinyModel(dir);
    const int kFrames = 25;
    const std::string clip = streamtest::writeStreamClip(dir, "clip.mp4", cv::Size(160, 120), kFrames);
    const std::string longClip = streamtest::writeStreamClip(dir, "long.mp4", cv::Size(160, 120), 60);
    // Keyed by the clip's path, so that each case finds its reference without running spotbatch on
    // the file again.
    const std::map<std::string, std::vector<Json>> fileRecords = {{clip, fileRecordsOf(model, clip, dir)},
                                                                  {longClip, fileRecordsOf(model, longClip, dir)}};

    struct Case {
        Protocol protocol;
        std::string clip;
        // Needs the longer clip: the server must still be sending when the first record is out, or
        // the stop would cut nothing.
        bool stopServerEarly;  // false: the server sends the whole clip
        // Put into a regular expression as it stands, so a text with special characters would have
        // to be escaped.
        std::string end;                            // why the stream ended
    };
    const std::vector<Case> cases = {
        {Protocol::Tcp, clip, false, "the sender ended the stream"},
        {Protocol::Http, clip, false, "the sender ended the stream"},
        {Protocol::Tcp, longClip, true, "the sender ended the stream"},
        {Protocol::Udp, clip, false, "no data for 2 seconds"},
    };
    for (const Case& c : cases) {
        const std::string where = std::string(streamtest::nameOf(c.protocol)) + " " + c.clip;
        // With --reconnect 0 the first end of the stream ends the run. The timeout of 2 is the one
        // named in the UDP case's message, where silence is the only sign that the sender has
        // stopped.
        const Outcome o = detectServed(c.protocol, c.clip, true, {"-m", model, "--stream-timeout", "2", "--reconnect", "0"},
                                       dir, c.stopServerEarly);
        EXPECT_EQ(o.status, 0) << where << "\n" << o.err;
        const std::vector<Json> records = parseRecords(o.out);
        ASSERT_FALSE(records.empty()) << where << "\n" << o.err;
        // This holds for UDP too, as numbering starts at the first frame received. Frame 0 there
        // may be a later frame of the file, which is why the contents are not compared below.
        expectConsecutiveFrames(records, where);
        if (c.protocol != Protocol::Udp) {
            // UDP loses what was sent before the reader's first key frame;
            // the stream protocols give every frame.
            for (const Json& r : records) {
                expectSameFrame(r, fileRecords.at(c.clip), where);
            }
        }
        // Fewer than the 60 frames of the long clip shows that the stop took effect. UDP gets no
        // check of its count, since the number of frames lost at the start varies.
        if (c.stopServerEarly) {
            EXPECT_LT(records.size(), 60u) << where << ": the server was stopped early";
        } else if (c.protocol != Protocol::Udp) {
            EXPECT_EQ(records.size(), static_cast<size_t>(kFrames)) << where;
        }
        // The count in the message must equal the number of records written. The part after the
        // port matches whatever path or options the served URL carries.
        const std::regex ended("spotbatch: [a-z]+://127\\.0\\.0\\.1:[0-9]+[^ ]*: the stream ended after " +
                               std::to_string(records.size()) + " frames: " + c.end + "\n");
        EXPECT_TRUE(std::regex_search(o.err, ended)) << where << "\n" << o.err;
    }
}

TEST(SpotbatchStreams, ReconnectionsGoOnCountingFramesAndStopAfterTheirLimit) {
    REQUIRE_FFMPEG();
    const std::string dir = testScratch();
    const std::string model = tinyModel(dir);
    const std::string clip = streamtest::writeStreamClip(dir, "clip.mp4", cv::Size(160, 120), 10);
    const int port = streamtest::freePort(Protocol::Tcp);
    // Both servers use this one address, since spotbatch reconnects to the URL it was started
    // with.
    const streamtest::Served served = streamtest::servedAt(Protocol::Tcp, port);

    auto first = std::make_unique<ClipServer>(clip, served, false);
    ASSERT_TRUE(streamtest::waitForSocket(Protocol::Tcp, port));
    Child child(streamtest::kTimeout,
                bounded({"-m", model, "--reconnect", "2", "--stream-timeout", "2", served.url}, dir));
    // The same clip once more, from a server that starts when the first has
    // ended: a reconnection finds it.
    ASSERT_TRUE(first->waitForEnd());
    // Started only after the first has ended, because both listen on the same port.
    ClipServer second(clip, served, false);
    ASSERT_TRUE(streamtest::waitForSocket(Protocol::Tcp, port));
    const Outcome o = child.wait();

    EXPECT_EQ(o.status, 0) << o.err;
    const std::vector<Json> records = parseRecords(o.out);
    // Ten frames from each connection, numbered 0 to 19: the second connection continues at 10
    // instead of starting again at 0.
    EXPECT_EQ(records.size(), 20u) << o.err;
    expectConsecutiveFrames(records, "two connections");
    // The reconnection that reached the second server is not among the two reported: it gave
    // frames, and the limit of 2 is still available in full after it.
    EXPECT_NE(o.err.find("spotbatch: " + served.url + ": the stream ended after 20 frames: the sender ended the "
                         "stream; 2 reconnections gave no frame (Connection refused)\n"),
              std::string::npos)
        << o.err;
}

TEST(SpotbatchStreams, RealtimeDetectsTheNewestFrameAndSaysWhichFramesItDropped) {
    REQUIRE_FFMPEG();
    const std::string dir = testScratch();
    const std::string model = tinyModel(dir);
    const long kFrames = 16;
    // Frames sent as fast as they are read: one detection on one thread
    // takes far longer than decoding a frame.
    const std::string clip = streamtest::writeStreamClip(dir, "clip.mp4", cv::Size(320, 240), kFrames);
    const std::vector<Json> fileRecords = fileRecordsOf(model, clip, dir);

    // With 16 frames, --every 1 selects them all and --every 3 selects 0, 3, 6, 9, 12 and 15.
    for (const int every : {1, 3}) {
        const std::string where = "--every " + std::to_string(every);
        const Outcome o = detectServed(Protocol::Tcp, clip, false,
                                       {"-m", model, "-j", "1", "--realtime", "--reconnect", "0", "--every",
                                        std::to_string(every)},
                                       dir);
        EXPECT_EQ(o.status, 0) << where << "\n" << o.err;
        const std::vector<Json> records = parseRecords(o.out);
        ASSERT_FALSE(records.empty()) << where << "\n" << o.err;
        // Holds the frame of the previous record. Starting one step before frame 0 lets the first
        // record follow the same rule as the others: with no drop it is -3 + 1 * 3 = 0.
        long expected = -every;
        long dropped = 0;
        for (const Json& r : records) {
            ASSERT_TRUE(r.contains("dropped")) << r.dump();
            const long d = r.at("dropped").get<long>();
            // Only frames that --every selects count as dropped. With --every 3, a record after
            // frame 0 that dropped 2 (frames 3 and 6) must be frame 0 + 3 * 3 = 9.
            EXPECT_EQ(frameOf(r), expected + (d + 1) * every) << where << ": " << r.dump();
            expected = frameOf(r);
            dropped += d;
            // Dropping must not renumber: a record's frame number still points at the same picture
            // in the file.
            expectSameFrame(r, fileRecords, where);
        }
        // The last selected frame is never dropped, as nothing newer replaces it: 15 / 3 * 3 = 15,
        // and 15 for --every 1 as well.
        EXPECT_EQ(expected, (kFrames - 1) / every * every) << where << ": the last frame is detected in";
        // Without a single drop the checks above would hold trivially and prove nothing about
        // dropping.
        EXPECT_GT(dropped, 0) << where << ": detection kept up with an unpaced stream";
        // The total must be the sum of the records' own counts. The text stops at "frame" so that
        // it fits one frame as well as several.
        EXPECT_NE(o.err.find(std::to_string(dropped) + " frames dropped to keep up, " +
                             std::to_string(records.size()) + " frame"),
                  std::string::npos)
            << where << "\n" << o.err;
    }

    // With CSV the records are detections only: the dropped frames are
    // listed on standard error, one run of them a line.
    const Outcome o = detectServed(Protocol::Tcp, clip, false,
                                   {"-m", model, "-j", "1", "--realtime", "--reconnect", "0", "--format", "csv"}, dir);
    EXPECT_EQ(o.status, 0) << o.err;
    // Matches both "frame 5 dropped" and "frames 3 to 7 dropped"; the second group stays unmatched
    // for a single frame.
    const std::regex run(": frames? ([0-9]+)(?: to ([0-9]+))? dropped\n");
    long listed = 0;
    long after = -2;  // the last frame of the run before; the first run may start at frame 0
    for (auto m = std::sregex_iterator(o.err.begin(), o.err.end(), run); m != std::sregex_iterator(); ++m) {
        const long from = std::stol((*m)[1]);
        const long to = (*m)[2].matched ? std::stol((*m)[2]) : from;
        // Runs that touch should have been one line. After a run ending at 4 the next may start at
        // 6 at the earliest, since 5 must have been detected.
        EXPECT_GT(from, after + 1) << "a detected frame lies between two runs\n" << o.err;
        EXPECT_LE(from, to);
        // Both ends belong to the run: 3 to 7 is five frames.
        listed += to - from + 1;
        after = to;
    }
    EXPECT_GT(listed, 0) << o.err;
    const std::regex summary(": ([0-9]+) frames dropped to keep up, ([0-9]+) frames? detected in\n");
    std::smatch m;
    ASSERT_TRUE(std::regex_search(o.err, m, summary)) << o.err;
    EXPECT_EQ(std::stol(m[1]), listed);
    // Each of the 16 frames is either dropped or detected in; without --every none is skipped for
    // another reason.
    EXPECT_EQ(std::stol(m[1]) + std::stol(m[2]), kFrames);
}

TEST(SpotbatchStreams, SourcesThatCannotBeOpenedFailClearlyAndTheRunGoesOn) {
    REQUIRE_FFMPEG();
    const std::string dir = testScratch();
    const std::string model = tinyModel(dir);
    const std::string photo = dir + "/photo.png";
    ASSERT_TRUE(cv::imwrite(photo, cv::Mat(60, 80, CV_8UC3, cv::Scalar(40, 90, 160))));
    // Ports on which nothing runs. TCP refuses the connection at once, whereas UDP has no
    // connection to refuse, so only the timeout shows that nobody sends.
    const std::string closedPort = "tcp://127.0.0.1:" + std::to_string(streamtest::freePort(Protocol::Tcp));
    const std::string silentPort = "udp://127.0.0.1:" + std::to_string(streamtest::freePort(Protocol::Udp));
    struct Case {
        std::string source;
        std::string error;
    };
    const std::vector<Case> cases = {
        {"/dev/video99", "cannot open the camera: No such file or directory"},
        {closedPort, "cannot open the stream: Connection refused"},
        {silentPort, "cannot open the stream: no data for 1 second"},
    };
    for (const Case& c : cases) {
        // The photo comes after the bad source, so its record shows that the run went on. The
        // timeout of 1 gives the "1 second" in the UDP case's message.
        const Outcome o = runBounded({"-m", model, "--stream-timeout", "1", c.source, photo}, dir);
        // One failed input is enough for status 1, even though the photo after it was processed.
        EXPECT_EQ(o.status, 1) << c.source << "\n" << o.err;
        const std::vector<Json> records = parseRecords(o.out);
        ASSERT_EQ(records.size(), 2u) << c.source;
        // Compared as whole text, so an additional member in the error record fails too.
        EXPECT_EQ(records[0].dump(), "{\"input\":\"" + c.source + "\",\"error\":\"" + c.error + "\"}");
        EXPECT_EQ(records[1].at("input"), photo) << "the run goes on";
        EXPECT_NE(o.err.find("spotbatch: " + c.source + ": " + c.error + "\n"), std::string::npos) << o.err;
    }
}

// While the stream opens (a silent one), and while the reader of --realtime
// waits for a paced stream.
TEST(SpotbatchStreams, AnInterruptionEndsTheWaitForAStreamAtOnce) {
    REQUIRE_FFMPEG();
    const std::string dir = testScratch();
    const std::string model = tinyModel(dir);
    // Long enough for the paced server to be still sending when the signal comes.
    const std::string clip = streamtest::writeStreamClip(dir, "clip.mp4", cv::Size(160, 120), 250);
    for (const bool realtime : {false, true}) {
        SCOPED_TRACE(realtime ? "a paced stream under --realtime" : "a silent stream");
        const Protocol protocol = realtime ? Protocol::Tcp : Protocol::Udp;
        const int port = streamtest::freePort(protocol);
        const streamtest::Served served = streamtest::servedAt(protocol, port);
        std::unique_ptr<ClipServer> server;
        if (realtime) {
            server = std::make_unique<ClipServer>(clip, served, true);
            ASSERT_TRUE(streamtest::waitForSocket(protocol, port));
        }
        // The timeout is far beyond the 30 seconds allowed below, so only the signal can end the
        // wait in time.
        std::vector<std::string> args = {"-m", model, "--stream-timeout", "600", served.url};
        if (realtime) {
            args.insert(args.begin(), "--realtime");
        }
        const auto start = std::chrono::steady_clock::now();
        // Started directly and not through bounded(): the signal has to reach spotbatch itself,
        // not the program that limits its time.
        Child child(kSpotbatch, Launch(args, dir));
        if (realtime) {
            // The listening socket belongs to the server here and says nothing about spotbatch, so
            // a fixed pause gives it time to open the stream and start reading.
            std::this_thread::sleep_for(std::chrono::seconds(2));
        } else {
            // For UDP the socket is spotbatch's own: once it exists, the program is waiting for a
            // first frame.
            ASSERT_TRUE(streamtest::waitForSocket(protocol, port));
        }
        child.signal(SIGINT);
        const Outcome o = child.wait();
        EXPECT_EQ(o.signal, SIGINT) << o.err;
        // Under --realtime some frames may have been recorded before the signal, so only the
        // silent stream must leave the output empty.
        if (!realtime) {
            EXPECT_EQ(o.out, "") << "no record for an input that was interrupted";
        }
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30)) << "the wait went on";
    }
}

// A stream cannot be taken up where it was: the resumed run reads it again
// from what its sender sends now, its frames numbered on after the kept ones.
TEST(SpotbatchStreams, AResumedRunReadsTheStreamAgainAndNumbersItsFramesOn) {
    REQUIRE_FFMPEG();
    const std::string dir = testScratch();
    const std::string model = tinyModel(dir);
    const std::string longClip = streamtest::writeStreamClip(dir, "long.mp4", cv::Size(160, 120), 100);
    const std::string clip = streamtest::writeStreamClip(dir, "clip.mp4", cv::Size(160, 120), 10);
    const int port = streamtest::freePort(Protocol::Tcp);
    const streamtest::Served served = streamtest::servedAt(Protocol::Tcp, port);
    const std::string output = dir + "/out.jsonl";
    const std::vector<std::string> args = {"-m", model, "--reconnect", "0", "-o", output, served.url};
    {
        // The inner block ends this server before the second one takes over its port.
        ClipServer server(longClip, served, true);
        ASSERT_TRUE(streamtest::waitForSocket(Protocol::Tcp, port));
        Child child(kSpotbatch, Launch(args, dir));
        const auto bound = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        // Counts line ends, so a record that is only partly written is not counted.
        auto linesWritten = [&] {
            const std::string text = programs::readFile(output + ".partial");
            return std::count(text.begin(), text.end(), '\n');
        };
        while (linesWritten() < 3 && std::chrono::steady_clock::now() < bound) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        // SIGKILL cannot be caught, so spotbatch gets no chance to finish or tidy its partial
        // output, as in a crash.
        child.signal(SIGKILL);
        EXPECT_EQ(child.wait().signal, SIGKILL);
    }
    ClipServer server(clip, served, false);
    ASSERT_TRUE(streamtest::waitForSocket(Protocol::Tcp, port));
    std::vector<std::string> resumed = args;
    // The remaining arguments stay the same, the output path above all, as that is where the kept
    // records are found.
    resumed.insert(resumed.begin(), "--resume");
    const Outcome o = run(streamtest::kTimeout, bounded(resumed, dir));
    EXPECT_EQ(o.status, 0) << o.err;
    const std::vector<Json> records = parseRecords(programs::readFile(output));
    ASSERT_GE(records.size(), 12u) << "two kept frames at least, and the ten of the second clip";
    expectConsecutiveFrames(records, "kept and resumed");
    // The message counts the frames of this run only. With two kept frames the records run from 0
    // to 11, yet the stream is said to have ended after 10.
    EXPECT_NE(o.err.find("the stream ended after 10 frames"), std::string::npos) << o.err;
}
