/*
 * Carries captured frames from the capture thread into a named frame channel that RPC calls can
 * open, resize or close at any time. SharedMemorySender adapts fc::FrameSender to
 * FrameChannelSender, and FrameOutlet holds the current sender as a shared_ptr behind two locks.
 * m_mutex covers setup, update, close and each sendFrame, while m_channelMutex guards only the
 * pointer, so the demand and change calls can take their own copy without waiting. Ready, expected
 * size and the counters are atomics, so they can be read without a lock.
 */
#include "frame-outlet.h"

#include <stdexcept>
#include <thread>
#include <utility>

#include "platform/frame-channel.h"
#include "platform/x11-capture.h"
#include "plog/Log.h"
#include "util-ex.h"

namespace {

class SharedMemorySender : public FrameChannelSender {
public:
    explicit SharedMemorySender(const std::string& name) : m_sender(name) {}
    bool send(const void* data, std::size_t size) override
    {
        // fc::FrameSender gets the frame size and a callback that fills its destination from data
        // via copyWithOpaqueAlpha; its bool result is passed back as the channel's acceptance.
        return m_sender.send(size, [data, size](uint8_t* destination) {
            platform::x11::copyWithOpaqueAlpha(destination, static_cast<const uint8_t*>(data), size);
        });
    }

    Demand waitForDemand(std::chrono::steady_clock::time_point deadline) override
    {
        return m_sender.waitForDemand(deadline);
    }
    void noteChange() override { m_sender.noteChange(); }

private:
    fc::FrameSender m_sender;
};

} // namespace

std::unique_ptr<FrameChannelSender> openSharedMemoryChannel(const std::string& name)
{
    return std::make_unique<SharedMemorySender>(name);
}

FrameOutlet::FrameOutlet(ChannelFactory factory) : m_factory(std::move(factory)) {}

FrameOutlet::~FrameOutlet() = default;

uint32_t FrameOutlet::checkedSize(int64_t size)
{
    // A 1920x1080 BGRX frame of 8294400 bytes passes, as does exactly 2^30. Both -1 and 2^30+1
    // throw, so the cast below always fits uint32_t.
    if (size < 0 || size > kMaxFrameSize)
        throw std::runtime_error("Frame size out of range: " + std::to_string(size));
    return static_cast<uint32_t>(size);
}

void FrameOutlet::setup(int64_t size, const std::string& name)
{
    // Size and name are checked before locking, so a bad call throws without touching the current
    // channel, size or ready flag.
    const uint32_t expected = checkedSize(size);
    if (name.empty() || name.size() > 255)
        throw std::runtime_error("Bad frame channel name");
    std::lock_guard<std::mutex> lock(m_mutex);
    refuseWhenClosed();
    // The old sender goes first: a channel of the same name cannot have two senders.
    dropChannel();
    // If the factory throws here, the old channel is already gone and ready is false; the
    // exception leaves with m_mutex released by the guard.
    auto fresh = m_factory(name);
    {
        // The new sender is built outside m_channelMutex, so waitForDemand and noteChange are kept
        // out only for the pointer swap.
        std::lock_guard<std::mutex> channelLock(m_channelMutex);
        m_channel = std::move(fresh);
    }
    m_expectedSz = expected;
    // Ready is set last, after size and channel, so sendFrame never sees ready with a stale size.
    m_ready = true;
    LOGI << "Frame channel \"" << UtilEx::escapeControlChars(name) << "\" open, frame size " << expected;
}

void FrameOutlet::update(int64_t size)
{
    const uint32_t expected = checkedSize(size);
    std::lock_guard<std::mutex> lock(m_mutex);
    refuseWhenClosed();
    m_expectedSz = expected;
    // Ready even before any channel was opened; frames then still find none and are dropped.
    m_ready = true;
    LOGI << "Frame size " << expected << (m_channel ? "" : " (no channel yet)");
}

void FrameOutlet::clearReady()
{
    // This is an atomic store without m_mutex, so a frame already past the locked check in
    // sendFrame still goes out.
    m_ready = false;
}

void FrameOutlet::close()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    // Closed is set under the same lock as the drop, so a setup or update queued on m_mutex throws
    // instead of reopening.
    m_closed = true;
    dropChannel();
}

void FrameOutlet::refuseWhenClosed() const
{
    if (m_closed)
        throw std::runtime_error("Screen-Host is ending: no frame channel is opened any more");
}

void FrameOutlet::dropChannel()
{
    // Ready is cleared before the reset so the unlocked checks in sendFrame and waitForDemand stop
    // early. The sender is destroyed only when the last shared_ptr copy is released.
    m_ready = false;
    std::lock_guard<std::mutex> channelLock(m_channelMutex);
    m_channel.reset();
}

void FrameOutlet::sendFrame(const void* data, unsigned size)
{
    // This is a lock-free fast path while not ready; it is rechecked under m_mutex because setup
    // or close may run in between.
    if (!m_ready)
        return;
    std::lock_guard<std::mutex> lock(m_mutex);
    if (!m_ready || !m_channel)
        return;
    // With 1000 bytes announced, a 1080p frame of 8294400 bytes is dropped here.
    if (size > m_expectedSz) {
        drop("larger than the announced size", size);
        return;
    }
    if (!m_channel->send(data, size)) {
        drop("refused by the channel", size);
        return;
    }
    ++m_sent;
}

std::shared_ptr<FrameChannelSender> FrameOutlet::channel()
{
    std::lock_guard<std::mutex> lock(m_channelMutex);
    return m_channel;
}

FrameChannelSender::Demand FrameOutlet::waitForDemand(std::chrono::steady_clock::time_point deadline)
{
    // The shared_ptr copy keeps the sender alive through a long wait after m_channelMutex is
    // released.
    const auto current = m_ready ? channel() : nullptr;
    if (!current) {
        // Sleeping to the deadline keeps the capture loop at its own pace instead of spinning.
        std::this_thread::sleep_until(deadline);
        return FrameChannelSender::Demand::Undriven;
    }
    return current->waitForDemand(deadline);
}

void FrameOutlet::noteChange()
{
    if (const auto current = channel())
        current->noteChange();
}

void FrameOutlet::drop(const char* reason, unsigned size)
{
    // Every drop is counted. m_lastWarning is touched only from sendFrame under m_mutex, so 100
    // drops within a second give one warning that carries the running count.
    const uint64_t dropped = ++m_dropped;
    const auto now = std::chrono::steady_clock::now();
    if (now - m_lastWarning >= std::chrono::seconds(1)) {
        m_lastWarning = now;
        LOGW << "Frame of " << size << " bytes dropped, " << reason << " (expected " << m_expectedSz.load()
             << "); dropped so far: " << dropped;
    }
}
