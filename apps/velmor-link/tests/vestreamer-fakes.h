#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "av-encoder-interface.h"
#include "streamer-interface.h"
#include "video-provider-interface.h"

// Small stand-ins that let VeStreamer's wiring be tested without FFmpeg or sockets.
// Threads: everything on the test's main thread unless a test says otherwise.

// Encoder that produces exactly the chunks the test hands it.
class FakeEncoder : public AVEncoderInterface {
public:
    struct Log {
        int starts = 0;
        int stops = 0;
        bool failStart = false;
        // Not kept alive by the log: a provider that the stream dropped must go.
        std::weak_ptr<AudioProviderInterface> startedAudio;
        std::weak_ptr<VideoProviderInterface> startedVideo;
    };

    void setVideoBitrate(int value) override
    {
        m_bitrate = value;
        if (failSettings)
            throw std::runtime_error("Condition \"status\" failed!");
    }
    int videoBitrate() override { return m_bitrate; }
    int resolutionFactor() const { return m_factor; }
    void setResolutionFactor(int value) { m_factor = value < 20 ? 20 : value > 100 ? 100 : value; }
    bool allowSliceThreading() const { return m_slices; }
    void setAllowSliceThreading(bool value) { m_slices = value; }
    void setFailureHandler(std::function<void(const std::string&)> handler) { m_failure = std::move(handler); }
    void releaseBuffers() {}

    void produce(const std::string& bytes, DataType type) { pushData(bytes.data(), unsigned(bytes.size()), type); }
    void fail() { m_failure("Error: Encoding failed. Failed condition:ret >= 0"); }

    std::shared_ptr<Log> log = std::make_shared<Log>();
    bool failSettings = false;

protected:
    void doStart() override
    {
        if (log->failStart)
            throw std::runtime_error("Condition \"status\" failed!");
        ++log->starts;
        log->startedAudio = getAudioProvider();
        log->startedVideo = getVideoProvider();
    }
    void doStop() override { ++log->stops; }

private:
    int m_bitrate = 4000000;
    int m_factor = 100;
    bool m_slices = false;
    std::function<void(const std::string&)> m_failure;
};

// Streamer that records what it is asked to do; thread-safe because UDP sends come from
// the encoder's thread.
class FakeStreamer : public StreamerInterface {
public:
    struct Sent {
        std::string bytes;
        std::string host;
        int port;
    };
    struct Log {
        std::mutex mutex;
        std::vector<std::vector<int>> starts;
        std::vector<Sent> sends;
        int closes = 0;
        bool failStart = false;
        std::vector<Sent> takeSends()
        {
            std::lock_guard<std::mutex> lock(mutex);
            return std::move(sends);
        }
    };

    // tcp: like the TCP streamer, packet size and retry count are fixed.
    FakeStreamer(std::shared_ptr<Log> log, int packetSize, int retryCount, bool tcp)
        : m_log(std::move(log)), m_packetSize(packetSize), m_retryCount(retryCount), m_tcp(tcp)
    {
    }

    void start(const std::vector<int>& ports) override
    {
        std::lock_guard<std::mutex> lock(m_log->mutex);
        m_log->starts.push_back(ports);
        if (m_log->failStart)
            throw std::runtime_error("Error: Can't initialize server on requested port. Failed condition:ok");
    }
    void send(const void* data, unsigned size, const char* host, int port) override
    {
        {
            std::lock_guard<std::mutex> lock(m_log->mutex);
            m_log->sends.push_back({std::string(static_cast<const char*>(data), size), host, port});
        }
        notifyStats(int(size), 0);
    }
    void close() override
    {
        std::lock_guard<std::mutex> lock(m_log->mutex);
        ++m_log->closes;
    }
    void setPacketSize(int size) override
    {
        if (!m_tcp)
            m_packetSize = size;
    }
    int packetSize() const override { return m_packetSize; }
    void setRetryCount(int count) override
    {
        if (!m_tcp)
            m_retryCount = count;
    }
    int retryCount() const override { return m_retryCount; }

private:
    std::shared_ptr<Log> m_log;
    std::atomic<int> m_packetSize;
    std::atomic<int> m_retryCount;
    bool m_tcp;
};

// A screen that the test can change or lose at will.
class FakeVideoProvider : public VideoProviderInterface {
public:
    FakeVideoProvider()
    {
        setFormats({VideoFormat{64, 48, 60, 4, 1}});
        setCurrentFormat(VideoFormat{64, 48, 60, 4, 1});
    }
    void changeFormat() { notifyFormatChanged(); }
    std::atomic<bool> lost{false};

protected:
    void doStart() override {}
    void doStop() override {}
    void doSetFormat(const VideoFormat&) override {}
};
