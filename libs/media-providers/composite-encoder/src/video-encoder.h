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

// Threads for each of the scaler and the H.264 encoder: half the cores, 2 to 4. The
// encoder's own default starts one per core and more, whose switching costs more than
// they give at this picture size, and the rest of the machine is busy capturing.
int videoWorkerThreads();

struct VideoSettings {
    int bitrate = 0;
    bool allowSliceThreading = true;
};

// Rewrites three-byte start codes as four-byte ones, reusing its buffers.
class StartCodePatcher {
public:
    const std::vector<uint8_t>& patch(const uint8_t* data, uint32_t size);
    // patch(), then the access unit delimiter that opens the next frame (one that allows
    // every slice type). A receiver's parser can only tell that a frame is complete when
    // the next one begins; with the delimiter at the end it finishes the frame at its
    // last byte instead of a frame period later.
    const std::vector<uint8_t>& patchAndDelimit(const uint8_t* data, uint32_t size);

private:
    std::vector<uint32_t> m_positions;
    std::vector<uint8_t> m_patched;
};

// BGRA pictures of the source size to YUV 4:2:0 of the encoded size, by point sampling,
// in horizontal slices on videoWorkerThreads() threads of the scaler's own.
// Threads: the encoder thread only.
class Scaler {
public:
    // Throws for a source that is not BGRA of exactly its frame size.
    Scaler(const VideoFormat& source, ScaledSize size);

    // Writes through the destination's own line sizes.
    void scale(const uint8_t* bgra, AVFrame& destination);

private:
    VideoFormat m_source;
    ffmpeg::SwsContextPtr m_context;
    // Lends each source picture to the scaler without a copy.
    ffmpeg::FramePtr m_sourceFrame;
};

// H.264 encoder and the filter that strips SEI units, for one run.
// Threads: the encoder thread only.
class H264Encoder {
public:
    // Receives each filtered packet in the muxer stream's time base.
    using PacketSink = std::function<void(AVPacket* packet)>;

    H264Encoder(ScaledSize size, uint32_t fps, const VideoSettings& settings);

    const AVCodecContext* context() const { return m_codec.get(); }

    // Puts the SEI filter between the encoder and the muxer stream, and gives the
    // stream the filter's output parameters.
    void attachFilter(AVStream* stream);

    // The frame the next picture is to be written into; the encoder may still hold
    // a reference to its previous content.
    AVFrame& writableFrame();

    // Encodes what was written into writableFrame() and hands on every packet that
    // comes out.
    void encode(int64_t pts, const PacketSink& sink);

private:
    void filterAndSink(const PacketSink& sink);

    ffmpeg::CodecContextPtr m_codec;
    ffmpeg::PacketPtr m_packet;
    ffmpeg::FramePtr m_frame;
    ffmpeg::BsfContextPtr m_filter;
    AVRational m_streamTimeBase{1, 1};
    AVStream* m_stream = nullptr;
};
