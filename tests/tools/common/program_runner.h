// Running the built console programs as a user would, and reading back what
// they print and write. Header only: the test programs of every tools folder
// include it.
#ifndef DROVAN_TESTS_TOOLS_PROGRAM_RUNNER_H
#define DROVAN_TESTS_TOOLS_PROGRAM_RUNNER_H

#include <gtest/gtest.h>

#include <spawn.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <unistd.h>

#include <opencv2/core.hpp>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

extern char** environ;

// AddressSanitizer reserves terabytes of shadow address space at start-up, so
// a program built with it cannot start under an address-space limit at all.
#if defined(__SANITIZE_ADDRESS__)
#define DROVAN_TESTS_UNDER_ADDRESS_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define DROVAN_TESTS_UNDER_ADDRESS_SANITIZER 1
#endif
#endif

#ifdef DROVAN_TESTS_UNDER_ADDRESS_SANITIZER
#define REQUIRE_ADDRESS_SPACE_LIMITS() \
    GTEST_SKIP() << "AddressSanitizer builds cannot run under an address-space limit (prlimit --as)"
#else
#define REQUIRE_ADDRESS_SPACE_LIMITS() static_cast<void>(0)
#endif

namespace programs {

struct RunResult {
    int status = -1000;      // exit status as a shell sees it (0 to 255)
    bool crashed = false;    // ended by a signal
    std::string out;
    std::string err;
};

inline std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

inline void writeFile(const std::string& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
}

inline bool startsWith(const std::string& text, const std::string& prefix) {
    return text.compare(0, prefix.size(), prefix) == 0;
}

// The environment of the programs: the test's own without any window system,
// so that display-on runs never wait for a key on a developer's desktop, plus
// the given NAME=value entries.
inline std::vector<std::string> programEnvironment(const std::vector<std::string>& extra) {
    static const char* const kDropped[] = {"DISPLAY=", "WAYLAND_DISPLAY=", "QT_QPA_PLATFORM="};
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
        bool dropped = false;
        for (const char* d : kDropped) {
            dropped = dropped || startsWith(*e, d);
        }
        if (!dropped) {
            env.emplace_back(*e);
        }
    }
    env.insert(env.end(), extra.begin(), extra.end());
    return env;
}

// Runs program with args, standard input from /dev/null, standard output and
// error into files under workDir, and waits for it to end.
inline RunResult run(const std::string& program, const std::vector<std::string>& args,
                     const std::string& workDir, const std::vector<std::string>& extraEnv = {}) {
    const std::string outPath = workDir + "/stdout.txt";
    const std::string errPath = workDir + "/stderr.txt";
    std::vector<std::string> argStrings;
    argStrings.push_back(program);
    argStrings.insert(argStrings.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& a : argStrings) {
        argv.push_back(&a[0]);
    }
    argv.push_back(nullptr);
    std::vector<std::string> envStrings = programEnvironment(extraEnv);
    std::vector<char*> envp;
    for (std::string& e : envStrings) {
        envp.push_back(&e[0]);
    }
    envp.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&actions, 2, errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    pid_t pid = 0;
    RunResult result;
    const int spawned = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) {
        ADD_FAILURE() << "cannot start " << program << ": " << std::strerror(spawned);
        return result;
    }
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
    }
    if (WIFEXITED(status)) {
        result.status = WEXITSTATUS(status);
    } else if (WIFSIGNALED(status)) {
        result.crashed = true;
        result.status = 128 + WTERMSIG(status);
    }
    result.out = readFile(outPath);
    result.err = readFile(errPath);
    return result;
}

// The report with the one figure that varies between runs, the elapsed
// seconds, replaced by "#".
inline std::string maskElapsed(std::string report) {
    static const std::string kStart = "Elapsed time: ";
    static const std::string kEnd = " seconds";
    for (std::string::size_type at = report.find(kStart); at != std::string::npos;
         at = report.find(kStart, at + 1)) {
        const std::string::size_type figure = at + kStart.size();
        const std::string::size_type end = report.find(kEnd, figure);
        if (end != std::string::npos && end > figure &&
            report.find_first_not_of("0123456789.e+-", figure) == end) {
            report.replace(figure, end - figure, "#");
        }
    }
    return report;
}

// One block of a detections file: the count line and the detection lines as
// written (last detection of the matrix first).
struct Block {
    int count = 0;
    std::vector<std::string> rows;
};

// Splits a detections file into its blocks.
inline std::vector<Block> readBlocks(const std::string& text) {
    std::vector<Block> blocks;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        Block block;
        block.count = std::stoi(line);
        for (int i = 0; i < block.count && std::getline(in, line); ++i) {
            block.rows.push_back(line);
        }
        blocks.push_back(block);
    }
    return blocks;
}

// The report lines "  - <object> <n>, score = <s>" of a block: the rows in
// matrix order (the file holds them reversed), each with its score, the last
// field of the row as the file prints it.
inline std::string detectionLines(const std::string& object, const Block& block) {
    std::string lines;
    for (int n = 1; n <= block.count; ++n) {
        const std::string& row = block.rows[block.count - n];
        lines += "  - " + object + " " + std::to_string(n) + ", score = " +
                 row.substr(row.rfind(' ') + 1) + "\n";
    }
    return lines;
}

// The rows of a block that score above threshold. Non-maximum suppression
// is greedy from the best score down, so raising the threshold removes the
// weakest rows and keeps every other decision as it was.
inline Block rowsAbove(const Block& all, double threshold) {
    Block kept;
    for (const std::string& row : all.rows) {
        if (std::stod(row.substr(row.rfind(' ') + 1)) > threshold) {
            kept.rows.push_back(row);
        }
    }
    kept.count = static_cast<int>(kept.rows.size());
    return kept;
}

// A block as a detections file holds it: the count line, then the rows.
inline std::string blockText(const Block& block) {
    std::string text = std::to_string(block.count) + "\n";
    for (const std::string& row : block.rows) {
        text += row + "\n";
    }
    return text;
}

// A detections file that cannot be written and the warning it gets.
struct UnwritableFile {
    std::string path;
    std::string warning;
};

// Destinations that fail in each way the programs tell apart: a missing
// folder and a folder itself cannot be opened; /dev/full opens but takes no
// byte of the block.
inline std::vector<UnwritableFile> unwritableDetectionsFiles(const std::string& dir) {
    return {
        {dir + "/no such folder/out.txt", "WARNING: cannot create output file.\n"},
        {dir, "WARNING: cannot create output file.\n"},
        {"/dev/full", "WARNING: cannot write output file.\n"},
    };
}

// A DISPLAY value that names no X server on this machine: one whose socket
// does not exist.
inline std::string unreachableDisplay() {
    for (int n = 7000;; ++n) {
        const std::string socket = "/tmp/.X11-unix/X" + std::to_string(n);
        if (access(socket.c_str(), F_OK) != 0) {
            return ":" + std::to_string(n);
        }
    }
}

// The opening lines of the report on one image: four empty lines, model,
// image, the threshold as shown (a number or "auto") and an empty line.
inline std::string reportHeader(const std::string& model, const std::string& image,
                                const std::string& thresholdShown) {
    return "\n\n\n\n  Model: " + model + "\n  Image: " + image + "\n  Threshold used:      " +
           thresholdShown + "\n\n";
}

struct Box {
    double x1, y1, x2, y2;
};

// The boxes of a block in matrix order (the file holds them from the last
// row to the first).
inline std::vector<Box> matrixOrder(const Block& block) {
    std::vector<Box> boxes(block.rows.size());
    for (size_t i = 0; i < block.rows.size(); ++i) {
        std::istringstream row(block.rows[block.rows.size() - 1 - i]);
        row >> boxes[i].x1 >> boxes[i].y1 >> boxes[i].x2 >> boxes[i].y2;
    }
    return boxes;
}

// The part of an image that the cut image of a box holds: from the smaller
// corner, |x1 - x2| by |y1 - y2| pixels (all truncated toward zero), inside
// the image.
inline cv::Rect cutOf(const Box& b, cv::Size image) {
    const int left = static_cast<int>(std::trunc(std::min(b.x1, b.x2)));
    const int top = static_cast<int>(std::trunc(std::min(b.y1, b.y2)));
    const int width = static_cast<int>(std::trunc(std::fabs(b.x1 - b.x2)));
    const int height = static_cast<int>(std::trunc(std::fabs(b.y1 - b.y2)));
    return cv::Rect(left, top, width, height) & cv::Rect(cv::Point(0, 0), image);
}

}  // namespace programs

#endif
