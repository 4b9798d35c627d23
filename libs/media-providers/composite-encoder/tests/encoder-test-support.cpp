/*
 * Helpers for encoder tests that capture what the encoder emits and check it with libavcodec and
 * libavformat. ChunkCollector's handler stores each output chunk under a mutex and wakes waiters,
 * so a test thread can waitFor a number of chunks of one data type and then take copies with
 * chunks or of. LogCapture installs one plog appender for logger instance 2 on first use and keeps
 * every line for exact-match queries. The decode and demux functions turn collected bytes back
 * into pictures, samples or transport stream facts, and scanAnnexB and measureFrequency reduce
 * those to values a test can assert.
 */
#include "encoder-test-support.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/mem.h>
}

#include "ffmpeg-guards.h"
#include "plog/Appenders/LambdaAppender.h"
#include "plog/Init.h"
#include "plog/Log.h"
#include "test-pattern-video-provider.h"

namespace enctest {

std::optional<uint32_t> Picture::counter() const
{
    // planes begins with the luma rows packed without padding, so width doubles as the stride.
    return TestPatternVideoProvider::readCounterFromLuma(planes.data(), static_cast<uint32_t>(width),
                                                         static_cast<uint32_t>(height), static_cast<uint32_t>(width));
}

AVEncoderInterface::DataHandler ChunkCollector::handler()
{
    // The handler captures this, so the collector must outlive every call made through it; each
    // call copies size bytes, so data need only stay valid during the call.
    return [this](const void* data, unsigned size, AVEncoderInterface::DataType type) {
        const auto* bytes = static_cast<const uint8_t*>(data);
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_chunks.push_back({type, Bytes(bytes, bytes + size)});
        }
        // Notified after the lock is released, so a woken waiter can take the mutex at once.
        m_condition.notify_all();
    };
}

std::vector<Chunk> ChunkCollector::chunks()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    // Returns a copy, so a caller can read it while the encoder keeps adding.
    return m_chunks;
}

std::vector<Bytes> ChunkCollector::of(AVEncoderInterface::DataType type)
{
    std::vector<Bytes> result;
    // chunks() is a copy, so moving its bytes out leaves m_chunks untouched.
    for (auto& chunk : chunks()) {
        if (chunk.type == type)
            result.push_back(std::move(chunk.bytes));
    }
    return result;
}

size_t ChunkCollector::count(AVEncoderInterface::DataType type)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return static_cast<size_t>(
        std::count_if(m_chunks.begin(), m_chunks.end(), [type](const Chunk& c) { return c.type == type; }));
}

bool ChunkCollector::waitFor(AVEncoderInterface::DataType type, size_t atLeast, std::chrono::seconds timeout)
{
    std::unique_lock<std::mutex> lock(m_mutex);
    // The predicate recounts under the lock on every wake; the result is false only when the
    // timeout passes with fewer than atLeast chunks of type, and atLeast 0 returns true at once.
    return m_condition.wait_for(lock, timeout, [&] {
        return static_cast<size_t>(std::count_if(m_chunks.begin(), m_chunks.end(),
                                                 [type](const Chunk& c) { return c.type == type; })) >= atLeast;
    });
}

LogCapture& LogCapture::instance()
{
    // Built on the first call, so lines are captured only from then on; every later call shares
    // the same object.
    static LogCapture capture;
    return capture;
}

LogCapture::LogCapture()
{
    // ENCODER_TEST_LOG=1 echoes the lines, for looking into a failure.
    const bool echo = std::getenv("ENCODER_TEST_LOG") != nullptr;
    // Instance 2 at verbose level, so records of every severity reach the appender; a record at
    // error severity with message "x" becomes the line "E x".
    plog::init<2>(plog::verbose, std::make_shared<plog::LambdaAppender>([this, echo](const plog::Record& record) {
                      std::string line = std::string(1, plog::severityToString(record.getSeverity())[0]) + " " +
                                         record.getMessage();
                      if (echo)
                          std::fprintf(stderr, "%s: %s\n", record.getFunc(), line.c_str());
                      // The echo runs outside the lock; only the store is serialised.
                      std::lock_guard<std::mutex> lock(m_mutex);
                      m_lines.push_back(std::move(line));
                  }));
}

void LogCapture::clear()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_lines.clear();
}

std::vector<std::string> LogCapture::lines()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_lines;
}

bool LogCapture::contains(const std::string& text)
{
    return countOf(text) > 0;
}

size_t LogCapture::countOf(const std::string& text)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    // Counts whole-line equality, not substrings, so text must include the severity letter and the
    // space.
    return static_cast<size_t>(std::count(m_lines.begin(), m_lines.end(), text));
}

NalScan scanAnnexB(const Bytes& chunk)
{
    NalScan scan;
    // Only a four-byte start code at offset 0 counts; a chunk opening with 00 00 01 gives false
    // here.
    scan.startsWithStartCode = chunk.size() >= 4 && chunk[0] == 0 && chunk[1] == 0 && chunk[2] == 0 && chunk[3] == 1;
    // Emulation prevention keeps 00 00 01 out of NAL payloads: every hit is a start code.
    for (size_t i = 0; i + 3 < chunk.size(); ++i) {
        // The bound i + 3 < size keeps the type byte after the start code inside the chunk. For 00
        // 00 00 01 67 the hit is at i = 1, chunk[0] is 0 so it counts as long, and the type is
        // 0x67 & 0x1f = 7.
        if (chunk[i] == 0 && chunk[i + 1] == 0 && chunk[i + 2] == 1) {
            if (i == 0 || chunk[i - 1] != 0)
                scan.allStartCodesLong = false;
            scan.types.push_back(chunk[i + 3] & 0x1f);
            // Together with ++i this resumes after the 01, so one start code is never found twice.
            i += 2;
        }
    }
    return scan;
}

namespace {

using ffmpeg::CodecContextPtr;
using ffmpeg::FramePtr;
using ffmpeg::PacketPtr;

// Feeds every unit to a decoder and hands each decoded frame to `onFrame`.
void decodeAll(AVCodecID id, const std::vector<Bytes>& units, const std::function<void(const AVFrame&)>& onFrame)
{
    const AVCodec* codec = avcodec_find_decoder(id);
    CodecContextPtr context(avcodec_alloc_context3(codec));
    // Any setup failure yields no frames rather than an error, so the caller sees an empty result.
    if (!codec || !context || avcodec_open2(context.get(), codec, nullptr) < 0)
        return;
    FramePtr frame(av_frame_alloc());
    PacketPtr packet(av_packet_alloc());
    // Takes every frame the decoder has ready; a non-zero return, such as EAGAIN or end of stream,
    // ends the loop.
    auto drain = [&] {
        while (avcodec_receive_frame(context.get(), frame.get()) == 0) {
            onFrame(*frame);
            av_frame_unref(frame.get());
        }
    };
    for (const auto& unit : units) {
        // av_new_packet allocates the data with the zeroed padding libavcodec requires after it.
        if (av_new_packet(packet.get(), static_cast<int>(unit.size())) < 0)
            return;
        std::memcpy(packet->data, unit.data(), unit.size());
        avcodec_send_packet(context.get(), packet.get());
        av_packet_unref(packet.get());
        drain();
    }
    // A null packet starts draining, so frames the decoder still holds come out in the last drain.
    avcodec_send_packet(context.get(), nullptr);
    drain();
}

} // namespace

std::vector<Picture> decodeH264(const std::vector<Bytes>& accessUnits)
{
    std::vector<Picture> pictures;
    decodeAll(AV_CODEC_ID_H264, accessUnits, [&](const AVFrame& frame) {
        Picture picture;
        picture.width = frame.width;
        picture.height = frame.height;
        for (int plane = 0; plane < 3; ++plane) {
            // Planes 1 and 2 are taken at half size rounded up, that is 4:2:0; a 640x480 picture
            // holds 307200 luma and twice 76800 chroma bytes, 460800 in all.
            const int w = plane ? (frame.width + 1) / 2 : frame.width;
            const int h = plane ? (frame.height + 1) / 2 : frame.height;
            for (int y = 0; y < h; ++y) {
                // Rows are copied w bytes at a time, dropping the linesize padding, so operator==
                // compares pixels only.
                const uint8_t* row = frame.data[plane] + static_cast<ptrdiff_t>(y) * frame.linesize[plane];
                picture.planes.insert(picture.planes.end(), row, row + w);
            }
        }
        pictures.push_back(std::move(picture));
    });
    return pictures;
}

DecodedAudio decodeMp3(const std::vector<Bytes>& packets)
{
    DecodedAudio audio;
    decodeAll(AV_CODEC_ID_MP3, packets, [&](const AVFrame& frame) {
        // Overwritten by each frame, so the last frame's values stand.
        audio.sampleRate = frame.sample_rate;
        audio.channels = frame.ch_layout.nb_channels;
        const auto format = static_cast<AVSampleFormat>(frame.format);
        for (int i = 0; i < frame.nb_samples; ++i) {
            // Planar float keeps channel 0 in data[0]; interleaved float holds it at every
            // channels-th sample. Any other sample format adds nothing to firstChannel.
            if (format == AV_SAMPLE_FMT_FLTP)
                audio.firstChannel.push_back(reinterpret_cast<const float*>(frame.data[0])[i]);
            else if (format == AV_SAMPLE_FMT_FLT)
                audio.firstChannel.push_back(reinterpret_cast<const float*>(frame.data[0])[i * audio.channels]);
        }
    });
    return audio;
}

double measureFrequency(const std::vector<float>& samples, int sampleRate)
{
    // Rising crossings with hysteresis, so coding noise around zero and the codec's
    // leading silence count for nothing.
    constexpr float threshold = 0.1f;
    // first and last are the indices of the first and last counted rising crossings.
    size_t first = 0;
    size_t last = 0;
    size_t crossings = 0;
    bool low = false;
    for (size_t i = 0; i < samples.size(); ++i) {
        // A sample must fall below -0.1 before a rise above +0.1 counts, so each period adds one
        // crossing.
        if (samples[i] < -threshold) {
            low = true;
        } else if (low && samples[i] > threshold) {
            low = false;
            if (crossings == 0)
                first = i;
            last = i;
            ++crossings;
        }
    }
    // Fewer than two crossings leave no period to measure.
    if (crossings < 2 || sampleRate <= 0)
        return 0;
    // n crossings span n - 1 periods over last - first samples: 11 crossings 1000 samples apart at
    // 48000 Hz give 10 * 48000 / 1000 = 480 Hz.
    return static_cast<double>(crossings - 1) * sampleRate / static_cast<double>(last - first);
}

namespace {

// Read cursor over a Bytes buffer owned by the caller, which must outlive the AVIOContext reading
// from it.
struct MemoryReader {
    const Bytes* data;
    size_t position = 0;
};

int readMemory(void* opaque, uint8_t* buffer, int size)
{
    auto& reader = *static_cast<MemoryReader*>(opaque);
    // position never passes the size, so the subtraction cannot wrap; once everything is read n is
    // 0 and the reader reports end of file.
    const size_t n = std::min(static_cast<size_t>(size), reader.data->size() - reader.position);
    if (n == 0)
        return AVERROR_EOF;
    std::memcpy(buffer, reader.data->data() + reader.position, n);
    reader.position += n;
    return static_cast<int>(n);
}

std::string metadataValue(AVDictionary* metadata, const char* key)
{
    const AVDictionaryEntry* entry = av_dict_get(metadata, key, nullptr, 0);
    // An absent key gives an empty string.
    return entry ? entry->value : "";
}

} // namespace

TransportStream demuxTs(const Bytes& ts)
{
    TransportStream result;
    MemoryReader reader{&ts};
    constexpr int bufferSize = 4096;
    auto* buffer = static_cast<uint8_t*>(av_malloc(bufferSize));
    // Write flag 0 and no seek callback: the stream is read once, front to back.
    AVIOContext* io = avio_alloc_context(buffer, bufferSize, 0, &reader, readMemory, nullptr, nullptr);
    AVFormatContext* format = avformat_alloc_context();
    format->pb = io;
    // With custom IO set, avformat_close_input leaves io to the caller, which frees it below.
    format->flags |= AVFMT_FLAG_CUSTOM_IO;
    if (avformat_open_input(&format, nullptr, av_find_input_format("mpegts"), nullptr) == 0) {
        if (avformat_find_stream_info(format, nullptr) >= 0) {
            result.opened = true;
            result.programs = format->nb_programs;
            for (unsigned i = 0; i < format->nb_programs; ++i) {
                // With several programs, the last program's names are kept.
                result.serviceName = metadataValue(format->programs[i]->metadata, "service_name");
                result.serviceProvider = metadataValue(format->programs[i]->metadata, "service_provider");
            }
            for (unsigned i = 0; i < format->nb_streams; ++i)
                result.codecIds.push_back(format->streams[i]->codecpar->codec_id);
            PacketPtr packet(av_packet_alloc());
            // Packets are stored in demux order with pts as given, which can be AV_NOPTS_VALUE.
            while (av_read_frame(format, packet.get()) == 0) {
                result.pts.push_back(packet->pts);
                result.packets.emplace_back(packet->data, packet->data + packet->size);
                av_packet_unref(packet.get());
            }
        }
        avformat_close_input(&format);
    } else {
        avformat_free_context(format);
    }
    // Freed through io->buffer because libavformat may replace the buffer passed to
    // avio_alloc_context.
    av_freep(&io->buffer);
    avio_context_free(&io);
    return result;
}

} // namespace enctest
