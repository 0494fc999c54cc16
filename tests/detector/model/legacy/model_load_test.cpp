// Loading through drovan.h's Model and the interfaces above it: the error
// line and exit status of Model::load, and text from the file as the
// facade, the C++ interface and spotpic2 hand it on.
#include "drovan.h"
#include "drovan/detector.hpp"

#include "support/mat_fixture.h"
#include "support/shared_data.h"
#include "tools/common/program_runner.h"

#include <gtest/gtest.h>
#include <opencv2/imgcodecs.hpp>

#include <string>
#include <vector>

using matfixture::ModelContents;

namespace {

// Names the directory after the running test, so the tests here keep their files apart: the first
// one gets load_PrintsTheErrorLineAndExitsWithStatusOne. Call it only inside a test body, because
// GoogleTest has no current test info outside one.
std::string scratch() {
    return testdata::scratchDir(std::string("load_") +
                                ::testing::UnitTest::GetInstance()->current_test_info()->name());
}

TEST(ModelLoad, PrintsTheErrorLineAndExitsWithStatusOne) {
    const std::string dir = scratch();
    const std::string missing = dir + "/nowhere.mat";
    const std::string noVariables = dir + "/novars.mat";
    ASSERT_TRUE(matfixture::writeEmptyMatFile(noVariables));
    ModelContents bad = matfixture::tinyGrammar();
    bad.interval = 0;
    const std::string badInterval = matfixture::writeModelFileIn(dir, "interval.mat", bad);
    // Starting again from the tiny grammar keeps each file to a single defect; otherwise the
    // interval of 0 would carry over into the maxsize case.
    bad = matfixture::tinyGrammar();
    // The message counts from 1, so the 1000 at index 0 is reported as "value 1"; the 2 lies
    // within 1..100.
    bad.maxsize = {1000, 2};
    const std::string badMaxsize = matfixture::writeModelFileIn(dir, "maxsize.mat", bad);
    bad = matfixture::tinyGrammar();
    bad.format = matfixture::Format::Mat73;
    const std::string hdf5 = matfixture::writeModelFileIn(dir, "v73.mat", bad);

    // The line is the child's whole expected output, newline included. It is compared for
    // equality, so any additional output fails the case too.
    struct Case {
        std::string path;
        std::string line;
    };
    const std::vector<Case> cases = {
        {missing, "ERROR >> Model file <" + missing + "> can not be opened\n"},
        {noVariables, "ERROR >> File's variables cannot be read\n"},
        {badInterval, "ERROR >> Model file <" + badInterval + ">: interval must be at least 1\n"},
        {badMaxsize, "ERROR >> Model file <" + badMaxsize + ">: maxsize value 1 is 1000, outside 1..100\n"},
        {hdf5, "ERROR >> Model file <" + hdf5 + "> is a MATLAB 7.3 (HDF5-based) file, which is refused because "
               "the HDF5 library can crash or hang on a damaged one instead of reporting it; save the model in "
               "the MATLAB 5 format, e.g. with MATLAB's save -v7 or scipy's savemat\n"},
    };
    const std::string good = matfixture::writeModelFileIn(dir, "good.mat", matfixture::tinyGrammar());
    for (const Case& c : cases) {
        // A failed load ends its process with status 1, so each one runs in a child and the loop
        // can go on to the next case.
        const matfixture::ChildResult fresh = matfixture::runInChild([&] { Model m(c.path); });
        EXPECT_TRUE(fresh.exited);
        EXPECT_EQ(fresh.status, 1) << c.path;
        EXPECT_EQ(fresh.output, c.line);
        // Reloading a released record fails the same way.
        const matfixture::ChildResult reload = matfixture::runInChild([&] {
            // The good file has to load first: if it failed, the output would name its path
            // instead of the case's.
            Model m(good);
            m.release();
            m.load(c.path);
        });
        EXPECT_EQ(reload.status, 1);
        EXPECT_EQ(reload.output, c.line);
    }
    // A good file returns normally.
    const matfixture::ChildResult ok = matfixture::runInChild([&] { Model m(good); });
    EXPECT_EQ(ok.status, 0);
    EXPECT_EQ(ok.output, "");
}

// A class name that would forge a report line: the interfaces return it as
// the file has it, and spotpic2 prints it escaped on its one line.
TEST(ModelLoad, ClassNameIsHandedOnRawAndPrintedEscaped) {
    const std::string dir = scratch();
    // The newline would start a forged line; the two escape sequences would move a terminal's
    // cursor up one line and erase that line.
    const std::string hostile = "person\nERROR >> Model file <x> can not be opened\x1b[1A\x1b[2K";
    ModelContents contents = matfixture::tinyGrammar();
    contents.className = hostile;
    const std::string path = matfixture::writeModelFileIn(dir, "hostile.mat", contents);

    EXPECT_EQ(Drovan(path).getClass(), hostile);
    EXPECT_EQ(drovan::Detector(path).className(), hostile);

    const std::string image = dir + "/grey.png";
    ASSERT_TRUE(cv::imwrite(image, cv::Mat(48, 40, CV_8UC3, cv::Scalar(90, 120, 150))));
    const programs::RunResult run = programs::run(SPOTPIC2_PATH, {"-m", path, "-i", image, "-d", "0"}, dir);
    EXPECT_EQ(run.status, 0) << run.err;
    // The doubled backslashes match a printed backslash and letter, while the real newlines at
    // both ends show that the whole name stays on one line.
    EXPECT_NE(run.out.find("\n Class: person\\nERROR >> Model file <x> can not be opened\\x1b[1A\\x1b[2K\n"),
              std::string::npos)
        << run.out;
    // The forged words do appear in the output, so the search includes a real newline before them:
    // no new line may begin with them.
    EXPECT_EQ(run.out.find("\nERROR >> "), std::string::npos) << run.out;
    EXPECT_EQ(run.out.find('\x1b'), std::string::npos);
}

}  // namespace
