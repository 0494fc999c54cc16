// spotbatch with several inputs, and several frames of a video, in flight:
// the same records (but for "ms"), messages, annotated copies and exit
// status as one input at a time (--jobs 1), whatever finishes first.
#include "tools/spotbatch/spotbatch_support.h"

#include "support/shared_data.h"
#include "support/small_fixtures.h"
#include "tools/common/program_runner.h"

#include <gtest/gtest.h>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;
using namespace batchtest;

namespace {

std::string scratch() {
    return testdata::scratchDir(std::string("spotbatch_in_flight_") +
                                ::testing::UnitTest::GetInstance()->current_test_info()->name());
}

// spotbatch's own lines of standard error, the summary's time left out: the
// decoders' own warnings come when an input is decoded, which may be before
// an earlier input is written.
std::string ownLinesWithoutSeconds(const std::string& err) {
    std::string own;
    std::istringstream lines(err);
    for (std::string line; std::getline(lines, line);) {
        if (programs::startsWith(line, "spotbatch: ")) {
            own += line.substr(0, line.rfind(", seconds ")) + "\n";
        }
    }
    return own;
}

// Inputs whose detections take very different times, the slowest first, so
// that later ones finish first; and inputs that fail in each way.
std::vector<std::string> mixedInputs(const std::string& dir) {
    const cv::Mat photo = cv::imread(testdata::sharedPath("images/000061.jpg"));
    cv::Mat large;
    cv::resize(photo, large, cv::Size(), 1.5, 1.5, cv::INTER_LINEAR);
    cv::imwrite(dir + "/large.png", large);
    cv::Mat tiny;
    cv::resize(photo, tiny, cv::Size(), 0.2, 0.2, cv::INTER_AREA);
    cv::imwrite(dir + "/tiny.png", tiny);
    programs::writeFile(dir + "/notes.txt", "not a picture\n");
    programs::writeFile(dir + "/broken.jpg", "\xff\xd8\xff\xe0 cut short");
    return {dir + "/large.png",
            dir + "/tiny.png",
            testdata::sharedPath("images/000034.jpg"),
            dir + "/missing.jpg",
            dir + "/notes.txt",
            testdata::sharedPath("video/crossing.mp4"),
            dir + "/broken.jpg",
            dir + "/tiny.png",
            testdata::sharedPath("images/000084.jpg")};
}

struct BatchRun {
    Outcome outcome;
    std::vector<std::string> drawn;  // the annotated copies' bytes, by name
};

BatchRun runWithJobs(const std::string& dir, const std::vector<std::string>& options, const std::string& jobs) {
    const std::string drawDir = dir + "/drawn";
    fs::remove_all(drawDir);
    std::vector<std::string> args = options;
    if (!jobs.empty()) {
        args.insert(args.end(), {"--jobs", jobs});
    }
    args.insert(args.end(), {"--draw", drawDir});
    for (const std::string& input : mixedInputs(dir)) {
        args.push_back(input);
    }
    BatchRun run{spotbatch({args, dir}), {}};
    for (const std::string& name : folderNames(drawDir)) {
        run.drawn.push_back(name + ":" + programs::readFile(drawDir + "/" + name));
    }
    return run;
}

TEST(SpotbatchInFlight, AnyNumberOfJobsGivesWhatOneAtATimeGives) {
    REQUIRE_SHARED_DATA();
    const std::string dir = scratch();
    struct Setting {
        const char* name;
        std::vector<std::string> options;
        bool csv;
    };
    // With small fixtures the first setting shrinks the inputs further: the
    // large photo still takes longest and the tiny ones least, so later
    // inputs still finish first, on 40% of the cells.
    const std::string maxSide = testdata::kSmallFixtures ? "200" : "320";
    const std::vector<Setting> settings = {
        {"two models with thresholds of their own, shrunk",
         {"-m", modelPath("inriaperson_final"), "-t", "-1.2", "-m", modelPath("car_final"), "--max-side", maxSide,
          "--every", "6"},
         false},
        {"one model, clipped boxes, CSV, two threads each",
         {"-m", modelPath("inriaperson_final"), "-t", "-1.6", "--clip", "--format", "csv", "--max-side", "160",
          "--every", "5", "-j", "2"},
         true},
    };
    // Each setting is run with three jobs and with the jobs spotbatch
    // chooses. With small fixtures each setting takes one of the two in
    // turn: both counts still run, each against one run at a time.
    const std::vector<std::string> manyJobs = {"3", ""};
    for (size_t index = 0; index < settings.size(); ++index) {
        const Setting& setting = settings[index];
        SCOPED_TRACE(setting.name);
        const BatchRun one = runWithJobs(dir, setting.options, "1");
        ASSERT_EQ(one.outcome.status, 1) << one.outcome.err;
        if (!setting.csv) {
            ASSERT_GT(parseRecords(one.outcome.out).size(), 10u);
        }
        ASSERT_FALSE(one.drawn.empty());
        for (size_t turn = 0; turn < manyJobs.size(); ++turn) {
            if (testdata::kSmallFixtures && turn != index % manyJobs.size()) {
                continue;
            }
            const std::string& jobs = manyJobs[turn];
            SCOPED_TRACE("--jobs " + (jobs.empty() ? std::string("chosen") : jobs));
            const BatchRun many = runWithJobs(dir, setting.options, jobs);
            EXPECT_EQ(many.outcome.status, one.outcome.status);
            if (setting.csv) {
                EXPECT_EQ(many.outcome.out, one.outcome.out);
            } else {
                EXPECT_EQ(withoutTimes(parseRecords(many.outcome.out)), withoutTimes(parseRecords(one.outcome.out)));
            }
            EXPECT_EQ(ownLinesWithoutSeconds(many.outcome.err), ownLinesWithoutSeconds(one.outcome.err));
            EXPECT_EQ(many.drawn, one.drawn);
        }
    }
}

// An interruption with several inputs in flight ends the run as the signal
// does, soon, with whole records of the inputs before it only.
TEST(SpotbatchInFlight, AnInterruptionEndsTheRunWithTheRecordsBeforeIt) {
    REQUIRE_SHARED_DATA();
    const std::string dir = scratch();
    // A photo whose detection takes long enough that forty of them are far
    // from done when the signal comes; with small fixtures, under the
    // sanitizers, the photo at its own size already is.
    const double scale = testdata::kSmallFixtures ? 1.0 : 2.0;
    cv::Mat large;
    cv::resize(cv::imread(testdata::sharedPath("images/000061.jpg")), large, cv::Size(), scale, scale);
    cv::imwrite(dir + "/large.png", large);
    Launch launch{{"-m", modelPath("person_final"), "--jobs", "4"}, dir};
    launch.args.insert(launch.args.end(), 40, "large.png");
    const Outcome complete = spotbatch({{"-m", modelPath("person_final"), "--jobs", "1", "large.png"}, dir});
    ASSERT_EQ(complete.status, 0) << complete.err;
    const std::vector<Json> one = withoutTimes(parseRecords(complete.out));
    ASSERT_EQ(one.size(), 1u);

    Child child(kSpotbatch, launch);
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    child.signal(SIGINT);
    const Outcome o = child.wait();
    EXPECT_EQ(o.signal, SIGINT) << o.err;
    const std::vector<Json> records = withoutTimes(parseRecords(o.out));
    EXPECT_LT(records.size(), 40u);
    for (const Json& record : records) {
        EXPECT_EQ(record, one[0]);
    }
}

TEST(SpotbatchInFlight, JobsTakesAWholeNumberFromOne) {
    REQUIRE_SHARED_DATA();
    const std::string dir = scratch();
    const std::string photo = testdata::sharedPath("images/000061.jpg");
    const std::string hint = "\nTry 'spotbatch --help' for more information.\n";
    for (const std::string value : {"0", "-2", "two", "1.5", "99999999999"}) {
        const Outcome o = spotbatch({{"-m", modelPath("inriaperson_final"), "--jobs", value, photo}, dir});
        EXPECT_EQ(o.status, 2) << value;
        EXPECT_EQ(o.out, "");
        EXPECT_EQ(o.err, "spotbatch: --jobs takes an integer from 1 up, not '" + value + "'" + hint);
    }
}

}  // namespace
