// Running spotbatch and the scripts around it as a user would (standard
// input, a terminal, a file size limit, signals), and reading back the JSON
// Lines records it writes.
#ifndef DROVAN_TESTS_TOOLS_SPOTBATCH_SUPPORT_H
#define DROVAN_TESTS_TOOLS_SPOTBATCH_SUPPORT_H

#include "drovan/detector.hpp"
#include "support/shared_data.h"
#include "tools/common/program_runner.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <sys/resource.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace batchtest {

const std::string kSpotbatch = SPOTBATCH_PATH;

// Records read with single-precision numbers, so that every number is the
// float its text reads back as.
using Json = nlohmann::basic_json<nlohmann::ordered_map, std::vector, std::string, bool, std::int64_t,
                                  std::uint64_t, float>;

struct Launch {
    Launch(std::vector<std::string> arguments, std::string folder, std::string standardInput = "")
        : args(std::move(arguments)), workDir(std::move(folder)), input(std::move(standardInput)) {}

    std::vector<std::string> args;
    std::string workDir;            // the program's current folder
    std::string input;              // its standard input
    std::vector<std::string> env;   // NAME=value entries over the test's own
    std::string stdoutFile;         // empty: standard output is captured
    bool stderrOnTerminal = false;  // standard error is a pseudo-terminal
    long long fileSizeLimit = -1;   // bytes any file may grow to, without SIGXFSZ
    long long addressSpaceLimit = -1;  // bytes of address space, as prlimit --as sets it
    bool ignoreHangup = false;      // started as nohup starts it
};

struct Outcome {
    int status = -1;  // exit status, or -1 when a signal ended the program
    int signal = 0;   // the signal that ended it
    std::string out;
    std::string err;
};

// A started program whose standard streams the test holds.
class Child {
public:
    Child(const std::string& program, const Launch& launch) {
        std::vector<std::string> argStrings = {program};
        argStrings.insert(argStrings.end(), launch.args.begin(), launch.args.end());
        std::vector<std::string> envStrings = environment(launch.env);
        std::vector<char*> argv = pointers(argStrings);
        std::vector<char*> envp = pointers(envStrings);

        int in[2], out[2] = {-1, -1}, err[2];
        EXPECT_EQ(pipe(in), 0);
        if (launch.stdoutFile.empty()) {
            EXPECT_EQ(pipe(out), 0);
        } else {
            out[1] = open(launch.stdoutFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            EXPECT_GE(out[1], 0) << launch.stdoutFile;
        }
        if (launch.stderrOnTerminal) {
            EXPECT_EQ(openpty(&err[0], &err[1], nullptr, nullptr, nullptr), 0);
        } else {
            EXPECT_EQ(pipe(err), 0);
        }
        pid_ = fork();
        if (pid_ == 0) {
            startInChild(launch, in[0], out[1], err[1], argv, envp);
        }
        close(in[0]);
        close(out[1]);
        close(err[1]);
        in_ = in[1];
        out_ = out[0];
        err_ = err[0];
        input_ = launch.input;
        fcntl(in_, F_SETFL, O_NONBLOCK);
        if (input_.empty()) {
            closeFd(&in_);
        }
    }

    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    ~Child() {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            wait();
        }
    }

    void signal(int number) { kill(pid_, number); }

    // ensures: the program has ended; everything it wrote is in the outcome.
    Outcome wait() {
        Outcome outcome;
        size_t written = 0;
        while (out_ >= 0 || err_ >= 0 || in_ >= 0) {
            std::vector<pollfd> fds;
            for (int fd : {in_, out_, err_}) {
                if (fd >= 0) {
                    fds.push_back({fd, static_cast<short>(fd == in_ ? POLLOUT : POLLIN), 0});
                }
            }
            if (poll(fds.data(), fds.size(), -1) < 0 && errno != EINTR) {
                break;
            }
            for (const pollfd& p : fds) {
                if (p.revents == 0) {
                    continue;
                }
                if (p.fd == in_) {
                    const ssize_t n = ::write(in_, input_.data() + written, input_.size() - written);
                    written += n > 0 ? static_cast<size_t>(n) : 0;
                    if (n < 0 || written == input_.size()) {
                        closeFd(&in_);
                    }
                } else {
                    drain(p.fd == out_ ? &out_ : &err_, p.fd == out_ ? &outcome.out : &outcome.err);
                }
            }
        }
        int status = 0;
        while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
        }
        pid_ = -1;
        if (WIFEXITED(status)) {
            outcome.status = WEXITSTATUS(status);
        } else if (WIFSIGNALED(status)) {
            outcome.signal = WTERMSIG(status);
        }
        return outcome;
    }

private:
    // The test's environment without a window system, each extra NAME=value
    // in place of an entry of that name.
    static std::vector<std::string> environment(const std::vector<std::string>& extra) {
        std::vector<std::string> env;
        for (const std::string& entry : programs::programEnvironment({})) {
            const std::string name = entry.substr(0, entry.find('=') + 1);
            bool replaced = false;
            for (const std::string& e : extra) {
                replaced = replaced || programs::startsWith(e, name);
            }
            if (!replaced) {
                env.push_back(entry);
            }
        }
        env.insert(env.end(), extra.begin(), extra.end());
        return env;
    }

    static std::vector<char*> pointers(std::vector<std::string>& strings) {
        std::vector<char*> p;
        for (std::string& s : strings) {
            p.push_back(&s[0]);
        }
        p.push_back(nullptr);
        return p;
    }

    // Only calls that are safe between fork and exec.
    [[noreturn]] static void startInChild(const Launch& launch, int in, int out, int err, std::vector<char*>& argv,
                                          std::vector<char*>& envp) {
        dup2(in, 0);
        dup2(out, 1);
        dup2(err, 2);
        for (int fd = 3; fd < 1024; ++fd) {
            close(fd);
        }
        // As a shell starts it, whatever the test runner ignores.
        for (const int number : {SIGINT, SIGTERM, SIGHUP}) {
            ::signal(number, SIG_DFL);
        }
        if (launch.ignoreHangup) {
            ::signal(SIGHUP, SIG_IGN);
        }
        if (launch.fileSizeLimit >= 0) {
            const rlimit limit = {static_cast<rlim_t>(launch.fileSizeLimit), static_cast<rlim_t>(launch.fileSizeLimit)};
            setrlimit(RLIMIT_FSIZE, &limit);
            ::signal(SIGXFSZ, SIG_IGN);
        }
        if (launch.addressSpaceLimit >= 0) {
            const rlimit limit = {static_cast<rlim_t>(launch.addressSpaceLimit),
                                  static_cast<rlim_t>(launch.addressSpaceLimit)};
            setrlimit(RLIMIT_AS, &limit);
        }
        if (!launch.workDir.empty() && chdir(launch.workDir.c_str()) != 0) {
            _exit(126);
        }
        execve(argv[0], argv.data(), envp.data());
        _exit(127);
    }

    static void closeFd(int* fd) {
        if (*fd >= 0) {
            close(*fd);
            *fd = -1;
        }
    }

    // A pseudo-terminal reports the end of its writer as EIO.
    static void drain(int* fd, std::string* text) {
        char buffer[4096];
        const ssize_t n = read(*fd, buffer, sizeof(buffer));
        if (n > 0) {
            text->append(buffer, static_cast<size_t>(n));
        } else if (n == 0 || errno != EINTR) {
            closeFd(fd);
        }
    }

    pid_t pid_ = -1;
    int in_ = -1;
    int out_ = -1;
    int err_ = -1;
    std::string input_;
};

inline Outcome run(const std::string& program, const Launch& launch) { return Child(program, launch).wait(); }

inline Outcome spotbatch(const Launch& launch) { return run(kSpotbatch, launch); }

// Every line of text as a record; a line that is not JSON fails the test.
inline std::vector<Json> parseRecords(const std::string& text) {
    std::vector<Json> records;
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
        try {
            records.push_back(Json::parse(line));
        } catch (const nlohmann::json::exception& e) {
            ADD_FAILURE() << "not a JSON record: " << line << " (" << e.what() << ")";
        }
    }
    EXPECT_TRUE(text.empty() || text.back() == '\n') << "the last record has no line end";
    return records;
}

inline std::vector<drovan::Detection> detectionsOf(const Json& record) {
    std::vector<drovan::Detection> found;
    for (const Json& d : record.at("detections")) {
        const Json& box = d.at("box");
        found.push_back({box.at(0).get<float>(), box.at(1).get<float>(), box.at(2).get<float>(),
                         box.at(3).get<float>(), d.at("score").get<float>(), d.at("component").get<int>()});
    }
    return found;
}

// Exact equality: the records must carry the detector's very floats.
inline void expectSameDetections(const std::vector<drovan::Detection>& actual,
                                 const std::vector<drovan::Detection>& expected, const std::string& where) {
    ASSERT_EQ(actual.size(), expected.size()) << where;
    for (size_t i = 0; i < actual.size(); ++i) {
        const drovan::Detection& a = actual[i];
        const drovan::Detection& e = expected[i];
        EXPECT_TRUE(a.x1 == e.x1 && a.y1 == e.y1 && a.x2 == e.x2 && a.y2 == e.y2 && a.score == e.score &&
                    a.component == e.component)
            << where << ", detection " << i << ": " << a.x1 << " " << a.y1 << " " << a.x2 << " " << a.y2 << " "
            << a.score << " [" << a.component << "] instead of " << e.x1 << " " << e.y1 << " " << e.x2 << " "
            << e.y2 << " " << e.score << " [" << e.component << "]";
    }
}

inline std::vector<std::string> inputsOf(const std::vector<Json>& records) {
    std::vector<std::string> inputs;
    for (const Json& r : records) {
        inputs.push_back(r.at("input").get<std::string>());
    }
    return inputs;
}

// Records without their "ms" field, which is a time.
inline std::vector<Json> withoutTimes(std::vector<Json> records) {
    for (Json& r : records) {
        r.erase("ms");
    }
    return records;
}

// The names in a folder, sorted.
inline std::vector<std::string> folderNames(const std::string& dir) {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(dir)) {
        names.push_back(entry.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
}

// A shared photo shrunk (with area averaging) so that its longer side is
// longer pixels, written at path in the format of its extension.
inline cv::Mat writeSmallPhoto(const std::string& photo, int longer, const std::string& path) {
    const cv::Mat full = cv::imread(testdata::sharedPath("images/" + photo), cv::IMREAD_COLOR);
    const double scale = static_cast<double>(longer) / std::max(full.cols, full.rows);
    cv::Mat small;
    cv::resize(full, small, cv::Size(), scale, scale, cv::INTER_AREA);
    EXPECT_TRUE(cv::imwrite(path, small)) << path;
    return cv::imread(path, cv::IMREAD_COLOR);
}

inline std::string modelPath(const std::string& name) { return testdata::sharedPath("models/" + name + ".mat"); }

}  // namespace batchtest

#endif
