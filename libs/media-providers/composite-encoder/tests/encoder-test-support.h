#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "av-encoder-interface.h"

namespace enctest {

using Bytes = std::vector<uint8_t>;

struct Chunk {
    AVEncoderInterface::DataType type;
    Bytes bytes;
};

// Collects the encoder's output; tests wait on it with a generous bound.
// Threads: the encoder's thread adds chunks, the test's thread reads; all under m_mutex.
class ChunkCollector {
public:
    AVEncoderInterface::DataHandler handler();
    std::vector<Chunk> chunks();
    std::vector<Bytes> of(AVEncoderInterface::DataType type);
    size_t count(AVEncoderInterface::DataType type);
    bool waitFor(AVEncoderInterface::DataType type, size_t atLeast,
                 std::chrono::seconds timeout = std::chrono::seconds(30));

private:
    std::mutex m_mutex;
    std::condition_variable m_condition;
    std::vector<Chunk> m_chunks;
};

// Log lines of logger instance 2 ("<severity letter> <message>"), captured for the whole
// test program; clear() at the start of a test.
// Threads: the encoder's threads log into it, the test's thread reads; all under m_mutex.
class LogCapture {
public:
    static LogCapture& instance();
    void clear();
    std::vector<std::string> lines();
    bool contains(const std::string& text);
    size_t countOf(const std::string& text);

private:
    LogCapture();
    std::mutex m_mutex;
    std::vector<std::string> m_lines;
};

// H.264 Annex B NAL units of one chunk: their types, and whether every start code is
// four bytes long.
struct NalScan {
    std::vector<int> types;
    bool allStartCodesLong = true;
    bool startsWithStartCode = false;
};
NalScan scanAnnexB(const Bytes& chunk);

struct Picture {
    int width = 0;
    int height = 0;
    Bytes planes; // Y, U, V rows without padding
    // The test pattern's frame counter, read from the luma plane.
    std::optional<uint32_t> counter() const;
    bool operator==(const Picture& other) const
    {
        return width == other.width && height == other.height && planes == other.planes;
    }
};

// Decodes H.264 access units (one per element) with libavcodec.
std::vector<Picture> decodeH264(const std::vector<Bytes>& accessUnits);

struct DecodedAudio {
    int sampleRate = 0;
    int channels = 0;
    std::vector<float> firstChannel;
};
DecodedAudio decodeMp3(const std::vector<Bytes>& packets);

// Frequency of a tone by its rising zero crossings.
double measureFrequency(const std::vector<float>& samples, int sampleRate);

struct TransportStream {
    bool opened = false;
    unsigned programs = 0;
    std::vector<int> codecIds;
    std::string serviceName;
    std::string serviceProvider;
    std::vector<int64_t> pts;
    std::vector<Bytes> packets;
};
TransportStream demuxTs(const Bytes& ts);

} // namespace enctest
