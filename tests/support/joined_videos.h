// Videos whose frame size changes mid-stream: two short clips of different
// sizes joined at the stream level by ffmpeg, as a concatenated MPEG-TS
// stream and through the concat demuxer without re-encoding in Matroska and
// MP4. The parts are kept beside the joined video, so that tests can compare
// its frames with those of each part decoded alone.
#ifndef DROVAN_TESTS_JOINED_VIDEOS_H
#define DROVAN_TESTS_JOINED_VIDEOS_H

#include "tools/common/program_runner.h"

#include <gtest/gtest.h>
#include <opencv2/core.hpp>
#include <opencv2/videoio.hpp>

#include <string>
#include <unistd.h>
#include <vector>

namespace joinedvideo {

constexpr int kFramesEach = 5;

inline const std::string& ffmpegPath() {
    static const std::string path = access("/usr/bin/ffmpeg", X_OK) == 0 ? "/usr/bin/ffmpeg" : "";
    return path;
}

#define REQUIRE_FFMPEG()                                                                    \
    do {                                                                                    \
        if (joinedvideo::ffmpegPath().empty()) {                                            \
            GTEST_SKIP() << "ffmpeg is not installed (scripts/setup.sh installs it)";        \
        }                                                                                   \
    } while (0)

inline bool ffmpeg(const std::vector<std::string>& args, const std::string& dir) {
    std::vector<std::string> all = {"-nostdin", "-loglevel", "error", "-y"};
    all.insert(all.end(), args.begin(), args.end());
    const programs::RunResult r = programs::run(ffmpegPath(), all, dir);
    EXPECT_EQ(r.status, 0) << r.err;
    return r.status == 0;
}

// A moving test picture of kFramesEach frames at 10 frames a second.
inline std::string writeClip(const std::string& dir, const std::string& name, cv::Size size,
                             const std::string& codec) {
    const std::string path = dir + "/" + name;
    ffmpeg({"-f", "lavfi", "-i",
            "testsrc=size=" + std::to_string(size.width) + "x" + std::to_string(size.height) + ":rate=10:duration=" +
                std::to_string(kFramesEach / 10.0),
            "-c:v", codec, "-pix_fmt", "yuv420p", path},
           dir);
    return path;
}

struct Joined {
    std::string name;
    std::string path;
    std::string firstPart, secondPart;
    cv::Size first, second;
};

// Grown (160 x 120, then 320 x 240) and shrunk, in each container: small,
// so that detecting in every frame takes little time.
inline std::vector<Joined> joinedVideos(const std::string& dir) {
    const cv::Size small(160, 120), large(320, 240);
    std::vector<Joined> videos;
    for (const std::string container : {"ts", "mkv", "mp4"}) {
        const std::string codec = container == "ts" ? "mpeg4" : "libx264";
        const std::string smallPart = writeClip(dir, "small." + container, small, codec);
        const std::string largePart = writeClip(dir, "large." + container, large, codec);
        for (const bool grows : {true, false}) {
            Joined j;
            j.name = std::string(grows ? "grown." : "shrunk.") + container;
            j.path = dir + "/" + j.name;
            j.firstPart = grows ? smallPart : largePart;
            j.secondPart = grows ? largePart : smallPart;
            j.first = grows ? small : large;
            j.second = grows ? large : small;
            if (container == "ts") {
                ffmpeg({"-i", "concat:" + j.firstPart + "|" + j.secondPart, "-c", "copy", j.path}, dir);
            } else {
                const std::string list = j.path + ".txt";
                programs::writeFile(list, "file '" + j.firstPart + "'\nfile '" + j.secondPart + "'\n");
                ffmpeg({"-f", "concat", "-safe", "0", "-i", list, "-c", "copy", j.path}, dir);
            }
            videos.push_back(j);
        }
    }
    return videos;
}

// Every frame of path as OpenCV's FFmpeg capture decodes it.
inline std::vector<cv::Mat> openCvFrames(const std::string& path) {
    std::vector<cv::Mat> frames;
    cv::VideoCapture capture(path, cv::CAP_FFMPEG);
    for (cv::Mat frame; capture.read(frame);) {
        frames.push_back(frame.clone());
    }
    return frames;
}

}  // namespace joinedvideo

#endif
