// Live streams for the programs' tests: a clip sent by ffmpeg on the loopback
// address only, over TCP, HTTP or UDP, by a server that the test starts and
// that stops when the test's server object goes, whatever the outcome.
#ifndef DROVAN_TESTS_STREAM_SERVER_H
#define DROVAN_TESTS_STREAM_SERVER_H

#include "support/joined_videos.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace streamtest {

enum class Protocol { Tcp, Http, Udp };

inline const char* nameOf(Protocol p) {
    switch (p) {
    case Protocol::Tcp: return "tcp";
    case Protocol::Http: return "http";
    case Protocol::Udp: return "udp";
    }
    return "";
}

// A port of 127.0.0.1 that nothing uses now, as the system hands them out.
inline int freePort(Protocol p) {
    const int fd = socket(AF_INET, p == Protocol::Udp ? SOCK_DGRAM : SOCK_STREAM, 0);
    sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(address);
    int port = -1;
    if (fd >= 0 && bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0 &&
        getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
        port = ntohs(address.sin_port);
    }
    if (fd >= 0) {
        close(fd);
    }
    EXPECT_GT(port, 0) << "no free port on 127.0.0.1";
    return port;
}

// Whether a socket of 127.0.0.1:port is in the kernel's table in the given
// state (0A: listening TCP, 07: bound UDP), read from /proc so that the
// test takes no connection that the server accepts only once.
// A reader of udp:// binds the port on every address.
inline bool socketIn(Protocol p, int port, const char* state) {
    std::ifstream table(p == Protocol::Udp ? "/proc/net/udp" : "/proc/net/tcp");
    char local[16];
    std::snprintf(local, sizeof(local), ":%04X", port);
    std::string line;
    std::getline(table, line);
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        std::string slot, address, remote, st;
        fields >> slot >> address >> remote >> st;
        const bool loopback = address.rfind("0100007F:", 0) == 0 || address.rfind("00000000:", 0) == 0;
        if (loopback && address.substr(8) == local && st == state) {
            return true;
        }
    }
    return false;
}

// ensures: true once the socket is there, false after bound.
inline bool waitForSocket(Protocol p, int port, std::chrono::seconds bound = std::chrono::seconds(20)) {
    const auto end = std::chrono::steady_clock::now() + bound;
    while (std::chrono::steady_clock::now() < end) {
        if (socketIn(p, port, p == Protocol::Udp ? "07" : "0A")) {
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

// Where a clip is served and how ffmpeg serves it there.
struct Served {
    std::string url;                  // what the programs read
    std::vector<std::string> output;  // ffmpeg's output options and address
};

inline Served servedAt(Protocol p, int port) {
    const std::string host = "127.0.0.1:" + std::to_string(port);
    switch (p) {
    case Protocol::Tcp: return {"tcp://" + host, {"-f", "mpegts", "tcp://" + host + "?listen=1"}};
    case Protocol::Http: return {"http://" + host + "/clip.ts", {"-f", "mpegts", "-listen", "1", "http://" + host + "/clip.ts"}};
    case Protocol::Udp: return {"udp://" + host, {"-f", "mpegts", "udp://" + host + "?pkt_size=1316"}};
    }
    return {};
}

// ffmpeg sending clip to where served says, its packets as they are; paced:
// at the clip's own frame rate (-re), otherwise as fast as the reader takes
// it.
class ClipServer {
public:
    ClipServer(const std::string& clip, const Served& served, bool paced) {
        std::vector<std::string> args = {joinedvideo::ffmpegPath(), "-nostdin", "-hide_banner", "-loglevel", "error"};
        if (paced) {
            args.push_back("-re");
        }
        args.insert(args.end(), {"-i", clip, "-c", "copy"});
        args.insert(args.end(), served.output.begin(), served.output.end());
        std::vector<char*> argv;
        for (std::string& a : args) {
            argv.push_back(&a[0]);
        }
        argv.push_back(nullptr);
        pid_ = fork();
        if (pid_ == 0) {
            const int null = open("/dev/null", O_RDWR);
            dup2(null, 0);
            dup2(null, 1);
            dup2(null, 2);
            for (int fd = 3; fd < 1024; ++fd) {
                close(fd);
            }
            execv(argv[0], argv.data());
            _exit(127);
        }
        EXPECT_GT(pid_, 0) << "cannot start ffmpeg";
    }

    ClipServer(const ClipServer&) = delete;
    ClipServer& operator=(const ClipServer&) = delete;

    ~ClipServer() { stop(); }

    // ensures: true when the server ended by itself within bound.
    bool waitForEnd(std::chrono::seconds bound = std::chrono::seconds(30)) {
        const auto end = std::chrono::steady_clock::now() + bound;
        while (pid_ > 0 && std::chrono::steady_clock::now() < end) {
            int status = 0;
            if (waitpid(pid_, &status, WNOHANG) == pid_) {
                pid_ = -1;
                return true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return pid_ <= 0;
    }

    // ensures: the server is gone.
    void stop() {
        if (pid_ <= 0) {
            return;
        }
        kill(pid_, SIGTERM);
        if (!waitForEnd(std::chrono::seconds(3))) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        pid_ = -1;
    }

private:
    pid_t pid_ = -1;
};

// A clip of the test pattern for streaming: H.264 without B-frames, a key
// frame every ten frames, 25 frames a second.
inline std::string writeStreamClip(const std::string& dir, const std::string& name, cv::Size size, int frames) {
    const std::string path = dir + "/" + name;
    joinedvideo::ffmpeg({"-f", "lavfi", "-i",
                         "testsrc=size=" + std::to_string(size.width) + "x" + std::to_string(size.height) +
                             ":rate=25",
                         "-frames:v", std::to_string(frames), "-c:v", "libx264", "-bf", "0", "-g", "10", "-pix_fmt",
                         "yuv420p", path},
                        dir);
    return path;
}

// The command that runs program with args, killed after bound seconds (the
// test then sees status 124 or a signal), so that a hang fails the test.
inline std::vector<std::string> bounded(const std::string& program, const std::vector<std::string>& args,
                                        int bound = 60) {
    std::vector<std::string> all = {"-k", "5", std::to_string(bound), program};
    all.insert(all.end(), args.begin(), args.end());
    return all;
}

const std::string kTimeout = "/usr/bin/timeout";

}  // namespace streamtest

#endif
