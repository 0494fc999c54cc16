// SIGINT and SIGTERM while spotbatch detects in a large photo: the detection
// is stopped, the run ends at once as the signal ends it, the input under way
// gets no error record and no temporary file is left.
#include "tools/spotbatch/spotbatch_support.h"
#include "support/latency_bounds.h"
#include "support/shared_data.h"
#include "tools/common/program_runner.h"

#include <gtest/gtest.h>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;
using namespace batchtest;

namespace {

using Clock = std::chrono::steady_clock;

// ensures: whether the file at path holds a whole line within two minutes.
bool waitForALine(const std::string& path) {
    const auto deadline = Clock::now() + std::chrono::minutes(2);
    while (Clock::now() < deadline) {
        if (programs::readFile(path).find('\n') != std::string::npos) {
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
}

TEST(SpotbatchInterruption, SignalDuringALargeDetectionEndsTheRunAtOnce) {
    REQUIRE_SHARED_DATA();
    const std::string dir = testdata::scratchDir("spotbatch_interruption");
    writeSmallPhoto("000084.jpg", 120, dir + "/small.png");
    // A whole detection of this photo takes several seconds on all cores of
    // an idle machine.
    cv::Mat large;
    cv::resize(cv::imread(testdata::sharedPath("images/000061.jpg")), large, cv::Size(4000, 2656), 0, 0,
               cv::INTER_CUBIC);
    ASSERT_TRUE(cv::imwrite(dir + "/large.jpg", large));
    for (const int signal : {SIGINT, SIGTERM}) {
        SCOPED_TRACE("signal " + std::to_string(signal));
        fs::remove_all(dir + "/drawn");
        Launch launch{{"-m", modelPath("person_final"), "--draw", "drawn", "small.png", "large.jpg"}, dir};
        launch.stdoutFile = dir + "/records.jsonl";
        Child child(kSpotbatch, launch);
        ASSERT_TRUE(waitForALine(launch.stdoutFile)) << "the small photo was never done";
        // The large photo is read in a tenth of a second; then it is detected in.
        std::this_thread::sleep_for(std::chrono::milliseconds(600));
        const auto signalled = Clock::now();
        child.signal(signal);
        const Outcome o = child.wait();
        const double seconds = std::chrono::duration<double>(Clock::now() - signalled).count();
        EXPECT_EQ(o.signal, signal) << o.err;
        // The program gives the run three seconds to stop before it ends
        // regardless; the detection stops within a fraction of one (within
        // most of the three seconds when the sanitizers slow it down).
        EXPECT_LT(seconds, std::min(testdata::promptWithin(1.5), 2.9)) << "the run went on after the signal";
        const std::vector<Json> records = parseRecords(programs::readFile(launch.stdoutFile));
        ASSERT_EQ(records.size(), 1u) << "the interrupted input was recorded";
        EXPECT_EQ(records[0]["input"].get<std::string>(), "small.png");
        EXPECT_FALSE(records[0].contains("error"));
        EXPECT_EQ(folderNames(dir), (std::vector<std::string>{"drawn", "large.jpg", "records.jsonl", "small.png"}));
        EXPECT_EQ(folderNames(dir + "/drawn"), std::vector<std::string>{"small.png"});
    }
}

}  // namespace
