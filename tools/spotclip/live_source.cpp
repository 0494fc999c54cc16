#include "live_source.h"

#include "drovan/stream_capture.h"
#include "video_frames.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <iostream>

namespace spotclip {

namespace {

const char* const kTimeoutVariable = "SPOTCLIP_STREAM_TIMEOUT";

std::string secondsText(std::chrono::milliseconds wait) {
    const double seconds = static_cast<double>(wait.count()) / 1000.0;
    char text[32];
    std::snprintf(text, sizeof(text), "%g", seconds);
    return std::string(text) + (wait.count() == 1000 ? " second" : " seconds");
}

bool keptInName(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-';
}

// source without the user name and password of its authority, the part
// between "://" and the first "/", "?" or "#" after it.
std::string withoutCredentials(const std::string& source) {
    const std::string::size_type scheme = source.find("://");
    if (scheme == std::string::npos) {
        return source;
    }
    const std::string::size_type start = scheme + 3;
    const std::string::size_type end = std::min(source.find_first_of("/?#", start), source.size());
    const std::string::size_type at = source.rfind('@', end - 1);
    if (at == std::string::npos || at < start) {
        return source;
    }
    return source.substr(0, start) + source.substr(at + 1);
}

}  // namespace

std::string liveFramesPath(const std::string& source) {
    std::string name;
    for (const char c : withoutCredentials(source)) {
        if (keptInName(c)) {
            name += c;
        } else if (!name.empty() && name.back() != '_') {
            name += '_';
        }
    }
    if (name.size() > kLiveNameBytes) {
        name.resize(kLiveNameBytes);
    }
    while (!name.empty() && name.back() == '_') {
        name.pop_back();
    }
    return "./" + name;
}

std::chrono::milliseconds streamTimeout() {
    const char* text = std::getenv(kTimeoutVariable);
    if (!text) {
        return kDefaultStreamTimeout;
    }
    char* end = nullptr;
    errno = 0;
    const double seconds = std::strtod(text, &end);
    if (end == text || *end != '\0' || errno == ERANGE || !(seconds >= 0.001 && seconds <= 86400.0)) {
        std::cerr << "WARNING: " << kTimeoutVariable << " takes seconds from 0.001 to 86400, not '" << text
                  << "'; " << secondsText(kDefaultStreamTimeout) << " are used." << std::endl;
        return kDefaultStreamTimeout;
    }
    return std::chrono::milliseconds(std::llround(seconds * 1000.0));
}

CapturePtr openLiveCapture(const std::string& source, std::chrono::milliseconds timeout) {
    if (isCameraDevice(source)) {
        return CapturePtr(dvCreateCameraCapture(source.c_str()));
    }
    const int ms = static_cast<int>(timeout.count());
    return CapturePtr(dvCreateStreamCapture(source.c_str(), ms, ms));
}

void warnStreamEnded(const FrameReader& frames, long long frameCount, std::chrono::milliseconds timeout) {
    std::cerr << "WARNING: the stream ended after " << frameCount << (frameCount == 1 ? " frame" : " frames");
    // The capture's read gives up after the timeout; a read that ended
    // sooner met the end of the stream.
    if (frames.lastWait() >= timeout) {
        std::cerr << ": no frame for " << secondsText(timeout);
    }
    std::cerr << "." << std::endl;
}

}  // namespace spotclip
