#include "video-provider-fpsadapter.h"

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <exception>
#include <mutex>
#include <thread>

#include "platform/process-self.h"
#include "plog/Log.h"

#include "check.h"

namespace {

using Clock = std::chrono::steady_clock;

// The latest frame and the pacing state, shared by the adapter's thread and the wrapped
// provider's sink and change handler, all under `mutex` (which also keeps pushes in
// order). The sink holds it by shared pointer, so a frame that arrives while the adapter
// is being destroyed lands here safely; it pushes through `pusher` only while started.
struct FrameSlot {
    std::mutex mutex;
    std::condition_variable wake;
    std::vector<char> lastFrame;
    unsigned lastRejectedSize = 0;

    VideoProviderFPSAdapter* pusher = nullptr;
    bool stop = false;
    Clock::time_point tick;      // the grid point the next push stands for
    // Capture on demand (a provider whose requestFrame works): a frame is asked for at a
    // tick when the picture changed, and pushed by the sink the moment it arrives.
    bool awaiting = false;       // asked, not yet arrived
    Clock::time_point askedAt;
    bool changed = true;         // the picture changed since the last request
    bool askedQuiet = false;     // the request was only to hear from a quiet provider
    bool askFailed = false;      // the provider could not be asked; try again at the tick
    bool unsent = false;         // lastFrame has not been pushed yet
    bool lastPushNew = false;    // the last push carried a new picture, not a repeat
    bool delivered = false;      // lastFrame reached the sink: a repeat may go without pixels
};

} // namespace

struct VideoProviderFPSAdapter::impl_t {
    std::shared_ptr<VideoProviderInterface> provider;
    bool started = false;
    float fps = 0;
    std::thread repeatThread;
    std::shared_ptr<FrameSlot> slot = std::make_shared<FrameSlot>();
};

VideoProviderFPSAdapter::VideoProviderFPSAdapter()
{
    VIDEO_CHECK(!_impl);
    _impl = std::make_unique<impl_t>();
}

VideoProviderFPSAdapter::~VideoProviderFPSAdapter()
{
    try {
        doStop();
    } catch (const std::exception& e) {
        LOGE << "Exception caught: " << e.what();
    }
    if (impl().provider) {
        impl().provider->setDataHandler({});
        impl().provider->setChangeHandler({});
    }
    impl().provider.reset();
}

VideoProviderFPSAdapter::impl_t& VideoProviderFPSAdapter::impl() const
{
    VIDEO_CHECK(_impl);
    return *_impl;
}

void VideoProviderFPSAdapter::setProvider(std::shared_ptr<VideoProviderInterface> provider)
{
    VIDEO_CHECK(!impl().provider);
    VIDEO_CHECK(provider);
    impl().provider = provider;
    // The provider runs its own sink, so it is alive whenever this runs; holding it
    // here even weakly could make the producer thread its last owner.
    VideoProviderInterface* source = provider.get();
    std::shared_ptr<FrameSlot> slot = impl().slot;
    provider->setDataHandler([source, slot](const void* data, unsigned size) {
        // A frame that does not match the announced format would overrun a consumer
        // that sized its buffers from the format (a monitor change does this).
        const unsigned expected = source->getFormat().frameSize();
        std::lock_guard<std::mutex> lock(slot->mutex);
        if (size != expected) {
            if (size != slot->lastRejectedSize) {
                LOGW << "Dropping frames of " << size << " bytes, the format expects " << expected;
                slot->lastRejectedSize = size;
            }
            return;
        }
        slot->lastRejectedSize = 0;
        // The answer to a request made only to hear from a quiet provider shows the
        // picture pushed already (no change came since): it is kept, the ticks go on
        // repeating, and the quiet moment goes on, so a change is still asked for at once.
        const bool samePicture = slot->askedQuiet && !slot->changed;
        slot->askedQuiet = false;
        const bool pushNow = slot->awaiting && slot->pusher && !samePicture;
        if (pushNow) {
            // Asked for: it leaves from where it lies, and only then is kept for repeats.
            slot->delivered = slot->pusher->pushFrame(data, size);
            slot->lastPushNew = true;
            slot->tick = nextFrameTick(slot->tick, Clock::now(), slot->pusher->period());
        }
        const bool answered = slot->awaiting;
        slot->awaiting = false;
        slot->lastFrame.resize(size);
        if (size > 0)
            std::memcpy(slot->lastFrame.data(), data, size);
        slot->unsent = !pushNow && !samePicture;
        if (answered)
            slot->wake.notify_all();
    });
    provider->setChangeHandler([slot] {
        std::lock_guard<std::mutex> lock(slot->mutex);
        slot->changed = true;
        slot->wake.notify_all();
    });
    if (impl().fps < 1)
        impl().fps = static_cast<float>(provider->getFormat().fps);
}

void VideoProviderFPSAdapter::setFps(float fps)
{
    VIDEO_CHECK(!impl().started);
    VIDEO_CHECK(fps > 1);
    impl().fps = fps;
}

VideoFormat VideoProviderFPSAdapter::getFormat() const
{
    VIDEO_CHECK(impl().provider);
    VideoFormat format = impl().provider->getFormat();
    format.fps = static_cast<uint32_t>(impl().fps);
    return format;
}

std::vector<VideoFormat> VideoProviderFPSAdapter::getFormats() const
{
    VIDEO_CHECK(impl().provider);
    return {getFormat()};
}

void VideoProviderFPSAdapter::setFormat(const VideoFormat&)
{
    VIDEO_CHECK(impl().provider);
    VIDEO_CHECK(!"Not supported");
}

void VideoProviderFPSAdapter::doSetFormat(const VideoFormat&)
{
    VIDEO_CHECK(false);
}

void VideoProviderFPSAdapter::doStart()
{
    VIDEO_CHECK(!impl().started);
    VIDEO_CHECK(impl().provider);
    VIDEO_CHECK(impl().fps > 1);
    impl().provider->start();
    impl().started = true;
    {
        FrameSlot& slot = *impl().slot;
        std::lock_guard<std::mutex> lock(slot.mutex);
        slot.pusher = this;
        slot.stop = false;
        slot.tick = Clock::now() + period();
        slot.awaiting = false;
        slot.changed = true;  // nothing is known of the picture yet
        slot.askedQuiet = false;
        slot.askFailed = false;
        slot.unsent = false;
        slot.lastPushNew = false;
        slot.delivered = false;
    }
    impl().repeatThread = std::thread([this] { repeatLoop(); });
}

void VideoProviderFPSAdapter::doStop()
{
    if (!impl().started)
        return;
    impl().provider->stop();
    FrameSlot& slot = *impl().slot;
    {
        // A frame in flight is pushed before this; none after it.
        std::lock_guard<std::mutex> lock(slot.mutex);
        slot.stop = true;
        slot.pusher = nullptr;
        slot.awaiting = false;
    }
    slot.wake.notify_all();
    if (impl().repeatThread.joinable())
        impl().repeatThread.join();
    {
        std::lock_guard<std::mutex> lock(slot.mutex);
        slot.lastFrame.clear();
    }
    impl().started = false;
}

Clock::duration VideoProviderFPSAdapter::period() const
{
    return std::chrono::duration_cast<Clock::duration>(
        std::chrono::duration<double>(1.0 / static_cast<double>(impl().fps)));
}

std::chrono::steady_clock::time_point nextFrameTick(std::chrono::steady_clock::time_point tick,
                                                  std::chrono::steady_clock::time_point now,
                                                  std::chrono::steady_clock::duration period)
{
    tick += period;
    if (tick < now)
        tick += ((now - tick) / period + 1) * period;
    return tick;
}

void VideoProviderFPSAdapter::repeatLoop()
{
    platform::setCurrentThreadName("vl-fps-adapter");
    // One push per tick of a grid fixed at the start, so the time a push takes does not
    // slow the rate; ticks missed during a stall are skipped, not made up in a burst.
    // With a provider that captures on demand, a tick asks for a frame only when the
    // picture changed (else the last one is repeated at once), the frame is pushed the
    // moment it arrives, and the last one stands in when it does not come within
    // `answerWait`. A change after a quiet moment (the last push was a repeat) is asked
    // for at once instead of at the tick, and its frame takes the coming tick's place:
    // still one frame per tick, but the change does not wait for the grid.
    const auto period = this->period();
    const auto answerWait = std::min<Clock::duration>(period / 2, std::chrono::milliseconds(10));
    FrameSlot& slot = *impl().slot;

    // The kept frame stands in for the tick (when it fits the format); the tick is spent
    // either way.
    const auto pushKept = [this, &slot, period](Clock::time_point now) {
        const unsigned expected = getFormat().frameSize();
        if (!slot.lastFrame.empty() && slot.lastFrame.size() == expected) {
            const auto* data = slot.lastFrame.data();
            const auto size = static_cast<unsigned>(slot.lastFrame.size());
            if (slot.unsent || !slot.delivered)
                slot.delivered = pushFrame(data, size);
            else
                pushRepeat(data, size);
            slot.lastPushNew = slot.unsent;
            slot.unsent = false;
        }
        slot.tick = nextFrameTick(slot.tick, now, period);
    };

    std::unique_lock<std::mutex> lock(slot.mutex);
    for (;;) {
        const auto deadline = slot.awaiting ? slot.askedAt + answerWait : slot.tick;
        slot.wake.wait_until(lock, deadline, [&slot] {
            return slot.stop || (!slot.awaiting && slot.changed && !slot.lastPushNew);
        });
        if (slot.stop)
            return;
        const auto now = Clock::now();
        if (slot.awaiting) {
            if (now < slot.askedAt + answerWait)
                continue;
            // The frame asked for is late: the last one stands in for this tick.
            slot.awaiting = false;
            pushKept(now);
            continue;
        }
        const bool due = now >= slot.tick;
        // A quiet picture is asked for now and then all the same: a provider that stopped
        // answering is noticed by the provider itself only when it is asked.
        const bool quietTooLong = due && now - slot.askedAt >= kQuietAskInterval;
        if ((slot.changed && (due || !slot.lastPushNew)) || (due && (slot.askFailed || quietTooLong))) {
            const bool quiet = !slot.changed;
            slot.changed = false;
            slot.askFailed = !impl().provider->requestFrame();
            slot.askedQuiet = quiet && !slot.askFailed;
            if (!slot.askFailed) {
                slot.awaiting = true;
                slot.askedAt = now;
                continue;
            }
        }
        if (due)
            pushKept(now);
    }
}
