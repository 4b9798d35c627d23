/*
 * Turns BGRA pictures into filtered H.264 packets for the MPEG-TS muxer. Scaler converts and
 * shrinks each picture with swscale into a destination frame, and H264Encoder::writableFrame hands
 * out the frame to fill. encode then stamps it with a pts, sends it and passes each packet through
 * a bitstream filter to the sink. attachFilter must run with the muxer's stream before the first
 * encode, because encode uses both the filter and the stream's time base. StartCodePatcher writes
 * into a buffer it reuses, so each result holds only until its next call.
 */
#include "video-encoder.h"

#include <algorithm>
#include <iterator>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>

extern "C" {
#include <libavutil/opt.h>
}

#include "plog/Log.h"
#include "utils.h"

namespace {

[[noreturn]] void fail(const std::string& what)
{
    throw std::runtime_error("H.264 encoder: " + what);
}

uint32_t raiseToEven(uint32_t value)
{
    return value % 2 ? value + 1 : value;
}

} // namespace

int videoWorkerThreads()
{
    // hardware_concurrency may report 0, which gives 2; 6 cores give 3 and 16 give 4.
    return std::clamp(static_cast<int>(std::thread::hardware_concurrency()) / 2, 2, 4);
}

ScaledSize scaledSize(uint32_t width, uint32_t height, int percent)
{
    const auto factor = static_cast<uint32_t>(percent);
    // Each side is scaled down by the percentage and then raised to even, since 4:2:0 chroma
    // halves both: 1366x768 at 50% gives 684x384.
    return {raiseToEven(width * factor / 100), raiseToEven(height * factor / 100)};
}

int64_t nextPts(std::chrono::nanoseconds elapsed, uint32_t fps, int64_t previous)
{
    // The frame index comes from wall time: 1.5 s at 30 fps gives 45. If the previous pts was
    // already 45, 46 is used, so the pts only increases.
    const double ms = static_cast<double>(elapsed.count()) / 1000000.0;
    const auto computed = static_cast<int64_t>(ms * fps / 1000.0);
    return std::max(computed, previous + 1);
}

const std::vector<uint8_t>& StartCodePatcher::patch(const uint8_t* data, uint32_t size)
{
    static const uint8_t shortCode[] = {0, 0, 1};
    static const uint8_t longCode[] = {0, 0, 0, 1};
    static const uint8_t zero[] = {0};
    // findPatterns returns the size of the rewritten data and records positions in m_positions,
    // which replacePatterns then follows to fill m_patched.
    const uint32_t patchedSize =
        findPatterns(data, size, shortCode, sizeof(shortCode), sizeof(longCode), zero, sizeof(zero), m_positions);
    m_patched.resize(patchedSize);
    replacePatterns(data, size, sizeof(shortCode), longCode, sizeof(longCode), m_patched.data(), m_positions);
    return m_patched;
}

const std::vector<uint8_t>& StartCodePatcher::patchAndDelimit(const uint8_t* data, uint32_t size)
{
    // NAL type 9, primary_pic_type 7, then the stop bit.
    static const uint8_t delimiter[] = {0, 0, 0, 1, 0x09, 0xF0};
    patch(data, size);
    m_patched.insert(m_patched.end(), std::begin(delimiter), std::end(delimiter));
    return m_patched;
}

Scaler::Scaler(const VideoFormat& source, ScaledSize size) : m_source(source)
{
    // Computed in 64 bits, so width x height x 4 cannot wrap before the size check.
    const uint64_t bgraBytes = uint64_t{source.width} * source.height * 4;
    if (source.width == 0 || source.height == 0 || source.bytesPerPixelNum != 4 || source.bytesPerPixelDen != 1 ||
        source.frameSize() != bgraBytes)
        fail("unsupported source format " + std::to_string(source.width) + "x" + std::to_string(source.height));
    // As sws_getContext would set it up, plus the slice threads.
    m_context.reset(sws_alloc_context());
    if (!m_context)
        fail("sws_alloc_context failed");
    SwsContext* c = m_context.get();
    const std::pair<const char*, int64_t> options[] = {
        {"srcw", source.width}, {"srch", source.height}, {"src_format", AV_PIX_FMT_BGRA},
        {"dstw", size.width},   {"dsth", size.height},   {"dst_format", AV_PIX_FMT_YUV420P},
        {"sws_flags", SWS_POINT}, {"threads", videoWorkerThreads()},
    };
    for (const auto& [name, value] : options) {
        if (av_opt_set_int(c, name, value, 0) < 0)
            fail(std::string("scaler option ") + name + " refused");
    }
    const int ret = sws_init_context(c, nullptr, nullptr);
    if (ret < 0)
        fail("sws_init_context failed: " + ffmpeg::errorText(ret));

    m_sourceFrame.reset(av_frame_alloc());
    if (!m_sourceFrame)
        fail("av_frame_alloc failed");
    m_sourceFrame->format = AV_PIX_FMT_BGRA;
    m_sourceFrame->width = static_cast<int>(source.width);
    m_sourceFrame->height = static_cast<int>(source.height);
    m_sourceFrame->linesize[0] = static_cast<int>(source.width * 4);
}

void Scaler::scale(const uint8_t* bgra, AVFrame& destination)
{
    // Only the frame interface runs the slice threads. A buffer that frees nothing makes
    // the scaler reference the picture instead of copying it.
    AVBufferRef* lent = av_buffer_create(const_cast<uint8_t*>(bgra), m_source.frameSize(),
                                         [](void*, uint8_t*) {}, nullptr, AV_BUFFER_FLAG_READONLY);
    if (!lent)
        throw std::bad_alloc();
    m_sourceFrame->buf[0] = lent;
    m_sourceFrame->data[0] = const_cast<uint8_t*>(bgra);
    const int ret = sws_scale_frame(m_context.get(), &destination, m_sourceFrame.get());
    // The pointer and the lent reference are cleared whether the call succeeded or not, so the
    // source frame holds nothing of the caller's picture once scale returns.
    m_sourceFrame->data[0] = nullptr;
    av_buffer_unref(&m_sourceFrame->buf[0]);
    if (ret < 0)
        throw std::runtime_error("Error: sws_scale_frame failed: " + ffmpeg::errorText(ret));
}

H264Encoder::H264Encoder(ScaledSize size, uint32_t fps, const VideoSettings& settings)
{
    // Zero would make a time base of 1/0; rates above 1000 are refused as well.
    if (fps == 0 || fps > 1000)
        fail("unsupported frame rate " + std::to_string(fps));

    const AVCodec* codec = avcodec_find_encoder(AV_CODEC_ID_H264);
    if (!codec)
        fail("no H.264 encoder");
    m_codec.reset(avcodec_alloc_context3(codec));
    if (!m_codec)
        fail("avcodec_alloc_context3 failed");
    m_packet.reset(av_packet_alloc());
    if (!m_packet)
        fail("av_packet_alloc failed");

    AVCodecContext& c = *m_codec;
    c.bit_rate = settings.bitrate;
    c.width = static_cast<int>(size.width);
    c.height = static_cast<int>(size.height);
    c.time_base = AVRational{1, static_cast<int>(fps)};
    c.framerate = AVRational{static_cast<int>(fps), 1};
    // A key frame every 90 frames, which is every 3 seconds at 30 fps.
    c.gop_size = 90;
    c.flags |= AV_CODEC_FLAG_LOW_DELAY;
    // No B-frames, so packets come out in display order.
    c.max_b_frames = 0;
    c.pix_fmt = AV_PIX_FMT_YUV420P;
    c.thread_count = settings.allowSliceThreading ? videoWorkerThreads() : 1;

    // No look-ahead and the zero-latency tune: one packet out for every frame in.
    for (const auto& [name, value] : {std::pair{"rc-lookahead", "0"}, {"preset", "veryfast"}, {"tune", "zerolatency"}}) {
        const int ret = av_opt_set(c.priv_data, name, value, 0);
        if (ret != 0)
            fail(std::string("option ") + name + " refused: " + ffmpeg::errorText(ret));
    }
    int ret = avcodec_open2(m_codec.get(), codec, nullptr);
    if (ret < 0)
        fail("avcodec_open2 failed: " + ffmpeg::errorText(ret));

    m_frame.reset(av_frame_alloc());
    if (!m_frame)
        fail("av_frame_alloc failed");
    m_frame->format = c.pix_fmt;
    m_frame->width = c.width;
    m_frame->height = c.height;
    // The frame gets buffers of its own, which writableFrame hands out for filling.
    ret = av_frame_get_buffer(m_frame.get(), 0);
    if (ret != 0)
        fail("av_frame_get_buffer failed: " + ffmpeg::errorText(ret));
}

void H264Encoder::attachFilter(AVStream* stream)
{
    AVBSFContext* filter = nullptr;
    // Type 6 NAL units, SEI in H.264, are removed from every packet.
    int ret = av_bsf_list_parse_str("filter_units=remove_types=6", &filter);
    if (ret < 0)
        fail("av_bsf_list_parse_str failed: " + ffmpeg::errorText(ret));
    m_filter.reset(filter);
    ret = avcodec_parameters_copy(m_filter->par_in, stream->codecpar);
    if (ret < 0)
        fail("avcodec_parameters_copy to the filter failed: " + ffmpeg::errorText(ret));
    // Packets enter the filter straight from the encoder.
    m_filter->time_base_in = m_codec->time_base;
    ret = av_bsf_init(m_filter.get());
    if (ret != 0)
        fail("av_bsf_init failed: " + ffmpeg::errorText(ret));
    // The stream takes its parameters from the filter's output, since that output is what the
    // muxer receives.
    ret = avcodec_parameters_copy(stream->codecpar, m_filter->par_out);
    if (ret < 0)
        fail("avcodec_parameters_copy from the filter failed: " + ffmpeg::errorText(ret));
    stream->time_base = m_filter->time_base_out;
    m_stream = stream;
}

AVFrame& H264Encoder::writableFrame()
{
    // When the codec still shares the previous frame's buffers, this gives the frame fresh ones,
    // so the encoder's copy is not overwritten.
    if (av_frame_make_writable(m_frame.get()) != 0)
        throw std::runtime_error("Condition \"ret == 0\" failed!");
    return *m_frame;
}

void H264Encoder::encode(int64_t pts, const PacketSink& sink)
{
    m_frame->pts = pts;
    LOGV_(2) << "PTS: " << pts;

    LOGV_(2) << "Encoder: send frame";
    int ret = avcodec_send_frame(m_codec.get(), m_frame.get());
    if (ret < 0)
        throw std::runtime_error("Error: Error sending a frame for encoding. Failed condition:ret >= 0");
    // Everything the encoder has ready is taken now, so a packet never waits for the
    // next frame and send_frame never finds the encoder full.
    for (;;) {
        ret = avcodec_receive_packet(m_codec.get(), m_packet.get());
        LOGV_(2) << "Encoder: get encoded frame";
        if (ret == AVERROR(EAGAIN) || ret == AVERROR_EOF)
            return;
        if (ret < 0)
            throw std::runtime_error("Error: Error during encoding. Failed condition:false");
        filterAndSink(sink);
    }
}

void H264Encoder::filterAndSink(const PacketSink& sink)
{
    int ret = av_bsf_send_packet(m_filter.get(), m_packet.get());
    if (ret != 0) {
        // On failure the payload is dropped here, because no PacketUnref guards it yet.
        av_packet_unref(m_packet.get());
        throw std::runtime_error("Error: BSF send frame failed. Failed condition:ret == 0");
    }
    // On success the filter has taken the packet's data, so m_packet is reused for receiving; the
    // loop ends on EAGAIN or any other nonzero result.
    while (av_bsf_receive_packet(m_filter.get(), m_packet.get()) == 0) {
        ffmpeg::PacketUnref unref(m_packet.get());
        // The muxer may set its own stream time base when the header is written, so timestamps are
        // moved from the filter's base to it.
        av_packet_rescale_ts(m_packet.get(), m_filter->time_base_out, m_stream->time_base);
        sink(m_packet.get());
    }
}
