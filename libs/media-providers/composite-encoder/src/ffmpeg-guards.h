#pragma once

#include <memory>
#include <string>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavcodec/bsf.h>
#include <libavformat/avformat.h>
#include <libavutil/frame.h>
#include <libavutil/mem.h>
#include <libswscale/swscale.h>
}

// Owning handles for the FFmpeg objects of one encoder run. Each deleter is the
// library's own free function, so a run that fails half-way through its set-up frees
// exactly what it made.
namespace ffmpeg {

struct CodecContextDeleter {
    void operator()(AVCodecContext* context) const { avcodec_free_context(&context); }
};
struct PacketDeleter {
    void operator()(AVPacket* packet) const { av_packet_free(&packet); }
};
struct FrameDeleter {
    void operator()(AVFrame* frame) const { av_frame_free(&frame); }
};
struct SwsDeleter {
    void operator()(SwsContext* context) const { sws_freeContext(context); }
};
struct BsfDeleter {
    void operator()(AVBSFContext* context) const { av_bsf_free(&context); }
};
struct FormatContextDeleter {
    void operator()(AVFormatContext* context) const { avformat_free_context(context); }
};
// The I/O buffer belongs to the context once it is made, and libavformat may replace
// it with one of its own, so it is freed through the context and not through the
// pointer that was handed in.
struct IOContextDeleter {
    void operator()(AVIOContext* context) const
    {
        av_freep(&context->buffer);
        avio_context_free(&context);
    }
};
struct AvFreeDeleter {
    void operator()(void* data) const { av_free(data); }
};

using CodecContextPtr = std::unique_ptr<AVCodecContext, CodecContextDeleter>;
using PacketPtr = std::unique_ptr<AVPacket, PacketDeleter>;
using FramePtr = std::unique_ptr<AVFrame, FrameDeleter>;
using SwsContextPtr = std::unique_ptr<SwsContext, SwsDeleter>;
using BsfContextPtr = std::unique_ptr<AVBSFContext, BsfDeleter>;
using FormatContextPtr = std::unique_ptr<AVFormatContext, FormatContextDeleter>;
using IOContextPtr = std::unique_ptr<AVIOContext, IOContextDeleter>;
using AvBufferPtr = std::unique_ptr<uint8_t, AvFreeDeleter>;

// Drops a packet's payload when a scope ends by any path, keeping the packet itself.
class PacketUnref {
public:
    explicit PacketUnref(AVPacket* packet) : m_packet(packet) {}
    ~PacketUnref() { av_packet_unref(m_packet); }
    PacketUnref(const PacketUnref&) = delete;
    PacketUnref& operator=(const PacketUnref&) = delete;

private:
    AVPacket* m_packet;
};

// The text of an FFmpeg error code, for exception messages.
std::string errorText(int code);

// Sends FFmpeg's own log lines to logger instance 2 from then on (process-wide; the
// first call installs it, later calls do nothing).
void routeLogToEncoderLogger();

} // namespace ffmpeg
