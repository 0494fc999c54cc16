#include "video_frames.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavdevice/version.h>
#include <libavformat/avformat.h>
#include <libavutil/display.h>
#include <libavutil/error.h>
#include <libswscale/swscale.h>
}

#include <dlfcn.h>

#include <atomic>
#include <cmath>
#include <cstdio>
#include <new>
#include <thread>

namespace {

// A decoder that fails on this many packets in a row has nothing more to
// give; OpenCV's capture gives up after as many.
constexpr int kMostFailuresInARow = 512;

struct FormatClose {
    void operator()(AVFormatContext* format) const { avformat_close_input(&format); }
};
struct CodecFree {
    void operator()(AVCodecContext* codec) const { avcodec_free_context(&codec); }
};
struct PacketFree {
    void operator()(AVPacket* packet) const { av_packet_free(&packet); }
};
struct FrameFree {
    void operator()(AVFrame* frame) const { av_frame_free(&frame); }
};
struct ScaleFree {
    void operator()(SwsContext* scale) const { sws_freeContext(scale); }
};

// The turn with which a player shows the stream, in degrees from 0 to 359,
// read as OpenCV reads it: the display matrix's angle, negated.
int displayRotation(const AVStream* stream) {
    const uint8_t* matrix = av_stream_get_side_data(stream, AV_PKT_DATA_DISPLAYMATRIX, nullptr);
    if (!matrix) {
        return 0;
    }
    const double angle = av_display_rotation_get(reinterpret_cast<const int32_t*>(matrix));
    if (!std::isfinite(angle)) {
        return 0;
    }
    int degrees = -static_cast<int>(std::lround(angle));
    if (degrees < 0) {
        degrees += 360;
    }
    return degrees;
}

std::string errorText(int error) {
    char text[AV_ERROR_MAX_STRING_SIZE] = {};
    av_strerror(error, text, sizeof(text));
    return text;
}

bool startsWith(const std::string& text, const char* prefix) { return text.rfind(prefix, 0) == 0; }

// The wait of a live source: every blocking call of the demuxer polls it, so
// a sender that stops cannot hold a read for longer than the limit.
struct Waiting {
    explicit Waiting(const StreamLimits& l) : limits(l) {}

    void startWait() { deadline = std::chrono::steady_clock::now() + limits.wait; }

    bool stopAsked() {
        if (!stopped && limits.stop && limits.stop()) {
            stopped = true;
        }
        return stopped;
    }

    bool overdue() { return stopAsked() || std::chrono::steady_clock::now() > deadline; }

    static int interrupt(void* opaque) { return static_cast<Waiting*>(opaque)->overdue() ? 1 : 0; }

    // ensures: false when the stop came during the pause.
    bool pause() {
        const auto end = std::chrono::steady_clock::now() + limits.pause;
        while (std::chrono::steady_clock::now() < end) {
            if (stopAsked()) {
                return false;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return !stopAsked();
    }

    const StreamLimits limits;
    std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::now();
    bool stopped = false;  // the stop was asked for; it stays so
};

// libavdevice is opened only when a camera is read: linked into every
// program, it and the libraries it brings (sound servers, displays, SDL)
// would double what the dynamic loader resolves at each start, a large
// part of a short run. The version is the one the programs were built
// against.
// ensures: whether the devices were registered with libavformat.
bool devicesRegistered() {
    static const bool registered = [] {
        void* library = dlopen("libavdevice.so." AV_STRINGIFY(LIBAVDEVICE_VERSION_MAJOR), RTLD_NOW | RTLD_LOCAL);
        if (!library) {
            return false;
        }
        // Kept open for the process's life: libavformat keeps the devices.
        auto registerAll = reinterpret_cast<void (*)()>(dlsym(library, "avdevice_register_all"));
        if (registerAll) {
            registerAll();
        }
        return registerAll != nullptr;
    }();
    return registered;
}

const AVInputFormat* cameraFormat() {
    return devicesRegistered() ? av_find_input_format("video4linux2") : nullptr;
}

}  // namespace

bool isCameraDevice(const std::string& source) {
    return startsWith(source, "/dev/video") || startsWith(source, "/dev/v4l/");
}

bool isLiveSource(const std::string& source) {
    static const char* const kSchemes[] = {"rtsp://", "rtsps://", "http://", "https://", "udp://", "tcp://",
                                           "rtp://"};
    for (const char* scheme : kSchemes) {
        if (startsWith(source, scheme)) {
            return true;
        }
    }
    return isCameraDevice(source);
}

struct VideoFrames::Decoder {
    std::unique_ptr<AVFormatContext, FormatClose> format;
    std::unique_ptr<AVCodecContext, CodecFree> codec;
    std::unique_ptr<AVPacket, PacketFree> packet{av_packet_alloc()};
    std::unique_ptr<AVFrame, FrameFree> frame{av_frame_alloc()};
    mutable std::unique_ptr<SwsContext, ScaleFree> scale;
    int stream = -1;
    int rotation = 0;
    bool drained = false;  // every packet has been sent
    bool ended = false;
    bool hasFrame = false;
    // Live sources only.
    std::string source;
    std::unique_ptr<Waiting> waiting;
    int lastRead = 0;  // what the last failed read returned
    StreamEnd end = StreamEnd::None;
    int reconnections = 0;
    std::string openError;

    bool open(const std::string& path) {
        if (!packet || !frame) {
            return false;
        }
        AVFormatContext* opened = nullptr;
        if (avformat_open_input(&opened, path.c_str(), nullptr, nullptr) < 0) {
            return false;
        }
        format.reset(opened);
        if (avformat_find_stream_info(format.get(), nullptr) < 0) {
            return false;
        }
        return openDecoder();
    }

    // ensures: true and the source open from its start, or false and
    //          openError saying why; what was open before is closed either
    //          way.
    bool openLive() {
        codec.reset();
        format.reset();
        scale.reset();
        drained = false;
        lastRead = 0;
        AVFormatContext* opened = avformat_alloc_context();
        if (!packet || !frame || !opened) {
            avformat_free_context(opened);
            openError = "out of memory";
            return false;
        }
        opened->interrupt_callback = {&Waiting::interrupt, waiting.get()};
        const AVInputFormat* input = nullptr;
        if (isCameraDevice(source) && !(input = cameraFormat())) {
            avformat_free_context(opened);
            openError = "camera devices cannot be read (no V4L2 input)";
            return false;
        }
        waiting->startWait();
        // On failure the context is freed and the pointer cleared.
        if (const int error = avformat_open_input(&opened, source.c_str(), input, nullptr); error < 0) {
            openError = liveError(error);
            return false;
        }
        format.reset(opened);
        waiting->startWait();
        if (const int error = avformat_find_stream_info(format.get(), nullptr); error < 0) {
            openError = liveError(error);
            return false;
        }
        if (!openDecoder()) {
            openError = "no video stream that can be decoded";
            return false;
        }
        return true;
    }

    std::string liveError(int error) {
        if (waiting->stopped) {
            return "stopped";
        }
        if (error == AVERROR_EXIT) {
            return "no data for " + seconds(waiting->limits.wait);
        }
        return errorText(error);
    }

    static std::string seconds(std::chrono::milliseconds wait) {
        const long long ms = wait.count();
        std::string text = std::to_string(ms / 1000);
        if (ms % 1000 != 0) {
            char fraction[8];
            std::snprintf(fraction, sizeof(fraction), ".%03lld", ms % 1000);
            text += fraction;
            while (text.back() == '0') {
                text.pop_back();
            }
        }
        return text + (ms == 1000 ? " second" : " seconds");
    }

    bool openDecoder() {
        const AVCodec* decoder = nullptr;
        stream = av_find_best_stream(format.get(), AVMEDIA_TYPE_VIDEO, -1, -1, &decoder, 0);
        if (stream < 0 || !decoder) {
            return false;
        }
        codec.reset(avcodec_alloc_context3(decoder));
        if (!codec || avcodec_parameters_to_context(codec.get(), format->streams[stream]->codecpar) < 0) {
            return false;
        }
        // One thread: with frame threads the context's coded size runs ahead
        // of the frames still being handed out.
        codec->thread_count = 1;
        if (avcodec_open2(codec.get(), decoder, nullptr) < 0) {
            return false;
        }
        rotation = displayRotation(format->streams[stream]);
        return true;
    }

    // ensures: 0 and the next packet sent, or the end of the input sent.
    int sendNext() {
        for (;;) {
            if (waiting) {
                waiting->startWait();
            }
            int read = av_read_frame(format.get(), packet.get());
            if (read == AVERROR(EAGAIN) && waiting && waiting->overdue()) {
                read = AVERROR_EXIT;
            }
            if (read == AVERROR(EAGAIN)) {
                continue;
            }
            if (read < 0) {
                lastRead = read;
                drained = true;
                return avcodec_send_packet(codec.get(), nullptr);
            }
            if (packet->stream_index != stream) {
                av_packet_unref(packet.get());
                continue;
            }
            const int sent = avcodec_send_packet(codec.get(), packet.get());
            av_packet_unref(packet.get());
            return sent;
        }
    }

    bool receive() {
        int failures = 0;
        while (failures < kMostFailuresInARow) {
            const int received = avcodec_receive_frame(codec.get(), frame.get());
            if (received >= 0) {
                return true;
            }
            if (received == AVERROR_EOF || (received != AVERROR(EAGAIN) && drained)) {
                return false;
            }
            if (received != AVERROR(EAGAIN)) {
                ++failures;
            }
            if (drained) {
                return false;
            }
            if (sendNext() < 0 && !drained) {
                ++failures;
            }
        }
        return false;
    }

    bool grab() {
        if (ended) {
            return false;
        }
        av_frame_unref(frame.get());
        hasFrame = receive();
        if (waiting) {
            if (hasFrame) {
                reconnections = 0;
            } else {
                hasFrame = reconnected();
            }
        }
        ended = !hasFrame;
        return hasFrame;
    }

    std::string endText() const {
        switch (end) {
        case StreamEnd::Closed: return "the sender ended the stream";
        case StreamEnd::Stalled: return "no data for " + seconds(waiting->limits.wait);
        case StreamEnd::Broken:
            return lastRead < 0 ? "a read failed: " + errorText(lastRead) : "its frames cannot be decoded";
        case StreamEnd::Stopped: return "stopped";
        case StreamEnd::None: break;
        }
        return "";
    }

    StreamEnd whyItEnded() const {
        if (waiting->stopped) {
            return StreamEnd::Stopped;
        }
        if (lastRead == AVERROR_EOF) {
            return StreamEnd::Closed;
        }
        if (lastRead == AVERROR_EXIT) {
            return StreamEnd::Stalled;
        }
        return StreamEnd::Broken;
    }

    // A live source that gave its last frame is opened again, up to the
    // limit of attempts in a row.
    // ensures: true and a frame of the source opened again, or false and
    //          end saying why it first ended.
    bool reconnected() {
        end = whyItEnded();
        while (end != StreamEnd::Stopped && reconnections < waiting->limits.reconnections) {
            if (!waiting->pause()) {
                end = StreamEnd::Stopped;
                break;
            }
            ++reconnections;
            if (openLive()) {
                if (receive()) {
                    end = StreamEnd::None;
                    return true;
                }
                openError = "opened, but no frame came";
            }
            if (waiting->stopped) {
                end = StreamEnd::Stopped;
            }
        }
        return false;
    }

    // The picture converted as OpenCV's capture converts it: bicubic, over
    // the decoder's coded size when the frame has the context's size, then
    // cut to the frame's own.
    cv::Mat converted() const {
        const AVFrame& f = *frame;
        int width = f.width;
        int height = f.height;
        if (f.width == codec->width && f.height == codec->height && codec->coded_width >= f.width &&
            codec->coded_height >= f.height) {
            width = codec->coded_width;
            height = codec->coded_height;
        }
        scale.reset(sws_getCachedContext(scale.release(), width, height, static_cast<AVPixelFormat>(f.format),
                                         width, height, AV_PIX_FMT_BGR24, SWS_BICUBIC, nullptr, nullptr, nullptr));
        if (!scale) {
            CV_Error(cv::Error::StsError, "the decoder's pixel format cannot be converted");
        }
        // The converter writes whole vectors, past the end of a row whose
        // width is no multiple of theirs and past the end of the last row:
        // the rows are padded to a multiple of 32 pixels, and one row more
        // takes the last one's overrun.
        const int kRowPixels = 32;
        cv::Mat bgr(height + 1, (width + kRowPixels - 1) / kRowPixels * kRowPixels, CV_8UC3);
        uint8_t* planes[4] = {bgr.data, nullptr, nullptr, nullptr};
        const int steps[4] = {static_cast<int>(bgr.step[0]), 0, 0, 0};
        sws_scale(scale.get(), f.data, f.linesize, 0, height, planes, steps);
        return bgr(cv::Rect(0, 0, f.width, f.height));
    }
};

VideoFrames::VideoFrames(const std::string& path) : decoder_(std::make_unique<Decoder>()) {
    // The programs say in their own words where a video cannot be decoded;
    // the decoder's own complaints would only interleave with their reports.
    av_log_set_level(AV_LOG_QUIET);
    if (!decoder_->open(path)) {
        decoder_.reset();
    }
}

VideoFrames::VideoFrames(const std::string& source, const StreamLimits& limits)
    : decoder_(std::make_unique<Decoder>()) {
    av_log_set_level(AV_LOG_QUIET);
    decoder_->source = source;
    decoder_->waiting = std::make_unique<Waiting>(limits);
    if (!decoder_->openLive()) {
        openError_ = decoder_->openError;
        decoder_.reset();
    }
}

VideoFrames::~VideoFrames() = default;

bool VideoFrames::opened() const { return decoder_ != nullptr; }

std::string VideoFrames::openError() const {
    if (decoder_ && !decoder_->openError.empty()) {
        return decoder_->openError;
    }
    return openError_.empty() ? "not a video that can be decoded" : openError_;
}

StreamEnd VideoFrames::streamEnd() const { return decoder_ ? decoder_->end : StreamEnd::None; }

std::string VideoFrames::streamEndText() const { return decoder_ ? decoder_->endText() : ""; }

int VideoFrames::reconnectionsTried() const { return decoder_ ? decoder_->reconnections : 0; }

bool VideoFrames::grab() { return decoder_ && decoder_->grab(); }

cv::Size VideoFrames::size() const {
    const AVFrame& f = *decoder_->frame;
    const bool quarterTurn = decoder_->rotation == 90 || decoder_->rotation == 270;
    return quarterTurn ? cv::Size(f.height, f.width) : cv::Size(f.width, f.height);
}

cv::Mat VideoFrames::retrieve() const {
    const cv::Mat bgr = decoder_->converted();
    cv::Mat shown;
    switch (decoder_->rotation) {
    case 90:
        cv::rotate(bgr, shown, cv::ROTATE_90_COUNTERCLOCKWISE);
        return shown;
    case 180:
        cv::rotate(bgr, shown, cv::ROTATE_180);
        return shown;
    case 270:
        cv::rotate(bgr, shown, cv::ROTATE_90_CLOCKWISE);
        return shown;
    default:
        return bgr.clone();
    }
}

double VideoFrames::announcedFrames() const {
    if (!decoder_ || !decoder_->format) {
        return 0.0;
    }
    const AVStream* stream = decoder_->format->streams[decoder_->stream];
    if (stream->nb_frames > 0) {
        return static_cast<double>(stream->nb_frames);
    }
    double seconds = static_cast<double>(decoder_->format->duration) / AV_TIME_BASE;
    if (!(seconds > 0.0)) {
        seconds = static_cast<double>(stream->duration) * av_q2d(stream->time_base);
    }
    const double frames = std::floor(seconds * framesPerSecond() + 0.5);
    return std::isfinite(frames) && frames > 0.0 ? frames : 0.0;
}

double VideoFrames::framesPerSecond() const {
    if (!decoder_ || !decoder_->format) {
        return 0.0;
    }
    AVStream* stream = decoder_->format->streams[decoder_->stream];
    const double fps = av_q2d(av_guess_frame_rate(decoder_->format.get(), stream, nullptr));
    return std::isfinite(fps) && fps > 0.0 ? fps : 0.0;
}

std::optional<double> VideoFrames::secondsFromStart() const {
    const AVStream* stream = decoder_->format->streams[decoder_->stream];
    const int64_t shown = decoder_->frame->best_effort_timestamp;
    if (shown == AV_NOPTS_VALUE) {
        return std::nullopt;
    }
    const int64_t start = stream->start_time == AV_NOPTS_VALUE ? 0 : stream->start_time;
    return static_cast<double>(shown - start) * av_q2d(stream->time_base);
}
