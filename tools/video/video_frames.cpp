#include "video_frames.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/display.h>
#include <libswscale/swscale.h>
}

#include <cmath>
#include <new>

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

}  // namespace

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
            const int read = av_read_frame(format.get(), packet.get());
            if (read == AVERROR(EAGAIN)) {
                continue;
            }
            if (read < 0) {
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
        ended = !hasFrame;
        return hasFrame;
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

VideoFrames::~VideoFrames() = default;

bool VideoFrames::opened() const { return decoder_ != nullptr; }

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
    if (!decoder_) {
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
    if (!decoder_) {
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
