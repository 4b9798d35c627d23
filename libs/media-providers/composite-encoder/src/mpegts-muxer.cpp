/*
 * Muxes encoded video into MPEG-TS in memory. The muxer writes through a custom AVIO context whose
 * callback, write_packet, appends to an OutputCollector, and flushing is forced so each packet's
 * bytes reach the collector during its own write call. A collector that overflows records an
 * exception and refuses every later write. The muxer's calls look at that record before their
 * return code. m_io is declared before m_format, so the format context, which points to it, is
 * destroyed first.
 */
#include "mpegts-muxer.h"

#include <cstring>
#include <stdexcept>
#include <string>

extern "C" {
#include <libavutil/dict.h>
}

#include "plog/Log.h"
#include "utils.h"

namespace {

constexpr const char* serviceName = "Velmor Link";

[[noreturn]] void fail(const std::string& what)
{
    throw std::runtime_error("MPEG-TS muxer: " + what);
}

} // namespace

OutputCollector::OutputCollector(uint32_t capacity)
    : m_buffer(static_cast<uint8_t*>(av_malloc(capacity))), m_capacity(capacity)
{
    if (!m_buffer)
        throw std::bad_alloc();
}

// Unlike clearData, this also forgets a recorded error, ready for the next run.
void OutputCollector::reset()
{
    m_used = 0;
    error = nullptr;
}

int write_packet(void* opaque, uint8_t* buffer, int size)
{
    auto& output = *static_cast<OutputCollector*>(opaque);
    // After one refusal every later write fails too, so the output stops at the first lost bytes.
    if (output.error) {
        LOGE_(2) << "Unhandled exception in avio write_packet";
        return AVERROR(EIO);
    }
    if (size < 0)
        return AVERROR(EINVAL);
    const auto length = static_cast<uint32_t>(size);
    if (length < output.m_capacity - output.m_used) {
        std::memcpy(output.m_buffer.get() + output.m_used, buffer, length);
        output.m_used += length;
        return size;
    }
    LOGE_(2) << "AVIO write error: buffer overflow";
    output.error = std::make_exception_ptr(std::runtime_error("AVIO write error: buffer overflow"));
    return AVERROR(EIO);
}

MpegTsMuxer::MpegTsMuxer(OutputCollector& output) : m_output(output)
{
    // The buffer stays with a guard until the context owns it, so a failing avio_alloc_context
    // frees it.
    ffmpeg::AvBufferPtr ioBuffer(static_cast<uint8_t*>(av_malloc(ioBufferSize)));
    if (!ioBuffer)
        fail("av_malloc of the I/O buffer failed");
    m_io.reset(avio_alloc_context(ioBuffer.get(), ioBufferSize, 1, &m_output, nullptr, write_packet, nullptr));
    if (!m_io)
        fail("avio_alloc_context failed");
    ioBuffer.release(); // now the context's

    AVFormatContext* format = nullptr;
    const int ret = avformat_alloc_output_context2(&format, nullptr, "mpegts", nullptr);
    if (ret < 0 || !format)
        fail("avformat_alloc_output_context2 failed: " + ffmpeg::errorText(ret));
    m_format.reset(format);
    m_format->pb = m_io.get();
    m_format->flags |= AVFMT_FLAG_NOBUFFER;
    m_format->flags |= AVFMT_FLAG_FLUSH_PACKETS;
    // libavformat does not close pb; m_io frees it.
    m_format->flags |= AVFMT_FLAG_CUSTOM_IO;
    m_format->flush_packets = 1;
    if (av_dict_set(&m_format->metadata, "service_name", serviceName, 0) < 0 ||
        av_dict_set(&m_format->metadata, "service_provider", serviceName, 0) < 0)
        fail("av_dict_set failed");
}

AVStream* MpegTsMuxer::addVideoStream(const AVCodecContext* codec)
{
    AVStream* stream = avformat_new_stream(m_format.get(), codec->codec);
    if (!stream)
        fail("avformat_new_stream failed");
    // avformat_new_stream has already counted the new stream, so the first one gets id 0.
    stream->id = static_cast<int>(m_format->nb_streams) - 1;
    stream->time_base = codec->time_base;
    const int ret = avcodec_parameters_from_context(stream->codecpar, codec);
    if (ret < 0)
        fail("avcodec_parameters_from_context failed: " + ffmpeg::errorText(ret));
    return stream;
}

void MpegTsMuxer::writeHeader()
{
    for (unsigned i = 0; i < m_format->nb_streams; ++i)
        av_dump_format(m_format.get(), static_cast<int>(i), nullptr, 1);
    // Each video PES says its length (where it fits in the 16-bit field), so a demuxer
    // hands the frame on with its last packet instead of at the start of the next PES.
    AVDictionary* options = nullptr;
    if (av_dict_set(&options, "omit_video_pes_length", "0", 0) < 0)
        fail("av_dict_set failed");
    const int ret = avformat_write_header(m_format.get(), &options);
    // The header call removes each option it used from the dictionary, so any entry left means the
    // option was unknown.
    const bool taken = av_dict_count(options) == 0;
    av_dict_free(&options);
    rethrowIfSet(m_output.error);
    if (ret < 0)
        fail("avformat_write_header failed: " + ffmpeg::errorText(ret));
    if (!taken)
        fail("the muxer has no omit_video_pes_length option");
}

void MpegTsMuxer::writePacket(AVPacket* packet)
{
    // Only one stream exists, so every packet goes to index 0.
    packet->stream_index = 0;
    const int ret = av_write_frame(m_format.get(), packet);
    rethrowIfSet(m_output.error);
    // An EINVAL refusal drops just this packet, with a warning, and the run goes on.
    if (ret == AVERROR(EINVAL)) {
        LOGW_(2) << "av_write_frame, error -22, skip";
        return;
    }
    if (ret != 0)
        throw std::runtime_error("Error: av_write_frame failed. Failed condition:ret == 0");
}
