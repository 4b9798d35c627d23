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
#include "frame-buffer.h"
#include "frame-pacing.h"

namespace {

using Clock = std::chrono::steady_clock;

// The latest frame and the pacing state, shared by the adapter's thread and the wrapped
// provider's sink and change handler, all under `mutex` (which also keeps pushes in
// order). The sink holds it by shared pointer, so a frame that arrives while the adapter
// is being destroyed lands here safely; it pushes through `pusher` only while started.
// `lastFrame` is one buffer per frame size, filled in place by each frame and kept across
// stop and start.
struct FrameSlot {
    std::mutex mutex;
    std::condition_variable wake;
    std::vector<char> lastFrame;
    unsigned lastRejectedSize = 0;

    VideoProviderFPSAdapter* pusher = nullptr;
    bool stop = false;
    FramePacing pacing;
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
        const bool awaited = slot->pacing.awaiting;
        slot->pacing.frameArrived();
        // The frame asked for leaves from where it lies, and only then is kept for repeats;
        // any other waits for the adapter's thread.
        const auto now = Clock::now();
        const bool pushNow = slot->pusher && slot->pacing.answered
            && decidePacing(slot->pacing, now).action == PacingStep::PushFrame;
        if (pushNow)
            slot->pacing.pushed(now, true, slot->pusher->pushFrame(data, size));
        fitFrameBuffer(slot->lastFrame, size);
        if (size > 0)
            std::memcpy(slot->lastFrame.data(), data, size);
        if (awaited)
            slot->wake.notify_all();
    });
    provider->setChangeHandler([slot] {
        std::lock_guard<std::mutex> lock(slot->mutex);
        slot->pacing.changeReported();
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
        slot.pacing.start(Clock::now(), period());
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
    }
    slot.wake.notify_all();
    if (impl().repeatThread.joinable())
        impl().repeatThread.join();
    {
        // Emptied, not freed: the next run of the same format keeps its frames in it.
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

void VideoProviderFPSAdapter::repeatLoop()
{
    platform::setCurrentThreadName("vl-fps-adapter");
    FrameSlot& slot = *impl().slot;
    std::unique_lock<std::mutex> lock(slot.mutex);
    while (!slot.stop) {
        const auto now = Clock::now();
        const auto* kept = slot.lastFrame.data();
        const auto keptSize = static_cast<unsigned>(slot.lastFrame.size());
        slot.pacing.kept = keptSize > 0 && keptSize == getFormat().frameSize();
        const PacingStep step = decidePacing(slot.pacing, now);
        switch (step.action) {
        case PacingStep::Ask: {
            slot.pacing.asking(now);
            // Outside the lock: a provider may answer on this very thread.
            lock.unlock();
            const bool accepted = impl().provider->requestFrame();
            lock.lock();
            slot.pacing.askAnswered(accepted);
            break;
        }
        case PacingStep::PushFrame:
            slot.pacing.pushed(now, true, pushFrame(kept, keptSize));
            break;
        case PacingStep::PushRepeat:
            slot.pacing.pushed(now, false, pushRepeat(kept, keptSize));
            break;
        case PacingStep::PassTick:
            slot.pacing.tickPassed(now);
            break;
        case PacingStep::Wait:
            slot.wake.wait_until(lock, step.until);
            break;
        }
    }
}
