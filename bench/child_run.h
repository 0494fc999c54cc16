// Benchmarks that time the programs as child processes, on a clip of as many
// frames as they need.
#ifndef DROVAN_BENCH_CHILD_RUN_H
#define DROVAN_BENCH_CHILD_RUN_H

#include <opencv2/core.hpp>
#include <opencv2/videoio.hpp>

#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

// Runs a program through /usr/bin/time, so that its peak resident memory is
// its own and not that of this large process it was forked from; returns
// its wall time and peak resident memory, or a negative time when it failed.
struct ChildRun {
    double seconds = -1;
    long peakKilobytes = 0;
};

inline ChildRun runChild(const std::vector<std::string>& args, const std::string& scratch) {
    const std::string report = scratch + "/time.txt";
    std::fflush(stdout);  // or the child's stream prints it once more
    const auto start = std::chrono::steady_clock::now();
    const pid_t child = fork();
    if (child == 0) {
        if (!std::freopen("/dev/null", "w", stdout)) {
            _exit(127);
        }
        std::vector<std::string> timed = {"/usr/bin/time", "-f", "%M", "-o", report};
        timed.insert(timed.end(), args.begin(), args.end());
        std::vector<char*> argv;
        for (const std::string& a : timed) {
            argv.push_back(const_cast<char*>(a.c_str()));
        }
        argv.push_back(nullptr);
        execv(argv[0], argv.data());
        _exit(127);
    }
    int status = 0;
    ChildRun run;
    if (child > 0 && waitpid(child, &status, 0) == child && WIFEXITED(status) && WEXITSTATUS(status) == 0) {
        run.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        if (std::FILE* file = std::fopen(report.c_str(), "r")) {
            if (std::fscanf(file, "%ld", &run.peakKilobytes) != 1) {
                run.peakKilobytes = 0;
            }
            std::fclose(file);
        }
    }
    return run;
}

// 50 frames of 640 x 480 from the shared clip (its 30, then its first 20
// again), written losslessly so that decoding costs little.
inline std::string clipOfFrames(const std::string& data, const std::string& dir, int count) {
    cv::VideoCapture clip(data + "/video/crossing.mp4");
    std::vector<cv::Mat> frames;
    cv::Mat frame;
    while (clip.read(frame)) {
        frames.push_back(frame.clone());
    }
    const std::string path = dir + "/clip" + std::to_string(count) + ".avi";
    if (frames.empty()) {
        return "";
    }
    cv::VideoWriter writer(path, cv::VideoWriter::fourcc('M', 'J', 'P', 'G'), 25.0, frames[0].size());
    for (int k = 0; k < count; ++k) {
        writer.write(frames[static_cast<size_t>(k) % frames.size()]);
    }
    return path;
}

#endif
