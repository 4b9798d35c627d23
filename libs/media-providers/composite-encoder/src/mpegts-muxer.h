#pragma once

#include <cstdint>
#include <exception>

#include "ffmpeg-guards.h"

// Collects the muxer's output between two pushes in one buffer of fixed size,
// allocated once per encoder. A write that does not fit is refused and remembered as
// the error the encoder thread raises next.
// Threads: written by the muxer on the encoder thread only; reset while no run exists.
class OutputCollector {
public:
    static constexpr uint32_t defaultCapacity = 20 * 1024 * 1024;

    explicit OutputCollector(uint32_t capacity = defaultCapacity);

    const uint8_t* data() const { return m_buffer.get(); }
    uint32_t used() const { return m_used; }
    uint32_t capacity() const { return m_capacity; }
    void clearData() { m_used = 0; }
    void reset();

    std::exception_ptr error;

private:
    friend int write_packet(void* opaque, uint8_t* buffer, int size);

    ffmpeg::AvBufferPtr m_buffer;
    uint32_t m_capacity;
    uint32_t m_used = 0;
};

// The AVIO write callback; opaque is the OutputCollector. Returns size, or AVERROR(EIO)
// when the bytes are refused.
int write_packet(void* opaque, uint8_t* buffer, int size);

// FFmpeg's "mpegts" muxer with one H.264 stream, writing into an OutputCollector
// through a small I/O buffer of its own and flushing after every packet. Video PES
// packets carry their length where it fits.
// Threads: the encoder thread only.
class MpegTsMuxer {
public:
    static constexpr int ioBufferSize = 64 * 1024;

    explicit MpegTsMuxer(OutputCollector& output);

    // The video stream must be added before the header is written.
    AVStream* addVideoStream(const AVCodecContext* codec);
    void writeHeader();
    // Muxes one packet (its stream index is set here); the packet stays the caller's.
    void writePacket(AVPacket* packet);

private:
    OutputCollector& m_output;
    ffmpeg::IOContextPtr m_io;
    ffmpeg::FormatContextPtr m_format;
};
