// DROVAN_VECTOR_TARGET chooses the vector target of every detection of the
// C++ interface: each target this processor runs finds the same, bit for
// bit, and a target it lacks, or a word that names none, is a drovan::Error
// both when a detector is made and when one detects. The environment changes
// in a child process, which has a single thread.
#include "drovan/detector.hpp"

#include "detector/facade/real_cases.h"
#include "support/forked_child.h"
#include "support/shared_data.h"
#include "support/vector_targets.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <iostream>
#include <string>
#include <vector>

namespace {

using namespace realcases;

// What a child reports through its exit status.
enum ChildOutcome { kAsExpected = 0, kDifferent = 1, kNoError = 2, kUnclearError = 3 };

// ensures: kNoError unless constructing a detector and detecting with one
//          both throw drovan::Error naming the variable and its value.
int refusals(const drovan::Detector& detector, const cv::Mat& image, const std::string& value) {
    const auto names = [&](const drovan::Error& e) {
        const std::string what = e.what();
        return what.find("DROVAN_VECTOR_TARGET=" + value) != std::string::npos;
    };
    try {
        detector.detect(image);
        return kNoError;
    } catch (const drovan::Error& e) {
        if (!names(e)) {
            return kUnclearError;
        }
    }
    try {
        const drovan::Detector refused(detector.path());
        return kNoError;
    } catch (const drovan::Error& e) {
        if (!names(e)) {
            return kUnclearError;
        }
    }
    return kAsExpected;
}

int outcomeInChild(const std::string& value, const std::vector<drovan::Detection>& found,
                   const drovan::Detector& detector, const cv::Mat& image, const drovan::Options& options,
                   bool supported) {
    EXPECT_TRUE(forkedchild::everyWorkerHasStarted());
    const pid_t child = fork();
    EXPECT_GE(child, 0);
    if (child == 0) {
        setenv("DROVAN_VECTOR_TARGET", value.c_str(), 1);
        if (!supported) {
            _exit(refusals(detector, image, value));
        }
        try {
            const drovan::Detector fresh(detector.path());
            const bool same = sameDetections(fresh.detect(image, options), found) &&
                              sameDetections(detector.detect(image, options), found);
            _exit(same ? kAsExpected : kDifferent);
        } catch (...) {
            _exit(kUnclearError);
        }
    }
    return forkedchild::exitStatusOf(child);
}

TEST(DetectorVectorTargets, EveryTargetFindsTheSameAndOnesTheProcessorLacksAreErrors) {
    REQUIRE_SHARED_DATA();
    const drovan::Detector detector(modelPath("inriaperson_final"));
    const cv::Mat image = smallPhoto("000061");
    const drovan::Options options = loweredOptions(detector);
    const std::vector<drovan::Detection> found = detector.detect(image, options);
    ASSERT_FALSE(found.empty());
    std::vector<std::string> ran;
    for (drovan::VectorTarget target : drovan::supportedTargets()) {
        const std::string name = drovan::vectorTargetName(target);
        SCOPED_TRACE(name);
        EXPECT_EQ(outcomeInChild(name, found, detector, image, options, true), kAsExpected);
        ran.push_back(name);
    }
    // Unset and empty both mean the widest target.
    EXPECT_EQ(outcomeInChild("", found, detector, image, options, true), kAsExpected);
    std::vector<std::string> refused = {"sse9", "AVX2", "avx2 "};
    if (const auto lacked = testtargets::lackedTargetName()) {
        refused.push_back(*lacked);
    } else {
        std::cout << "[ NOTE     ] this processor runs every target; no lacked target is refused\n";
    }
    for (const std::string& value : refused) {
        SCOPED_TRACE("refused: '" + value + "'");
        EXPECT_EQ(outcomeInChild(value, found, detector, image, options, false), kAsExpected);
    }
    std::cout << "[ NOTE     ] targets run:";
    for (const std::string& name : ran) {
        std::cout << " " << name;
    }
    std::cout << "\n";
}

}  // namespace
