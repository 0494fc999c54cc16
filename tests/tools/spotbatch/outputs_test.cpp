// Where spotbatch's outputs go and what it reads: FIFOs, devices, terminals
// and links as destinations, outputs that would overwrite what the run reads,
// long names, copies cut short by a full disk, and lists that never end or
// hold lines that cannot be paths.
//
// Every fixture is written by the test in its scratch folder: a tiny model,
// a small noisy picture and video, device nodes made with mknod (never the
// system's own).
#include "tools/spotbatch/spotbatch_support.h"

#include "support/mat_fixture.h"
#include "support/shared_data.h"
#include "tools/common/program_runner.h"

#include <gtest/gtest.h>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/videoio.hpp>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <fcntl.h>
#include <limits.h>
#include <pty.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;
using namespace batchtest;

namespace {

cv::Mat noise(cv::Size size, int seed) {
    cv::Mat image(size, CV_8UC3);
    cv::RNG random(seed);
    random.fill(image, cv::RNG::UNIFORM, 0, 256);
    return image;
}

mode_t typeOf(const std::string& path) {
    struct stat info;
    return lstat(path.c_str(), &info) == 0 ? (info.st_mode & S_IFMT) : 0;
}

// Everything a descriptor gives until its writer is gone, read in a thread
// of its own so that the program can write while the test waits for it.
class Drain {
public:
    explicit Drain(std::function<int()> open)
        : thread_([this, open] {
              const int fd = open();
              char buffer[4096];
              for (ssize_t n; fd >= 0 && ((n = read(fd, buffer, sizeof(buffer))) > 0 || (n < 0 && errno == EINTR));) {
                  text_.append(buffer, n > 0 ? static_cast<size_t>(n) : 0);
              }
              if (fd >= 0) {
                  close(fd);
              }
          }) {}
    Drain(const Drain&) = delete;
    Drain& operator=(const Drain&) = delete;
    ~Drain() {
        if (thread_.joinable()) {
            thread_.join();
        }
    }

    std::string text() {
        thread_.join();
        return text_;
    }

private:
    std::string text_;
    std::thread thread_;
};

// A FIFO whose reading end the test holds as well, so that a thread writing
// to it never waits for the program for ever, even where the program never
// opens the FIFO.
class HeldFifo {
public:
    explicit HeldFifo(const std::string& path) {
        EXPECT_EQ(mkfifo(path.c_str(), 0644), 0);
        fd_ = open(path.c_str(), O_RDONLY | O_NONBLOCK);
        EXPECT_GE(fd_, 0) << path << ": " << std::strerror(errno);
    }
    HeldFifo(const HeldFifo&) = delete;
    HeldFifo& operator=(const HeldFifo&) = delete;
    ~HeldFifo() { release(); }

    // ensures: the held end is closed; a writer's next write fails once the
    //          program's end is closed too.
    void release() {
        if (fd_ >= 0) {
            close(fd_);
            fd_ = -1;
        }
    }

private:
    int fd_ = -1;
};

class SpotbatchOutputs : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = testdata::scratchDir("outputs");
        model_ = matfixture::writeModelFileIn(dir_, "tiny.mat", matfixture::tinyGrammar());
        ASSERT_TRUE(cv::imwrite(dir_ + "/photo.png", noise(cv::Size(64, 48), 1)));
        programs::writeFile(dir_ + "/list.txt", "photo.png\n");
    }

    // A noisy MJPEG video of frames frames, which compresses hardly at all,
    // in an AVI file whatever its name says.
    void writeVideo(const std::string& name, int frames) {
        const std::string written = dir_ + "/writing.avi";
        {
            cv::VideoWriter writer(written, cv::CAP_OPENCV_MJPEG, cv::VideoWriter::fourcc('M', 'J', 'P', 'G'), 10.0,
                                   cv::Size(96, 64));
            ASSERT_TRUE(writer.isOpened());
            for (int i = 0; i < frames; ++i) {
                writer.write(noise(cv::Size(96, 64), 10 + i));
            }
        }
        fs::rename(written, dir_ + "/" + name);
    }

    Outcome runWith(std::vector<std::string> args) {
        args.insert(args.begin(), {"-m", model_});
        return spotbatch({args, dir_});
    }

    // Makes a device node in the scratch folder; false where the test may not.
    bool makeNode(const std::string& name, mode_t type, unsigned major, unsigned minor) {
        return mknod((dir_ + "/" + name).c_str(), type | 0666, makedev(major, minor)) == 0;
    }

    std::string dir_;
    std::string model_;
};

// ---------------------------------------------------------------------------
// Destinations
// ---------------------------------------------------------------------------

TEST_F(SpotbatchOutputs, StreamsAndLinksGetTheRecordsAndStayWhatTheyWere) {
    // What the records of photo.png look like on standard output.
    const Outcome plain = runWith({"photo.png"});
    ASSERT_EQ(plain.status, 0) << plain.err;
    const std::vector<Json> expected = withoutTimes(parseRecords(plain.out));
    ASSERT_EQ(expected.size(), 1u);

    // A FIFO, read as the program writes it.
    {
        // A writing end that the test holds until the run is over keeps the
        // reader from seeing the end before the program opens the FIFO, and
        // from waiting for ever when it does not.
        const std::string fifo = dir_ + "/fifo";
        ASSERT_EQ(mkfifo(fifo.c_str(), 0644), 0);
        const int readEnd = open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
        const int heldWriteEnd = open(fifo.c_str(), O_WRONLY);
        ASSERT_GE(readEnd, 0);
        ASSERT_GE(heldWriteEnd, 0);
        fcntl(readEnd, F_SETFL, 0);
        Drain reader([readEnd] { return readEnd; });
        const Outcome o = runWith({"-o", "fifo", "photo.png"});
        close(heldWriteEnd);
        EXPECT_EQ(o.status, 0) << o.err;
        EXPECT_EQ(withoutTimes(parseRecords(reader.text())), expected);
        EXPECT_EQ(typeOf(dir_ + "/fifo"), S_IFIFO);
    }
    // A terminal, whose line discipline turns each line end into CR LF.
    {
        int master = -1, slave = -1;
        ASSERT_EQ(openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
        const std::string terminal = ttyname(slave);
        Drain reader([master] { return master; });
        const Outcome o = runWith({"-o", terminal, "photo.png"});
        EXPECT_EQ(typeOf(terminal), S_IFCHR);
        close(slave);  // the reader sees the end once every writer is gone
        EXPECT_EQ(o.status, 0) << o.err;
        std::string text = reader.text();
        text.erase(std::remove(text.begin(), text.end(), '\r'), text.end());
        EXPECT_EQ(withoutTimes(parseRecords(text)), expected);
    }
    // Links: the file at their end gets the records, in its own folder, and
    // the links stay links, also where the file does not exist yet.
    fs::create_directories(dir_ + "/far");
    programs::writeFile(dir_ + "/far/old.jsonl", "old\n");
    fs::create_symlink("far/old.jsonl", dir_ + "/to-old");
    fs::create_symlink("to-old", dir_ + "/to-to-old");
    fs::create_symlink("far/link-to-new", dir_ + "/to-new");
    fs::create_symlink("new.jsonl", dir_ + "/far/link-to-new");
    for (const std::string link : {"to-to-old", "to-new"}) {
        const Outcome o = runWith({"-o", link, "photo.png"});
        EXPECT_EQ(o.status, 0) << link << o.err;
        EXPECT_EQ(typeOf(dir_ + "/" + link), S_IFLNK) << link;
        EXPECT_EQ(withoutTimes(parseRecords(programs::readFile(dir_ + "/" + link))), expected) << link;
    }
    EXPECT_EQ(typeOf(dir_ + "/to-old"), S_IFLNK);
    EXPECT_EQ(folderNames(dir_ + "/far"), (std::vector<std::string>{"link-to-new", "new.jsonl", "old.jsonl"}));
    EXPECT_EQ(typeOf(dir_ + "/far/link-to-new"), S_IFLNK);

    // Character devices, made here as /dev/null's and /dev/full's twins: the
    // records go into the first, and the second's refusal is a failed run.
    if (!makeNode("null", S_IFCHR, 1, 3) || !makeNode("full", S_IFCHR, 1, 7)) {
        GTEST_SKIP() << "device nodes cannot be made here: " << std::strerror(errno);
    }
    const Outcome toNull = runWith({"-o", "null", "photo.png"});
    EXPECT_EQ(toNull.status, 0) << toNull.err;
    EXPECT_EQ(typeOf(dir_ + "/null"), S_IFCHR);
    const Outcome toFull = runWith({"-o", "full", "photo.png"});
    EXPECT_EQ(toFull.status, 1);
    EXPECT_NE(toFull.err.find("spotbatch: cannot write to full: No space left on device\n"), std::string::npos)
        << toFull.err;
    EXPECT_EQ(typeOf(dir_ + "/full"), S_IFCHR);
    // Annotated copies go to such destinations as well.
    fs::create_directories(dir_ + "/drawn");
    fs::create_symlink("../null", dir_ + "/drawn/photo.png");
    const Outcome drawn = runWith({"--draw", "drawn", "--force", "photo.png"});
    EXPECT_EQ(drawn.status, 0) << drawn.err;
    EXPECT_EQ(folderNames(dir_ + "/drawn"), std::vector<std::string>{"photo.png"});
    EXPECT_EQ(typeOf(dir_ + "/drawn/photo.png"), S_IFLNK);
    EXPECT_EQ(typeOf(dir_ + "/null"), S_IFCHR);
}

TEST_F(SpotbatchOutputs, WhatIsNeitherAFileNorAStreamIsRefusedBeforeTheRun) {
    fs::create_directories(dir_ + "/folder");
    const int listening = socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_GE(listening, 0);
    sockaddr_un address = {};
    address.sun_family = AF_UNIX;
    // A relative name: the scratch folder's path may not fit sun_path.
    const std::string here = fs::current_path().string();
    fs::current_path(dir_);
    std::strcpy(address.sun_path, "socket");
    const int bound = bind(listening, reinterpret_cast<const sockaddr*>(&address), sizeof(address));
    fs::current_path(here);
    ASSERT_EQ(bound, 0) << std::strerror(errno);
    fs::create_symlink("loop-b", dir_ + "/loop-a");
    fs::create_symlink("loop-a", dir_ + "/loop-b");
    struct Case {
        std::string output;
        std::string message;
    };
    std::vector<Case> cases = {
        {"folder", "the output folder is a folder"},
        {"socket", "the output socket is a socket, which is not written to"},
        {"loop-a", "the output loop-a cannot be looked at: Too many levels of symbolic links"},
    };
    if (makeNode("block", S_IFBLK, 7, 0)) {
        cases.push_back({"block", "the output block is a block device, which is not written to"});
    }
    for (const Case& c : cases) {
        const Outcome o = runWith({"-o", c.output, "--draw", "drawn", "photo.png"});
        EXPECT_EQ(o.status, 2) << c.output;
        EXPECT_EQ(o.err, "spotbatch: " + c.message + "\n") << c.output;
        EXPECT_EQ(o.out, "") << c.output;
        EXPECT_FALSE(fs::exists(dir_ + "/drawn")) << c.output << ": the run started";
    }
    EXPECT_EQ(typeOf(dir_ + "/socket"), S_IFSOCK);
    close(listening);
}

TEST_F(SpotbatchOutputs, AnOutputThatIsAFileTheRunReadsIsRefusedAndTheFileKept) {
    writeVideo("clip.mp4", 2);
    writeVideo("clip.avi", 2);
    fs::create_hard_link(dir_ + "/photo.png", dir_ + "/photo-again.png");
    fs::create_symlink("photo.png", dir_ + "/photo-link.png");
    struct Case {
        std::vector<std::string> args;
        std::string message;
    };
    const std::vector<Case> cases = {
        {{"-o", "photo.png", "photo.png"}, "the output photo.png is the same file as the input photo.png"},
        {{"-o", "photo-again.png", "photo.png"}, "the output photo-again.png is the same file as the input photo.png"},
        {{"-o", "photo-link.png", "."}, "the output photo-link.png is the same file as the input ./photo-again.png"},
        {{"-o", "list.txt", "--list", "list.txt"}, "the output list.txt is the same file as the list list.txt"},
        {{"-o", "tiny.mat", "photo.png"}, "the output tiny.mat is the same file as the model " + model_},
        {{"--draw", ".", "--force", "photo.png"}, "the copy ./photo.png is the same file as the input photo.png"},
        // A video's copy is an AVI of its name.
        {{"--draw", ".", "--force", "clip.avi", "clip.mp4"}, "the copy ./clip.avi is the same file as the input clip.avi"},
    };
    const std::vector<std::string> kept = {"photo.png", "list.txt", "tiny.mat", "clip.avi", "clip.mp4"};
    std::vector<std::string> before;
    for (const std::string& name : kept) {
        before.push_back(programs::readFile(dir_ + "/" + name));
    }
    for (const Case& c : cases) {
        const std::string where = ::testing::PrintToString(c.args);
        const Outcome o = runWith(c.args);
        EXPECT_EQ(o.status, 2) << where;
        EXPECT_EQ(o.err, "spotbatch: " + c.message + ", which it would overwrite\n") << where;
        EXPECT_EQ(o.out, "") << where << ": an input was read";
        for (size_t i = 0; i < kept.size(); ++i) {
            EXPECT_EQ(programs::readFile(dir_ + "/" + kept[i]), before[i]) << where << ": " << kept[i] << " changed";
        }
    }
    EXPECT_EQ(typeOf(dir_ + "/photo-link.png"), S_IFLNK);
    EXPECT_EQ(folderNames(dir_), (std::vector<std::string>{"clip.avi", "clip.mp4", "list.txt", "photo-again.png",
                                                           "photo-link.png", "photo.png", "tiny.mat"}));
}

TEST_F(SpotbatchOutputs, OutputNamesUpToTheLongestNameWork) {
    const long longest = pathconf(dir_.c_str(), _PC_NAME_MAX);
    ASSERT_GT(longest, 20);
    for (const long length : {longest - 15, longest}) {
        const std::string records = std::string(static_cast<size_t>(length) - 6, 'r') + ".jsonl";
        const std::string picture = std::string(static_cast<size_t>(length) - 4, 'p') + ".png";
        ASSERT_TRUE(fs::copy_file(dir_ + "/photo.png", dir_ + "/" + picture));
        fs::create_directories(dir_ + "/out");
        const Outcome o = runWith({"-o", "out/" + records, "--draw", "out", picture});
        EXPECT_EQ(o.status, 0) << length << " bytes: " << o.err;
        EXPECT_EQ(folderNames(dir_ + "/out"), (std::vector<std::string>{picture, records})) << length << " bytes";
        EXPECT_EQ(parseRecords(programs::readFile(dir_ + "/out/" + records)).size(), 1u) << length << " bytes";
        fs::remove_all(dir_ + "/out");
        fs::remove(dir_ + "/" + picture);
    }
}

// ---------------------------------------------------------------------------
// A full disk
// ---------------------------------------------------------------------------

// The disk is made full by a limit on the size of any file the program
// writes, which needs no mount. The records go to standard output, a pipe.
TEST_F(SpotbatchOutputs, CopiesCutShortByAFullDiskAreErrorsAndLeaveNoFile) {
    writeVideo("clip.avi", 12);
    fs::create_directories(dir_ + "/drawn");
    const Outcome whole = runWith({"--draw", "drawn", "clip.avi", "photo.png"});
    ASSERT_EQ(whole.status, 0) << whole.err;
    const std::uintmax_t videoSize = fs::file_size(dir_ + "/drawn/clip.avi");
    const std::uintmax_t pictureSize = fs::file_size(dir_ + "/drawn/photo.png");
    fs::remove_all(dir_ + "/drawn");

    struct Case {
        std::string input;
        std::uintmax_t limit;
        std::string error;
        int frame;  // the frame whose record the error follows, -1: an image
    };
    const std::vector<Case> cases = {
        // The video's writer reports nothing; the video read back is short.
        {"clip.avi", videoSize / 2, "the video drawn/clip.avi could not be written: it holds ", 11},
        {"photo.png", pictureSize / 2, "cannot write drawn/photo.png: File too large", -1},
    };
    for (const Case& c : cases) {
        fs::create_directories(dir_ + "/drawn");
        Launch launch{{"-m", model_, "--draw", "drawn", c.input}, dir_};
        launch.fileSizeLimit = static_cast<long long>(c.limit);
        const Outcome o = spotbatch(launch);
        EXPECT_EQ(o.status, 1) << c.input << o.err;
        const std::vector<Json> records = parseRecords(o.out);
        ASSERT_FALSE(records.empty()) << c.input;
        const Json& last = records.back();
        EXPECT_EQ(last.at("input"), c.input);
        EXPECT_EQ(last.value("error", std::string()).rfind(c.error, 0), 0u) << last.dump();
        EXPECT_FALSE(last.contains("frame")) << last.dump();
        EXPECT_EQ(records.size(), c.frame < 0 ? 2u : static_cast<size_t>(c.frame) + 2) << c.input;
        EXPECT_NE(o.err.find(", errors 1, "), std::string::npos) << o.err;
        EXPECT_EQ(folderNames(dir_ + "/drawn"), std::vector<std::string>{}) << c.input;
        fs::remove_all(dir_ + "/drawn");
    }
}

// ---------------------------------------------------------------------------
// Lists
// ---------------------------------------------------------------------------

TEST_F(SpotbatchOutputs, ListLinesThatCannotBePathsEndTheRunWithTheListAndTheLine) {
    const std::string longest(PATH_MAX - 1, 'x');
    programs::writeFile(dir_ + "/long.txt", "photo.png\n\n" + longest + "y\n");
    programs::writeFile(dir_ + "/nul.txt", std::string("photo.png\nphoto") + '\0' + ".png\n");
    struct Case {
        std::vector<std::string> args;
        std::string standardInput;
        std::string message;
    };
    const std::string tooLong = " is longer than the longest path (" + std::to_string(PATH_MAX - 1) + " bytes)";
    const std::vector<Case> cases = {
        {{"--list", "long.txt"}, "", "line 3 of the list long.txt" + tooLong},
        {{"-"}, "photo.png\n" + longest + longest, "line 2 of the list on standard input" + tooLong},
        {{"--list", "nul.txt"}, "", "line 2 of the list nul.txt holds a NUL byte"},
        {{"--list", "/dev/zero"}, "", "line 1 of the list /dev/zero holds a NUL byte"},
    };
    for (const Case& c : cases) {
        std::vector<std::string> args = {"-m", model_};
        args.insert(args.end(), c.args.begin(), c.args.end());
        const Outcome o = spotbatch({args, dir_, c.standardInput});
        EXPECT_EQ(o.status, 2) << c.message;
        EXPECT_EQ(o.err, "spotbatch: " + c.message + "\n");
        EXPECT_EQ(o.out, "");
    }
    // Random bytes hold a NUL byte or a line end soon enough.
    const Outcome random = runWith({"--list", "/dev/urandom"});
    EXPECT_EQ(random.status, 2);
    EXPECT_TRUE(programs::startsWith(random.err, "spotbatch: line ")) << random.err;
    EXPECT_NE(random.err.find(" of the list /dev/urandom "), std::string::npos) << random.err;

    // The longest path itself is an input like any other, and so is a FIFO
    // as a list.
    const std::string fifo = dir_ + "/fifo.txt";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0644), 0);
    const auto previous = std::signal(SIGPIPE, SIG_IGN);
    std::thread writer([&fifo, &longest] { programs::writeFile(fifo, longest + "\r\nphoto.png"); });
    const Outcome o = runWith({"--list", "fifo.txt"});
    // A writer still waiting for a reader (the program never opened the
    // list) goes on, and fails.
    const int reader = open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
    close(reader);
    writer.join();
    std::signal(SIGPIPE, previous);
    EXPECT_EQ(o.status, 1) << o.err;
    EXPECT_EQ(inputsOf(parseRecords(o.out)), (std::vector<std::string>{longest, "photo.png"}));
}

TEST_F(SpotbatchOutputs, AListThatOutgrowsTheMemoryEndsWithAMessage) {
    REQUIRE_ADDRESS_SPACE_LIMITS();
    HeldFifo fifo(dir_ + "/endless.txt");
    // A short line again and again, until the program stops reading.
    const auto previous = std::signal(SIGPIPE, SIG_IGN);
    std::thread writer([this] {
        const int fd = open((dir_ + "/endless.txt").c_str(), O_WRONLY);
        std::string lines;
        while (lines.size() < (1 << 16)) {
            lines += "photo.png\n";
        }
        while (fd >= 0 && write(fd, lines.data(), lines.size()) > 0) {
        }
        close(fd);
    });
    Launch launch{{"-m", model_, "--list", "endless.txt"}, dir_};
    launch.addressSpaceLimit = 1LL << 29;
    const Outcome o = spotbatch(launch);
    fifo.release();
    writer.join();
    std::signal(SIGPIPE, previous);
    EXPECT_EQ(o.status, 2) << o.err;
    EXPECT_EQ(o.err, "spotbatch: out of memory\n");
    EXPECT_EQ(o.out, "");
}

}  // namespace
