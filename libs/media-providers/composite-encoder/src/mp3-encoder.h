#pragma once

#include <cstdint>
#include <functional>

#include "audio-provider-interface.h"
#include "ffmpeg-guards.h"

// MP3 at 256 kb/s from interleaved 32-bit float samples, mono or stereo, for one run.
// Threads: the encoder thread only.
class Mp3Encoder {
public:
    static constexpr int bitrate = 256000;

    using PacketSink = std::function<void(const AVPacket* packet)>;

    explicit Mp3Encoder(const AudioFormat& format);

    // Samples per channel in one codec frame (1152 for MP3).
    uint32_t frameSamples() const { return static_cast<uint32_t>(m_frame->nb_samples); }
    const AVCodecContext* context() const { return m_codec.get(); }

    // Encodes one codec frame of interleaved samples (frameSamples() x channels floats)
    // and hands on every packet that comes out.
    void encode(const float* interleaved, const PacketSink& sink);
    // Ends the run's audio: hands on the packets of what the codec still holds (its
    // look-ahead, a few frames), which would otherwise be lost when it is freed. Nothing
    // can be encoded after it.
    void drain(const PacketSink& sink);

private:
    // Hands on every packet the codec has ready.
    void receivePackets(const PacketSink& sink);

    uint32_t m_channels;
    ffmpeg::CodecContextPtr m_codec;
    ffmpeg::PacketPtr m_packet;
    ffmpeg::FramePtr m_frame;
};
