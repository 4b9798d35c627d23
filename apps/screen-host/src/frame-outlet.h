#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "platform/frame-channel.h"

// The sending end of the frame channel as screen-host sees it.
// Threads: made and dropped by the RPC thread, sent on by the capture thread; FrameOutlet's
// mutex keeps the two apart.
class FrameChannelSender {
public:
    virtual ~FrameChannelSender() = default;
    // Publishes one whole frame without waiting; false when the channel refused it. The
    // shared-memory channel takes BGRX pixels and makes them opaque BGRA as it copies.
    virtual bool send(const void* data, std::size_t size) = 0;

    // Capture on demand: a receiver that drives the channel asks for each frame it wants
    // (Asked: capture now; Driven: nobody asked, capture nothing; Undriven: nobody drives,
    // capture on the own pace).
    using Demand = fc::Demand;
    // Waits at most until `deadline`; on the sending thread.
    virtual Demand waitForDemand(std::chrono::steady_clock::time_point deadline) = 0;
    // The picture changed after the last frame sent. Any thread.
    virtual void noteChange() = 0;
};

// Where captured frames leave screen-host: the ready flag, the size velmor-link expects
// and the channel, kept consistent between the RPC thread (setup, update), the monitor
// watcher (clearReady) and the capture thread (sendFrame). A frame is sent once and
// never waited for. While not ready (or without a channel) frames are dropped quietly;
// one larger than expected or refused by the channel is dropped and counted, with at
// most one warning a second.
// Threads: the channel is replaced only under m_mutex, which sendFrame holds while it
// sends, so a channel is never closed under a frame in flight; waitForDemand (capture
// thread) and noteChange (change watcher) hold a reference of their own instead, taken
// under m_channelMutex, so they neither wait for a frame in flight nor delay one.
class FrameOutlet {
public:
    using ChannelFactory = std::function<std::unique_ptr<FrameChannelSender>(const std::string& name)>;

    // Frame sizes beyond this are no frames this program can produce.
    static constexpr int64_t kMaxFrameSize = int64_t{1} << 30;

    explicit FrameOutlet(ChannelFactory factory);
    ~FrameOutlet();
    FrameOutlet(const FrameOutlet&) = delete;
    FrameOutlet& operator=(const FrameOutlet&) = delete;

    // Opens channel `name` (closing the previous one first) and becomes ready. Throws
    // std::runtime_error for a size outside 0..kMaxFrameSize, an empty name, a channel
    // that cannot be opened, or an outlet that was closed; the outlet is then not ready.
    void setup(int64_t size, const std::string& name);
    // New expected size, same channel; ready again (even without a channel). Throws for a
    // size out of range or an outlet that was closed.
    void update(int64_t size);
    void clearReady();
    bool isReady() const { return m_ready.load(); }
    // screen-host is ending: the channel closes (and its name goes) as soon as no frame is
    // in flight and no other thread holds it; frames are dropped from now on, and no
    // channel is opened again (a call already being served when the end came would
    // otherwise leave one behind if the end is then cut short).
    void close();

    void sendFrame(const void* data, unsigned size);
    // As FrameChannelSender; without a ready channel, waits for the deadline and answers
    // Undriven (frames are then dropped anyway).
    FrameChannelSender::Demand waitForDemand(std::chrono::steady_clock::time_point deadline);
    void noteChange();

    uint64_t framesSent() const { return m_sent.load(); }
    uint64_t framesDropped() const { return m_dropped.load(); }

private:
    static uint32_t checkedSize(int64_t size);
    void drop(const char* reason, unsigned size);
    std::shared_ptr<FrameChannelSender> channel();
    // Not ready, no channel; the caller holds m_mutex.
    void dropChannel();
    // Throws once close() has been called; the caller holds m_mutex.
    void refuseWhenClosed() const;

    ChannelFactory m_factory;
    std::atomic<bool> m_ready{false};
    std::atomic<uint32_t> m_expectedSz{0};
    std::mutex m_mutex;
    std::mutex m_channelMutex;
    std::shared_ptr<FrameChannelSender> m_channel;
    bool m_closed = false;  // under m_mutex
    std::atomic<uint64_t> m_sent{0};
    std::atomic<uint64_t> m_dropped{0};
    std::chrono::steady_clock::time_point m_lastWarning{};
};

// The shared-memory channel of libs/platform/frame-channel behind FrameChannelSender.
std::unique_ptr<FrameChannelSender> openSharedMemoryChannel(const std::string& name);
