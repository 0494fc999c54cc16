// Runs that stop and go on: the records' partial file that a killed,
// interrupted or refused run leaves, what --resume keeps of it and does
// again, and the command lines it does not go on with.
#include "tools/spotbatch/spotbatch_support.h"
#include "support/mat_fixture.h"
#include "support/shared_data.h"
#include "tools/common/program_runner.h"

#include <gtest/gtest.h>
#include <opencv2/imgproc.hpp>
#include <opencv2/videoio.hpp>

#include <sys/file.h>
#include <sys/stat.h>
#include <fcntl.h>
#include <unistd.h>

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

// Checks that a spotbatch run stopped part way can be finished with --resume and then matches an
// uninterrupted one. The fixture builds the inputs and one command line; a test makes a clean run
// for reference, leaves a partial file by killing a child or by writing a cut copy of the records,
// and runs again. Results are compared without their times, together with the exit status or the
// names left in the out folder. Other tests hand --resume records it must refuse and check that
// the file stays as it was. The scratch folder is named after the running test, so the tests do
// not share files.
std::string testScratch() {
    const ::testing::TestInfo* test = ::testing::UnitTest::GetInstance()->current_test_info();
    return testdata::scratchDir(std::string("spotbatch_resume_") + test->name());
}

// Counts line ends, so a last line still being written is left out: a text of two full lines and
// half a third gives 2.
size_t linesIn(const std::string& text) { return static_cast<size_t>(std::count(text.begin(), text.end(), '\n')); }

// Photos, a missing path and a short video of a scene panning past, run
// with two models so that every image and frame has two records: two tiny
// ones that find many boxes, or for a run slow enough to be stopped in its
// middle, a real one and a tiny one.
class SpotbatchResume : public ::testing::Test {
protected:
    void SetUp() override {
        REQUIRE_SHARED_DATA();
        dir_ = testScratch();
        tiny_ = matfixture::writeModelFileIn(dir_, "tiny.mat", matfixture::tinyGrammar());
        other_ = matfixture::writeModelFileIn(dir_, "other.mat", matfixture::tinyGrammar());
        writeSmallPhoto("000061.jpg", 120, dir_ + "/a.png");
        writeSmallPhoto("000084.jpg", 120, dir_ + "/b.png");
        writeSmallPhoto("000034.jpg", 120, dir_ + "/c.png");
        writePanningVideo("pan.avi", 9);
        useModels({"-m", tiny_, "-t", "2", "-m", other_, "-t", "1"});
        fs::create_directories(dir_ + "/out");
    }

    void useModels(std::vector<std::string> models) {
        // Replaces the whole command line, so a test may call this again after SetUp, but must add
        // its own extra arguments afterwards. The paths are relative to dir_, where run() starts
        // the program. The photo a.png is both input 1 and input 6, which checks that inputs are
        // told apart by place and not by name alone.
        args_ = std::move(models);
        args_.insert(args_.end(), {"--every", "2", "-o", "out/records.jsonl", "a.png", "pan.avi", "missing.png",
                                   "b.png", "c.png", "a.png"});
    }

    void useSlowModels() { useModels({"-m", modelPath("inriaperson_final"), "-t", "-2", "-m", tiny_, "-t", "2"}); }

    void writePanningVideo(const std::string& name, int frames) {
        const cv::Mat scene = cv::imread(testdata::sharedPath("images/000061.jpg"), cv::IMREAD_COLOR);
        cv::Mat small;
        cv::resize(scene, small, cv::Size(), 0.25, 0.25, cv::INTER_AREA);
        const cv::Size size(120, 80);
        cv::VideoWriter writer(dir_ + "/" + name, cv::CAP_OPENCV_MJPEG, cv::VideoWriter::fourcc('M', 'J', 'P', 'G'),
                               10.0, size);
        ASSERT_TRUE(writer.isOpened());
        for (int i = 0; i < frames; ++i) {
            // The window moves 3 pixels a frame, so nine frames reach x = 24 and the shrunk scene
            // must be at least 24 + 120 = 144 pixels wide and 80 high; OpenCV throws on a
            // rectangle outside the image.
            writer.write(small(cv::Rect(i * 3, 0, size.width, size.height)).clone());
        }
    }

    // Adds extra to a copy, so args_ stays the same for the next run and --resume meets the
    // command line that wrote the records.
    Outcome run(std::vector<std::string> extra = {}) {
        std::vector<std::string> args = args_;
        args.insert(args.end(), extra.begin(), extra.end());
        return spotbatch({args, dir_});
    }

    // ensures: the records of a run from the start, which then goes away.
    std::string cleanRecords() {
        const Outcome o = run();
        EXPECT_EQ(o.status, 1) << o.err;  // the missing photo
        const std::string records = programs::readFile(output());
        // Tests put their own partial file in place next, and a finished output beside it would be
        // a different case for --resume.
        fs::remove(output());
        return records;
    }

    // The absolute path of the file that the command line names relative to dir_.
    std::string output() const { return dir_ + "/out/records.jsonl"; }
    std::string partial() const { return output() + ".partial"; }

    std::string dir_;
    std::string tiny_;
    std::string other_;
    std::vector<std::string> args_;
};

// Takes the last summary in the text and cuts it before the seconds, which differ from run to run.
// If either mark is absent the whole text comes back, so a failed comparison shows everything the
// program wrote.
std::string summaryOf(const std::string& err) {
    const std::string::size_type start = err.rfind("spotbatch: inputs ");
    const std::string::size_type end = err.find(", seconds ", start);
    return start == std::string::npos || end == std::string::npos ? err : err.substr(start, end - start);
}

TEST_F(SpotbatchResume, RunsKilledOrInterruptedAnywhereGoOnToTheRecordsOfARunFromTheStart) {
    useSlowModels();
    const Outcome clean = run();
    const std::string expected = programs::readFile(output());
    fs::remove(output());
    const size_t lines = linesIn(expected);
    // Keeps lines - 4 from wrapping below zero and puts lines / 2 at 6 or more, past the first
    // photo's two records.
    ASSERT_GT(lines, 12u);
    struct Case {
        int signal;
        size_t after;  // records in the partial file when the signal comes
    };
    // Inside the first photo's records, in the video's frames, near the end.
    const std::vector<Case> cases = {
        {SIGKILL, 1}, {SIGKILL, 5}, {SIGKILL, lines - 4}, {SIGTERM, lines / 2}};
    for (const Case& c : cases) {
        const std::string where = "signal " + std::to_string(c.signal) + " after " + std::to_string(c.after);
        Launch launch{args_, dir_};
        // One input at a time, so that the records come one by one and the
        // signal finds the run at the record it is meant for; with several
        // in flight they come in bursts, and the run may end between two
        // looks at its file. The resumed run has them in flight.
        launch.args.insert(launch.args.end(), {"--jobs", "1"});
        Child child(kSpotbatch, launch);
        // The limit ends the wait if the partial file never grows that far, as when the run has
        // already finished and the file is gone.
        const auto deadline = Clock::now() + std::chrono::minutes(2);
        while (linesIn(programs::readFile(partial())) < c.after && Clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        // The child is not reaped before wait(), so its process id cannot have passed to another
        // program even if it has ended. In that case the outcome has signal 0 and the next check
        // fails.
        child.signal(c.signal);
        const Outcome stopped = child.wait();
        // This holds for SIGTERM too: the run must end by the signal itself, since an ordinary
        // exit would set the status and leave signal at 0.
        ASSERT_EQ(stopped.signal, c.signal) << where << ": the run ended first\n" << stopped.err;
        ASSERT_EQ(folderNames(dir_ + "/out"), std::vector<std::string>{"records.jsonl.partial"}) << where;

        const Outcome resumed = run({"--resume"});
        // The late SIGKILL comes after the missing photo's error record is written, so the status
        // and the summary must count records that were kept as well as new ones.
        EXPECT_EQ(resumed.status, clean.status) << where << "\n" << resumed.err;
        EXPECT_EQ(summaryOf(resumed.err), summaryOf(clean.err)) << where;
        EXPECT_EQ(folderNames(dir_ + "/out"), std::vector<std::string>{"records.jsonl"}) << where;
        EXPECT_EQ(withoutTimes(parseRecords(programs::readFile(output()))), withoutTimes(parseRecords(expected)))
            << where;
        // The next case expects the partial file to be alone in the folder after its signal.
        fs::remove(output());
    }
}

// A video with copies is done again whole: its annotated video needs every
// frame. The photo given twice keeps its one copy and its error record.
TEST_F(SpotbatchResume, AResumedRunWritesTheCopiesOfARunFromTheStart) {
    useSlowModels();
    args_.insert(args_.end(), {"--draw", "drawn"});
    const Outcome clean = run();
    ASSERT_EQ(clean.status, 1) << clean.err;
    const std::string expected = programs::readFile(output());
    fs::remove(output());
    // Moves the reference copies aside, so the run to be killed starts without a drawn folder and
    // cannot pass on copies made earlier.
    fs::rename(dir_ + "/drawn", dir_ + "/clean");
    Child child(kSpotbatch, Launch{args_, dir_});
    const auto deadline = Clock::now() + std::chrono::minutes(2);
    // In the video's frames.
    while (linesIn(programs::readFile(partial())) < 6 && Clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    child.signal(SIGKILL);
    ASSERT_EQ(child.wait().signal, SIGKILL) << "the run ended first";
    const Outcome resumed = run({"--resume"});
    EXPECT_EQ(resumed.status, 1) << resumed.err;
    EXPECT_EQ(withoutTimes(parseRecords(programs::readFile(output()))), withoutTimes(parseRecords(expected)));
    // SIGKILL leaves the hidden temporary file of the copy being written.
    std::vector<std::string> copies = folderNames(dir_ + "/drawn");
    copies.erase(std::remove_if(copies.begin(), copies.end(), [](const std::string& name) { return name[0] == '.'; }),
                 copies.end());
    EXPECT_EQ(copies, folderNames(dir_ + "/clean"));
    for (const std::string& copy : folderNames(dir_ + "/clean")) {
        // Compared as a bool so that a failure names the copy instead of printing the bytes of
        // both files.
        EXPECT_TRUE(programs::readFile(dir_ + "/drawn/" + copy) == programs::readFile(dir_ + "/clean/" + copy))
            << copy;
    }
}

TEST_F(SpotbatchResume, ACutLastLineIsDroppedAndWhatItBelongedToDoneAgain) {
    const std::string expected = cleanRecords();
    // Where the partial file ends: nothing, in a photo's first record, right
    // after the photo, in a video frame's second record, right after a
    // frame, in an error record.
    const auto lineStart = [&expected](int line) {
        // Lines count from 0 here: lineStart(2) is the offset just past the second line end, where
        // the video's first record begins.
        size_t start = 0;
        for (int k = 0; k < line; ++k) {
            start = expected.find('\n', start) + 1;
        }
        return start;
    };
    // Pins the layout that the offsets below rely on: 2 records of a.png and 10 of the video come
    // before index 12. A change to the inputs, the models or --every moves the cuts to other
    // places.
    ASSERT_EQ(parseRecords(expected).at(12).at("input"), "missing.png");
    const std::vector<size_t> ends = {0, lineStart(0) + 30, lineStart(2), lineStart(3) + 30, lineStart(6),
                                      lineStart(12) + 20};
    for (const size_t end : ends) {
        programs::writeFile(partial(), expected.substr(0, end));
        const Outcome o = run({"--resume"});
        EXPECT_EQ(o.status, 1) << end << " bytes\n" << o.err;
        EXPECT_EQ(withoutTimes(parseRecords(programs::readFile(output()))), withoutTimes(parseRecords(expected)))
            << end << " bytes";
        EXPECT_EQ(folderNames(dir_ + "/out"), std::vector<std::string>{"records.jsonl"}) << end << " bytes";
        fs::remove(output());
    }
}

TEST_F(SpotbatchResume, AFinishedOutputIsKeptAsItIs) {
    const Outcome clean = run();
    const std::string records = programs::readFile(output());
    struct stat before;
    ASSERT_EQ(stat(output().c_str(), &before), 0);
    const Outcome resumed = run({"--resume"});
    EXPECT_EQ(resumed.status, clean.status) << resumed.err;
    EXPECT_EQ(summaryOf(resumed.err), summaryOf(clean.err));
    // Compared with the times included, so records detected again would be likely to show even if
    // their boxes agreed.
    EXPECT_EQ(programs::readFile(output()), records);
    struct stat after;
    ASSERT_EQ(stat(output().c_str(), &after), 0);
    // A new file renamed over the output would have another inode, even with the same bytes.
    EXPECT_EQ(after.st_ino, before.st_ino) << "the output was written again";
    EXPECT_EQ(folderNames(dir_ + "/out"), std::vector<std::string>{"records.jsonl"});
}

TEST_F(SpotbatchResume, AFreshRunStartsThePartialFileAgain) {
    const std::string expected = cleanRecords();
    // One good record and half of one for an input this run does not have; neither may reach the
    // new output.
    programs::writeFile(partial(), expected.substr(0, expected.find('\n') + 1) + "{\"input\":\"elsewhere.png\"");
    const Outcome o = run();
    EXPECT_EQ(o.status, 1) << o.err;
    EXPECT_NE(o.err.find("spotbatch: out/records.jsonl.partial of an earlier run is started afresh"), std::string::npos)
        << o.err;
    EXPECT_EQ(withoutTimes(parseRecords(programs::readFile(output()))), withoutTimes(parseRecords(expected)));
}

TEST_F(SpotbatchResume, RecordsOfAnotherCommandLineAreNotGoneOnWith) {
    const std::string expected = cleanRecords();
    // The first photo, the video's first two frames and half a line.
    size_t end = 0;
    for (int line = 0; line < 6; ++line) {
        end = expected.find('\n', end) + 1;
    }
    // The 30 bytes of an unfinished line show below whether a refused run trims the file before it
    // gives up.
    const std::string kept = expected.substr(0, end + 30);
    const std::string pan = "pan.avi";
    struct Case {
        std::vector<std::string> args;
        std::string error;
    };
    const std::vector<Case> cases = {
        {{"-m", tiny_, "-m", other_, "-t", "1", "-o", "out/records.jsonl", "a.png", pan},
         "cannot resume from out/records.jsonl.partial: line 1 records the threshold 2.0 for the model " + tiny_ +
             ", which this run uses at "},
        {{"-m", tiny_, "-t", "2", "-m", tiny_, "-t", "1", "-o", "out/records.jsonl", "a.png", pan},
         "cannot resume from out/records.jsonl.partial: line 2 records the model " + other_ + " where model 2 of "
         "this run is " + tiny_ + "\n"},
        {{"-m", tiny_, "-t", "2", "-m", other_, "-t", "1", "-o", "out/records.jsonl", "b.png", pan},
         "cannot resume from out/records.jsonl.partial: line 1 names the input a.png where input 1 of this run is "
         "b.png\n"},
        {{"-m", tiny_, "-t", "2", "-m", other_, "-t", "1", "--every", "3", "-o", "out/records.jsonl", "a.png", pan},
         "cannot resume from out/records.jsonl.partial: line 5 records frame 2, which --every 3 does not detect "
         "in\n"},
        {{"-m", tiny_, "-t", "2", "-m", other_, "-t", "1", "--every", "2", "-o", "out/records.jsonl", "a.png"},
         "cannot resume from out/records.jsonl.partial: line 3 follows the records of the last input\n"},
        {{"-m", tiny_, "a.png"},
         "--resume reads back the records of -o FILE; standard output cannot be read back"},
        {{"-m", tiny_, "-o", "out/records.csv", "--format", "csv", "a.png"},
         "--resume reads back JSON Lines records"},
        {{"-m", tiny_, "-o", "/dev/null", "a.png"},
         "--resume reads back the records of -o FILE; the output /dev/null is a stream"},
    };
    for (const Case& c : cases) {
        programs::writeFile(partial(), kept);
        std::vector<std::string> args = c.args;
        args.push_back("--resume");
        const Outcome o = spotbatch({args, dir_});
        const std::string where = ::testing::PrintToString(args);
        EXPECT_EQ(o.status, 2) << where;
        EXPECT_TRUE(programs::startsWith(o.err, "spotbatch: " + c.error)) << where << "\n" << o.err;
        // A refusal must cost nothing: the same file can still be resumed with the right command
        // line.
        EXPECT_EQ(programs::readFile(partial()), kept) << where << ": the partial file was changed";
        EXPECT_EQ(folderNames(dir_ + "/out"), std::vector<std::string>{"records.jsonl.partial"}) << where;
    }
    // A finished output of fewer inputs than the command line has.
    fs::remove(partial());
    // Cut at a line end, without the half line, and under the finished name. It holds records of
    // a.png and pan.avi only, hence 2 inputs against 6.
    programs::writeFile(output(), expected.substr(0, end));
    const Outcome o = run({"--resume"});
    EXPECT_EQ(o.status, 2);
    EXPECT_TRUE(programs::startsWith(o.err, "spotbatch: cannot resume from " + output().substr(dir_.size() + 1) +
                                                ": it is a finished run's, of 2 inputs where this run has 6"))
        << o.err;
    EXPECT_EQ(programs::readFile(output()), expected.substr(0, end));
}

TEST_F(SpotbatchResume, LinesThatNoRunWroteAreRefused) {
    const std::vector<std::string> lines = {
        "not a record",
        "[\"a.png\"]",
        "{\"input\":\"a.png\",\"frame\":\"first\",\"error\":\"cannot open\"}",
        "{\"input\":\"a.png\",\"error\":5}",
        "{\"input\":\"a.png\",\"frame\":null,\"class\":\"inriaperson\",\"model\":7,\"threshold\":-2.0,"
        "\"detections\":[]}",
        "{\"input\":\"a.png\",\"frame\":null,\"detections\":{}}",
    };
    for (const std::string& line : lines) {
        // The line end matters: an unfinished last line would be dropped and done again, while a
        // complete line that is no record has to stop the run.
        programs::writeFile(partial(), line + "\n");
        const Outcome o = run({"--resume"});
        EXPECT_EQ(o.status, 2) << line;
        EXPECT_EQ(o.err, "spotbatch: cannot resume from out/records.jsonl.partial: line 1 is not a record of "
                         "spotbatch\n")
            << line;
        EXPECT_EQ(programs::readFile(partial()), line + "\n");
    }
}

TEST_F(SpotbatchResume, APartialFileThatAnotherRunWritesIsLeftAlone) {
    programs::writeFile(partial(), "");
    // flock belongs to this open file, so the program's own open of the same path conflicts with
    // it. The forked child closes its inherited descriptors from 3 up before exec, which does not
    // release the lock while the test holds fd.
    const int fd = open(partial().c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(flock(fd, LOCK_EX), 0);
    // Both a fresh start and a resumed one must give way, as either would write to the file.
    for (const bool resume : {false, true}) {
        const Outcome o = run(resume ? std::vector<std::string>{"--resume"} : std::vector<std::string>{});
        EXPECT_EQ(o.status, 2) << o.err;
        EXPECT_NE(o.err.find("the output out/records.jsonl is being written by another run"), std::string::npos)
            << o.err;
    }
    // Closing the last descriptor drops the lock, so this has to come after both runs.
    close(fd);
    EXPECT_EQ(folderNames(dir_ + "/out"), std::vector<std::string>{"records.jsonl.partial"});
}

}  // namespace
