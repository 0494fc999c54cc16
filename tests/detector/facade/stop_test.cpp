// Detections stopped from another thread or by their deadline: they end
// early with an error that says why, and leave the detector as it was.
#include "drovan/detector.hpp"

#include "detector/facade/real_cases.h"
#include "support/latency_bounds.h"
#include "support/shared_data.h"

#include <gtest/gtest.h>

#include <opencv2/imgproc.hpp>

#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace {

using drovan::Detection;
using namespace realcases;
using Clock = std::chrono::steady_clock;

const char* const kStopped = "the detection was stopped";
const char* const kDeadlinePassed = "the detection was stopped: its deadline passed";

// ensures: the message of the Error that call ended with, "" when it
//          returned.
std::string errorOf(const std::function<void()>& call) {
    try {
        call();
    } catch (const drovan::Error& e) {
        return e.what();
    }
    return "";
}

TEST(StopToken, CopiesShareTheSourcesFlag) {
    const drovan::StopToken none;
    EXPECT_FALSE(none.stopPossible());
    EXPECT_FALSE(none.stopRequested());
    const drovan::StopSource source;
    const drovan::StopSource copy = source;
    const drovan::StopToken token = source.token();
    EXPECT_TRUE(token.stopPossible());
    EXPECT_FALSE(token.stopRequested());
    copy.requestStop();
    EXPECT_TRUE(source.stopRequested());
    EXPECT_TRUE(token.stopRequested());
    EXPECT_FALSE(drovan::StopSource().token().stopRequested());
}

// A stop requested before the call, or a deadline already passed, ends it
// before it starts, in both interfaces; the detector then finds what it
// found before, to the last bit.
TEST(DetectorStop, StopAndDeadlineMetBeforeTheCallEndItAndTheDetectorWorksOn) {
    REQUIRE_SHARED_DATA();
    const drovan::Detector people(modelPath("inriaperson_final"));
    const drovan::Detector cars(modelPath("car_final"));
    const cv::Mat image = smallPhoto("000061");
    const std::vector<Detection> before = people.detect(image, loweredOptions(people));
    ASSERT_FALSE(before.empty());

    drovan::StopSource stopped;
    stopped.requestStop();
    struct Case {
        const char* name;
        drovan::Options options;
        const char* message;
    };
    std::vector<Case> cases(2, Case{"", loweredOptions(people), ""});
    cases[0] = {"stopped", cases[0].options, kStopped};
    cases[0].options.stop = stopped.token();
    cases[1] = {"past its deadline", cases[1].options, kDeadlinePassed};
    cases[1].options.deadline = Clock::now() - std::chrono::milliseconds(1);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(errorOf([&] { people.detect(image, c.options); }), c.message);
        EXPECT_EQ(errorOf([&] { drovan::detectAll({&people, &cars}, image, c.options); }), c.message);
        expectSameDetections(people.detect(image, loweredOptions(people)), before);
    }
    // A token that is never stopped and a deadline to come change nothing.
    drovan::StopSource never;
    drovan::Options watched = loweredOptions(people);
    watched.stop = never.token();
    watched.deadline = Clock::now() + std::chrono::hours(1);
    expectSameDetections(people.detect(image, watched), before);
    expectSameDetections(drovan::detectAll({&people, &cars}, image, watched)[0], before);
}

// The large photo of the benchmark: a whole detection takes several seconds
// on all cores of an idle machine and a minute on one.
cv::Mat largePhoto() {
    cv::Mat large;
    cv::resize(cv::imread(imagePath("000061")), large, cv::Size(4000, 2656), 0, 0, cv::INTER_CUBIC);
    return large;
}

// A stop from another thread, 50 ms into a detection of the large photo,
// ends it within a second or so, many times sooner than the detection would
// have ended; the same detectors then find what they found before.
TEST(DetectorStop, StopFromAnotherThreadEndsALargeDetectionSoonAndTheDetectorWorksOn) {
    REQUIRE_SHARED_DATA();
    const drovan::Detector person(modelPath("person_final"));
    const drovan::Detector people(modelPath("inriaperson_final"));
    const cv::Mat small = smallPhoto("000061");
    const std::vector<Detection> personBefore = person.detect(small, loweredOptions(person));
    const std::vector<Detection> peopleBefore = people.detect(small, loweredOptions(people));
    const cv::Mat large = largePhoto();
    struct Case {
        const char* name;
        int threads;
        bool together;  // detectAll with both models
    };
    const Case cases[] = {{"detect, all threads", 0, false}, {"detect, one thread", 1, false},
                          {"detectAll, all threads", 0, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        drovan::StopSource source;
        drovan::Options options;
        options.threads = c.threads;
        options.stop = source.token();
        std::thread stopper([source] {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            source.requestStop();
        });
        const auto start = Clock::now();
        const std::string message = errorOf([&] {
            if (c.together) {
                drovan::detectAll({&person, &people}, large, options);
            } else {
                person.detect(large, options);
            }
        });
        const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
        stopper.join();
        EXPECT_EQ(message, kStopped);
        EXPECT_LT(seconds, testdata::promptWithin(2.0)) << "the stop was not seen soon";
        expectSameDetections(person.detect(small, loweredOptions(person)), personBefore);
        expectSameDetections(people.detect(small, loweredOptions(people)), peopleBefore);
    }
}

TEST(DetectorStop, DeadlineEndsALargeDetectionSoonAfterIt) {
    REQUIRE_SHARED_DATA();
    const drovan::Detector person(modelPath("person_final"));
    const cv::Mat large = largePhoto();
    drovan::Options options;
    const auto start = Clock::now();
    options.deadline = start + std::chrono::milliseconds(50);
    EXPECT_EQ(errorOf([&] { person.detect(large, options); }), kDeadlinePassed);
    EXPECT_LT(std::chrono::duration<double>(Clock::now() - start).count(), testdata::promptWithin(2.0))
        << "the deadline was not seen soon";
}

}  // namespace
