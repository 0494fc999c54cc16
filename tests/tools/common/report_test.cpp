/*
 * Pins down the exact results of the report helpers: how option pairs and their values are parsed,
 * what is printed, what lands in a detections file and when a window system counts as available.
 * Several tests walk a table of cases through one function and compare with literal values, so a
 * changed space or line end in the output fails them. Detections go from a small matrix through
 * the writer into a scratch folder and are read back as text. Standard output, standard error and
 * the environment belong to the whole process, so each capture is ended and each changed variable
 * restored before the next case.
 */
#include "report.h"
#include "support/shared_data.h"
#include "tools/common/program_runner.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>
#include <string>
#include <utility>
#include <vector>

namespace {

// Makes a one-row matrix whose first five floats come back as the text of a detection line:
// oneDetection(7, -2.0f) is expected in the file as "7 2 3 4 -2". The sixth value, 1, does not
// appear there. The caller owns the matrix and must release it with cvReleaseMat.
CvMat* oneDetection(float x1, float score) {
    CvMat* m = cvCreateMat(1, 6, CV_32FC1);
    const float row[6] = {x1, 2, 3, 4, score, 1};
    for (int c = 0; c < 6; ++c) {
        CV_MAT_ELEM(*m, float, 0, c) = row[c];
    }
    return m;
}

// Runs parseOptionPairs over the given arguments and records the pairs seen;
// an option named "-bad" is refused.
std::pair<bool, std::vector<std::string>> parsePairs(std::vector<std::string> args) {
    // The pointers lead into the strings of args, which was taken by value, so they are writable
    // and stay valid until the return. args must not be resized once they are collected.
    std::vector<char*> argv;
    // An array, since a string literal does not convert to the char* that argv holds. It takes the
    // program name's place at index 0, and no expected list contains it.
    static char program[] = "prog";
    argv.push_back(program);
    for (std::string& a : args) {
        argv.push_back(&a[0]);
    }
    std::vector<std::string> seen;
    const bool ok = parseOptionPairs(static_cast<int>(argv.size()), argv.data(),
                                     [&seen](const std::string& option, const char* value) {
                                         // The refusal comes before the pair is recorded, so a
                                         // refused option is missing from the list. For "-m a -bad
                                         // x -i b" just "-m=a" is expected, which also shows that
                                         // parsing ends at the refusal.
                                         if (option == "-bad") {
                                             return false;
                                         }
                                         seen.push_back(option + "=" + value);
                                         return true;
                                     });
    return {ok, seen};
}

TEST(OptionPairs, TakenInOrderWithALoneLastOptionIgnored) {
    const struct {
        std::vector<std::string> args;
        bool ok;
        std::vector<std::string> seen;
    } cases[] = {
        {{"-m", "a", "-i", "b"}, true, {"-m=a", "-i=b"}},
        {{"-m", "a", "-i", "b", "-d"}, true, {"-m=a", "-i=b"}},
        // The lone last argument is not looked at, even when unknown.
        {{"-m", "a", "-i", "b", "-bad"}, true, {"-m=a", "-i=b"}},
        // Values are taken verbatim, also when they look like options.
        {{"-m", "-i", "-i", "-m"}, true, {"-m=-i", "-i=-m"}},
        {{"-m", "a", "-bad", "x", "-i", "b"}, false, {"-m=a"}},
        {{"-bad", "x"}, false, {}},
    };
    for (const auto& c : cases) {
        const auto result = parsePairs(c.args);
        EXPECT_EQ(result.first, c.ok) << c.args.size() << " arguments";
        EXPECT_EQ(result.second, c.seen);
    }
}

// Leading blanks are skipped and reading stops at the first character that does not fit: "2abc"
// gives 2 and so true, "0.9" gives the integer 0 and so false, and "1.5e2x" gives 150. Text
// without a number counts as 0.
TEST(OptionValues, ReadLikeAtoiAndAtof) {
    const struct {
        const char* value;
        bool display;
    } displays[] = {
        {"0", false}, {"1", true}, {"yes", false}, {"2abc", true},
        {"-1", true}, {" 3", true}, {"", false},   {"0.9", false},
    };
    for (const auto& d : displays) {
        EXPECT_EQ(readDisplay(d.value), d.display) << '"' << d.value << '"';
    }
    const struct {
        const char* value;
        float threshold;
    } thresholds[] = {
        {"abc", 0.0f},      {"-0.25", -0.25f},      {"1.5e2x", 150.0f},
        {" -2", -2.0f},     {"2147483648", kAutoThreshold}, {"", 0.0f},
    };
    for (const auto& t : thresholds) {
        EXPECT_EQ(readThreshold(t.value), t.threshold) << '"' << t.value << '"';
    }
}

// Numbers are expected with six significant digits, so -1.464949 shows as -1.46495. The NaN row
// matters because every ordered comparison with NaN is false: a plain "at or above the marker"
// test would not select "auto" for it.
TEST(ReportHeader, ThresholdIsAutoAtOrAboveTheMarkerAndForNaN) {
    const struct {
        float threshold;
        const char* line;
    } cases[] = {
        {-0.5f, "  Threshold used:      -0.5"},
        {0.0f, "  Threshold used:      0"},
        {-1.464949f, "  Threshold used:      -1.46495"},
        {2147483520.0f, "  Threshold used:      2.14748e+09"},  // largest float below 2^31
        {kAutoThreshold, "  Threshold used:      auto"},
        {3e9f, "  Threshold used:      auto"},
        {std::numeric_limits<float>::infinity(), "  Threshold used:      auto"},
        {std::numeric_limits<float>::quiet_NaN(), "  Threshold used:      auto"},
    };
    for (const auto& c : cases) {
        testing::internal::CaptureStdout();
        printHeader("m.mat", "p.jpg", c.threshold);
        EXPECT_EQ(testing::internal::GetCapturedStdout(),
                  std::string("\n\n\n\n  Model: m.mat\n  Image: p.jpg\n") + c.line + "\n\n");
    }
}

TEST(ReportLines, FixedBlocks) {
    // One capture spans all four calls, so the expected text is their outputs joined in call
    // order, blank lines included.
    testing::internal::CaptureStdout();
    printElapsed(3.0);
    printSeparator();
    printNoObjects();
    printEndOfDetection();
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "Elapsed time: 3 seconds\n\n"
              "----------------------------------------------\n\n"
              "\n  >> No objects found\n\n"
              "\n* End of detection process.\n\n");
}

TEST(DetectionsFile, FreshFileOrAppendedBlocks) {
    const std::string dir = testdata::scratchDir("detections_file");
    const std::string path = dir + "/out.txt";
    // The temporary stream is closed at the end of this statement, so the old contents are on disk
    // before the first write below.
    std::ofstream(path) << "old contents\n";
    CvMat* a = oneDetection(1, 0.5f);
    CvMat* b = oneDetection(7, -2.0f);

    // With append true the block, a count line and then one line per detection, follows the old
    // contents. With false it replaces them, and appending to a path that does not exist creates
    // the file.
    EXPECT_TRUE(writeDetectionsFile(path, true, a, 1));
    EXPECT_EQ(programs::readFile(path), "old contents\n1\n1 2 3 4 0.5\n");
    EXPECT_TRUE(writeDetectionsFile(path, false, b, 1));
    EXPECT_EQ(programs::readFile(path), "1\n7 2 3 4 -2\n");
    EXPECT_TRUE(writeDetectionsFile(dir + "/new.txt", true, a, 1));
    EXPECT_EQ(programs::readFile(dir + "/new.txt"), "1\n1 2 3 4 0.5\n");
    cvReleaseMat(&a);
    cvReleaseMat(&b);
}

TEST(DetectionsFile, FailuresAreWarnedAboutNotHidden) {
    const std::string dir = testdata::scratchDir("detections_file_bad");
    CvMat* a = oneDetection(1, 0.5f);
    for (const auto& c : programs::unwritableDetectionsFiles(dir)) {
        // Both modes must fail with the same warning, so neither way of opening the file may drop
        // the error.
        for (bool append : {false, true}) {
            testing::internal::CaptureStderr();
            EXPECT_FALSE(writeDetectionsFile(c.path, append, a, 1)) << c.path;
            EXPECT_EQ(testing::internal::GetCapturedStderr(), c.warning) << c.path;
        }
    }
    cvReleaseMat(&a);
}

TEST(DetectionsFileOfARun, FirstWrittenBlockEmptiesTheFileLaterBlocksAppend) {
    const std::string dir = testdata::scratchDir("detections_file_run");
    CvMat* a = oneDetection(1, 0.5f);
    CvMat* b = oneDetection(7, -2.0f);
    const std::string blockA = "1\n1 2 3 4 0.5\n";
    const std::string blockB = "1\n7 2 3 4 -2\n";

    // An old file loses its contents to the run's first block only.
    const std::string old = dir + "/old.txt";
    programs::writeFile(old, "old contents\n");
    DetectionsFile run(old);
    // Constructing the object must leave the file alone; a run that never writes a block keeps the
    // old contents.
    EXPECT_EQ(programs::readFile(old), "old contents\n");
    EXPECT_TRUE(run.write(a, 1));
    EXPECT_EQ(programs::readFile(old), blockA);
    EXPECT_TRUE(run.write(b, 1));
    EXPECT_TRUE(run.write(a, 1));
    EXPECT_EQ(programs::readFile(old), blockA + blockB + blockA);
    EXPECT_FALSE(run.failed());

    // A block that could not be written does not count as the first: once
    // the folder exists, the next block still starts the file afresh.
    const std::string later = dir + "/later/out.txt";
    DetectionsFile late(later);
    testing::internal::CaptureStderr();
    EXPECT_FALSE(late.write(a, 1));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "WARNING: cannot create output file.\n");
    std::filesystem::create_directory(dir + "/later");
    // These contents tell the two outcomes apart: if the failed write had counted as the first
    // block, the next one would append and "old contents" would still stand before blockB.
    programs::writeFile(later, "old contents\n");
    EXPECT_TRUE(late.write(b, 1));
    EXPECT_EQ(programs::readFile(later), blockB);
    // The failure stays on record for the run's exit status.
    EXPECT_TRUE(late.failed());

    cvReleaseMat(&a);
    cvReleaseMat(&b);
}

// Sets or clears environment variables for one test and restores them after.
class ScopedEnvironment {
public:
    // A null value clears the variable, while an empty string sets it to empty. List each name
    // once, because the destructor restores in the same order and a second entry would bring back
    // the value set by the first.
    explicit ScopedEnvironment(const std::vector<std::pair<const char*, const char*>>& values) {
        for (const auto& v : values) {
            // The old value is copied into a string before setenv or unsetenv runs, since either
            // may invalidate the pointer getenv returned.
            const char* old = std::getenv(v.first);
            saved_.emplace_back(v.first, old ? std::make_pair(true, std::string(old))
                                             : std::make_pair(false, std::string()));
            if (v.second) {
                setenv(v.first, v.second, 1);
            } else {
                unsetenv(v.first);
            }
        }
    }
    ~ScopedEnvironment() {
        for (const auto& s : saved_) {
            if (s.second.first) {
                setenv(s.first.c_str(), s.second.second.c_str(), 1);
            } else {
                unsetenv(s.first.c_str());
            }
        }
    }

private:
    // Name, then whether the variable was set, then its old value. The flag keeps a variable that
    // was unset apart from one that was empty.
    std::vector<std::pair<std::string, std::pair<bool, std::string>>> saved_;
};

TEST(WindowSystem, NeedsAReachableDisplayOrAQtPlatform) {
    // An X display that can be reached is shown to work by the tests that
    // run the programs in a virtual X server.
    const std::string unreachable = programs::unreachableDisplay();
    const struct {
        const char* display;
        const char* wayland;
        const char* platform;
        bool available;
    } cases[] = {
        {nullptr, nullptr, nullptr, false},
        {"", "", "", false},
        {unreachable.c_str(), nullptr, nullptr, false},
        {"no display here", nullptr, nullptr, false},
        {unreachable.c_str(), "wayland-0", nullptr, true},
        {nullptr, "wayland-0", nullptr, true},
        {unreachable.c_str(), nullptr, "offscreen", true},
        {nullptr, nullptr, "offscreen", true},
    };
    for (const auto& c : cases) {
        // Lives for one pass of the loop, so the real environment is back before the next case.
        // All three variables are given each time, so none leaks in from the machine running the
        // test.
        ScopedEnvironment env({{"DISPLAY", c.display},
                               {"WAYLAND_DISPLAY", c.wayland},
                               {"QT_QPA_PLATFORM", c.platform}});
        EXPECT_EQ(windowSystemAvailable(), c.available)
            << (c.display ? c.display : "-") << " " << (c.wayland ? c.wayland : "-") << " "
            << (c.platform ? c.platform : "-");
    }
}

}  // namespace
