#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <vector>

#include "ffmpeg-guards.h"
#include "video-provider-interface.h"

struct ScaledSize {
    uint32_t width = 0;
    uint32_t height = 0;
};

// The encoded size: the source size times percent / 100, each raised to even, as
// YUV 4:2:0 needs.
ScaledSize scaledSize(uint32_t width, uint32_t height, int percent);

// Time stamp in frame units for a frame taken `elapsed` after the run began, never
// equal to or below the previous one: the muxer refuses a repeated time stamp, and the
// transport stream then decodes wrongly up to the next key frame.
int64_t nextPts(std::chrono::nanoseconds elapsed, uint32_t fps, int64_t previous);

struct VideoSettings {
    int bitrate = 0;
    bool allowSliceThreading = true;
    int resolutionFactor = 100;
};

// Rewrites three-byte start codes as four-byte ones, reusing its buffers.
class StartCodePatcher {
public:
    const std::vector<uint8_t>& patch(const uint8_t* data, uint32_t size);

private:
    std::vector<uint32_t> m_positions;
    std::vector<uint8_t> m_patched;
};

// Scaler, H.264 encoder and the filter that strips SEI units, for one run.
// Threads: the encoder thread only.
class H264Encoder {
public:
    // Receives each filtered packet in the muxer stream's time base.
    using PacketSink = std::function<void(AVPacket* packet)>;

    H264Encoder(const VideoFormat& source, const VideoSettings& settings);

    const AVCodecContext* context() const { return m_codec.get(); }
    ScaledSize size() const { return m_size; }

    // Puts the SEI filter between the encoder and the muxer stream, and gives the
    // stream the filter's output parameters.
    void attachFilter(AVStream* stream);

    // Scales one BGRA picture of the source size into the encoder and hands on every
    // packet that comes out.
    void encode(const uint8_t* bgra, int64_t pts, const PacketSink& sink);

private:
    void filterAndSink(const PacketSink& sink);

    VideoFormat m_source;
    ScaledSize m_size;
    ffmpeg::SwsContextPtr m_scaler;
    ffmpeg::CodecContextPtr m_codec;
    ffmpeg::PacketPtr m_packet;
    ffmpeg::FramePtr m_frame;
    ffmpeg::BsfContextPtr m_filter;
    AVRational m_streamTimeBase{1, 1};
    AVStream* m_stream = nullptr;
};
