#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

// The sound server side of loopback capture and of the silence renderer. Every operation
// that can fail returns false and leaves the reason in lastError(); nothing here throws.
namespace platform::pulse {

namespace detail {
class Connection;
}

// How the default output device plays: its rate and channel count.
struct SinkFormat {
    uint32_t sampleRate = 0;
    uint32_t channels = 0;
};

// The connection to the sound server that each of the classes below keeps on a libpulse loop
// thread of its own.
class ServerClient {
public:
    ServerClient(const ServerClient&) = delete;
    ServerClient& operator=(const ServerClient&) = delete;

    bool connect(std::chrono::milliseconds timeout = std::chrono::seconds(5));
    bool readDefaultSink(SinkFormat& format);
    std::string lastError() const;

protected:
    explicit ServerClient(const char* threadName);
    // Derived classes free their streams first, so the connection outlives them.
    ~ServerClient();
    detail::Connection& connection() const { return *m_connection; }

private:
    std::unique_ptr<detail::Connection> m_connection;
};

// Records what the default output device plays (its monitor, asked for by name) as
// interleaved 32-bit float stereo; the server mixes other channel counts down. When the
// default output device changes, the stream is opened anew on the new one's monitor.
//
// Threads: the loop thread owns the connection and the stream, follows the default sink and
// runs the handlers; every other operation may be called from any one thread at a time.
// When the connection is lost after open(), the loop thread reconnects with a bounded
// back-off (an attempt that gets no answer is given up after a while) and opens the
// stream again with the same format, running or not as it was last asked to be.
class MonitorCapture : public ServerClient {
public:
    class Impl;

    // A packet of captured frames, held (the loop cannot change the stream) until it goes out
    // of scope; then its frames count as read. Empty (false) when nothing is waiting.
    class Packet {
    public:
        Packet() = default;
        Packet(Packet&& other) noexcept;
        Packet& operator=(Packet&&) = delete;
        Packet(const Packet&) = delete;
        ~Packet();

        explicit operator bool() const { return m_frames > 0; }
        const void* data() const { return m_data; }
        uint32_t frames() const { return m_frames; }
        // A hole in the captured stream: the frames are silence and data() is null.
        bool silent() const { return m_data == nullptr; }

    private:
        friend class Impl;
        Impl* m_owner = nullptr;
        const void* m_data = nullptr;
        uint32_t m_frames = 0;
        bool m_peeked = false;
    };

    MonitorCapture();
    ~MonitorCapture();
    // The record stream on the default sink's monitor, 2 channels of float32 at sampleRate,
    // created paused.
    bool open(uint32_t sampleRate);

    bool start();
    bool stop();

    Packet nextPacket();
    uint32_t readableFrames();

    // Called on the loop thread whenever new frames arrived.
    void setReadableHandler(std::function<void()> handler);
    // Called on the loop thread when the connection is lost (false, reason) and when the
    // stream runs again after a reconnection (true, empty).
    void setConnectionHandler(std::function<void(bool connected, const std::string& reason)> handler);
    // Called on the loop thread whenever the stream starts recording from a monitor: at
    // open(), after a reconnection (moved false) and after the default sink changed (true).
    void setMonitorHandler(std::function<void(const std::string& sink, const std::string& monitor, bool moved)> handler);

    static constexpr uint32_t channels = 2;
    static constexpr uint32_t bytesPerSample = 4;

private:
    std::unique_ptr<Impl> m_impl;
};

// Plays zeros on the default output device so that it keeps running (and its monitor keeps
// producing frames) while nothing else plays.
//
// Threads: the loop thread owns the connection; the operations are called
// from the one thread that drives the renderer. A lost connection makes the operations fail;
// the caller opens a new player.
class SilencePlayer : public ServerClient {
public:
    SilencePlayer();
    ~SilencePlayer();
    // A paused float32 playback stream of that format on the default sink holding up to
    // bufferFrames frames.
    bool open(const SinkFormat& format, uint32_t bufferFrames);
    // Frames that fit into the buffer now (its size minus what is still queued).
    bool freeFrames(uint32_t& frames);
    bool writeZeros(uint32_t frames);
    bool start();
    bool stop();

private:
    class Impl;
    std::unique_ptr<Impl> m_impl;
};

} // namespace platform::pulse
