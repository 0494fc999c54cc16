// The problems a detection meets reach drovan.h's callers as the lines it
// has always printed, where they arise among the rest of the output, and
// the C++ interface's callers as errors in words of their own.
#include "drovan.h"
#include "drovan/detector.hpp"
#include "facade/legacy/problem_lines.h"
#include "facade/problem_errors.h"

#include "support/mat_fixture.h"
#include "support/shared_data.h"

#include <gtest/gtest.h>

#include <opencv2/core.hpp>
#include <opencv2/core/core_c.h>

#include <pthread.h>

#include <cstdlib>
#include <iostream>
#include <string>

namespace {

using drovan::Problem;

TEST(ProblemLines, EveryProblemHasTheFacadesLineAndAnErrorMessage) {
    struct Case {
        Problem problem;
        const char* line;
    };
    const Case cases[] = {
        {Problem::kGrammarCycle, "ERROR >> Cycle detected in grammar!"},
        {Problem::kImageNotColour, "Invalid input"},
        {Problem::kScaleFactorAboveOne, "Invalid scaling factor"},
        {Problem::kScaledToNothing, "Invalid scaling factor"},
        {Problem::kFilterRunOutsideFilters, "Invalid input: start/end"},
        {Problem::kFilterPlanesDiffer, "Invalid input: B"},
        {Problem::kFilterLargerThanMap, "Invalid input: B should be smaller than A"},
        {Problem::kThreadNotStarted, "Error creating threads"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        EXPECT_EQ(drovan::problemLine(c.problem), c.line);
        const std::string message = drovan::problemMessage(c.problem);
        EXPECT_FALSE(message.empty());
        EXPECT_EQ(message.find("ERROR"), std::string::npos) << message;
    }
    // The two interfaces name a cycle with the same words.
    EXPECT_EQ("ERROR >> " + drovan::problemMessage(Problem::kGrammarCycle),
              drovan::problemLine(Problem::kGrammarCycle));
}

// Makes every thread creation of the process fail while it lives: a default
// stack that no system can map.
class ThreadsCannotStart {
public:
    ThreadsCannotStart() {
        pthread_getattr_default_np(&saved_);
        pthread_attr_init(&impossible_);
        pthread_attr_setstacksize(&impossible_, size_t(1) << 46);
        pthread_setattr_default_np(&impossible_);
    }
    ~ThreadsCannotStart() {
        pthread_setattr_default_np(&saved_);
        pthread_attr_destroy(&impossible_);
        pthread_attr_destroy(&saved_);
    }
    ThreadsCannotStart(const ThreadsCannotStart&) = delete;
    ThreadsCannotStart& operator=(const ThreadsCannotStart&) = delete;

private:
    pthread_attr_t saved_;
    pthread_attr_t impossible_;
};

// The one-thread-per-filter convolution of the reference paths, with no
// thread to be had: the facade prints a line for every filter as it goes
// and detects all the same; the C++ interface refuses the detection, whose
// results would lack those filters.
TEST(ProblemLines, AThreadThatCannotStartIsPrintedWhereItArisesAndRefusedByTheDetector) {
    const std::string dir = testdata::scratchDir("problem_lines_threads");
    const std::string path = matfixture::writeModelFileIn(dir, "tiny.mat", matfixture::tinyGrammar());
    const cv::Mat image(48, 64, CV_8UC3, cv::Scalar(40, 90, 160));
    const matfixture::ChildResult child = matfixture::runInChild([&] {
        setenv("DROVAN_REFERENCE_PATHS", "1", 1);
        Drovan facade(path);
        drovan::Detector detector(path);
        IplImage header = cvIplImage(image);
        CvMat* result = nullptr;
        std::cout << "before" << std::endl;
        {
            const ThreadsCannotStart noThreads;
            facade.detect(&header, -100.0f, &result);
            std::cout << "after" << std::endl;
            try {
                detector.detect(image);
                std::cout << "detected" << std::endl;
            } catch (const drovan::Error& e) {
                std::cout << "error: " << e.what() << std::endl;
            }
        }
        cvReleaseMat(&result);
    });
    ASSERT_TRUE(child.exited);
    EXPECT_EQ(child.status, 0);
    const std::string line = "Error creating threads\n";
    const std::string before = "before\n";
    ASSERT_EQ(child.output.rfind(before, 0), 0u) << child.output;
    size_t at = before.size();
    int lines = 0;
    while (child.output.compare(at, line.size(), line) == 0) {
        at += line.size();
        ++lines;
    }
    EXPECT_GT(lines, 0) << child.output;
    EXPECT_EQ(child.output.substr(at),
              "after\nerror: " + drovan::problemMessage(Problem::kThreadNotStarted) + "\n");
}

}  // namespace
