/*
 * Wraps FFmpeg's MP3 encoder for one run. The constructor checks the audio format, opens the codec
 * and allocates one reusable packet and one frame of the codec's fixed size, and throws a
 * runtime_error at any failing step. encode splits a frame of interleaved floats into the frame's
 * planes, sends it and passes every ready packet to the sink; drain flushes the codec through the
 * same path. Each packet's payload is dropped once the sink returns or throws, so a sink must copy
 * what it keeps.
 */
#include "mp3-encoder.h"

#include <cstring>
#include <stdexcept>
#include <string>

extern "C" {
#include <libavutil/channel_layout.h>
}

#include "plog/Log.h"

namespace {

[[noreturn]] void fail(const std::string& what)
{
    throw std::runtime_error("MP3 encoder: " + what);
}

// A codec that lists no sample formats counts as supporting none.
bool isSampleFormatSupported(const AVCodec* codec, AVSampleFormat format)
{
    if (!codec->sample_fmts)
        return false;
    for (const AVSampleFormat* f = codec->sample_fmts; *f != AV_SAMPLE_FMT_NONE; ++f) {
        if (*f == format)
            return true;
    }
    return false;
}

} // namespace

Mp3Encoder::Mp3Encoder(const AudioFormat& format) : m_channels(format.channels)
{
    const AVCodec* codec = avcodec_find_encoder(AV_CODEC_ID_MP3);
    if (!codec)
        fail("no MP3 encoder");
    m_codec.reset(avcodec_alloc_context3(codec));
    if (!m_codec)
        fail("avcodec_alloc_context3 failed");

    AVCodecContext& c = *m_codec;
    c.bit_rate = bitrate;
    c.sample_rate = static_cast<int>(format.sampleRate);
    c.flags |= AV_CODEC_FLAG_LOW_DELAY;
    // Only 4-byte samples are taken, because they are read as floats and fed to the planar float
    // format.
    if (format.bytesPerSample != 4)
        fail("unsupported sample size " + std::to_string(format.bytesPerSample));
    c.sample_fmt = AV_SAMPLE_FMT_FLTP;
    if (!isSampleFormatSupported(codec, c.sample_fmt))
        fail("the encoder takes no planar float samples");
    if (format.channels != 1 && format.channels != 2)
        fail("unsupported channel count " + std::to_string(format.channels));
    av_channel_layout_default(&c.ch_layout, static_cast<int>(format.channels));

    int ret = avcodec_open2(m_codec.get(), codec, nullptr);
    if (ret < 0)
        fail("avcodec_open2 failed: " + ffmpeg::errorText(ret));

    m_packet.reset(av_packet_alloc());
    if (!m_packet)
        fail("av_packet_alloc failed");
    m_frame.reset(av_frame_alloc());
    if (!m_frame)
        fail("av_frame_alloc failed");
    // A frame size of 0 marks a codec that takes frames of any length; encode relies on one fixed
    // count per frame.
    if (c.frame_size <= 0)
        fail("the encoder has no fixed frame size");
    m_frame->nb_samples = c.frame_size;
    m_frame->format = c.sample_fmt;
    ret = av_channel_layout_copy(&m_frame->ch_layout, &c.ch_layout);
    if (ret < 0)
        fail("av_channel_layout_copy failed: " + ffmpeg::errorText(ret));
    ret = av_frame_get_buffer(m_frame.get(), 0);
    if (ret != 0)
        fail("av_frame_get_buffer failed: " + ffmpeg::errorText(ret));
}

void Mp3Encoder::encode(const float* interleaved, const PacketSink& sink)
{
    // The codec may still reference the frame's buffers from the previous send, so the frame is
    // given buffers of its own before they are overwritten.
    int ret = av_frame_make_writable(m_frame.get());
    if (ret < 0)
        throw std::runtime_error("Error: av_frame_make_writable failed (audio). Failed condition:ret >= 0");

    LOGV_(2) << "Interleaving...";
    const uint32_t samples = frameSamples();
    // Stereo sample i sits at 2i and 2i+1; with 1152 samples the input holds 2304 floats, split
    // into two planes of 1152.
    if (m_channels == 1) {
        std::memcpy(m_frame->data[0], interleaved, samples * sizeof(float));
    } else {
        auto* left = reinterpret_cast<float*>(m_frame->data[0]);
        auto* right = reinterpret_cast<float*>(m_frame->data[1]);
        for (uint32_t i = 0; i < samples; ++i) {
            left[i] = interleaved[2 * i];
            right[i] = interleaved[2 * i + 1];
        }
    }
    LOGV_(2) << "Interleaving done";

    LOGV_(2) << "Send to codec";
    ret = avcodec_send_frame(m_codec.get(), m_frame.get());
    if (ret < 0)
        throw std::runtime_error("Error: Error sending a frame for encoding (audio). Failed condition:ret >= 0");
    receivePackets(sink);
}

void Mp3Encoder::drain(const PacketSink& sink)
{
    LOGV_(2) << "Draining the audio codec";
    const int ret = avcodec_send_frame(m_codec.get(), nullptr);
    // End of file means the codec was already flushed, so a second drain passes.
    if (ret < 0 && ret != AVERROR_EOF)
        throw std::runtime_error("Error: Error draining the audio codec. Failed condition:ret >= 0");
    receivePackets(sink);
}

void Mp3Encoder::receivePackets(const PacketSink& sink)
{
    for (;;) {
        const int ret = avcodec_receive_packet(m_codec.get(), m_packet.get());
        // EAGAIN means the codec needs more input and EOF that a drain has finished; neither is an
        // error.
        if (ret == AVERROR(EAGAIN) || ret == AVERROR_EOF)
            return;
        if (ret < 0)
            throw std::runtime_error("Error: Error during encoding audio. Failed condition:false");
        ffmpeg::PacketUnref unref(m_packet.get());
        LOGV_(2) << "Got data from codec";
        sink(m_packet.get());
    }
}
