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

// The copy of the latest frame. The wrapped provider's sink holds it by shared pointer,
// so a frame that arrives while the adapter is being destroyed lands here safely.
struct FrameSlot {
    std::mutex frameMutex;
    std::vector<char> lastFrame;
    unsigned lastRejectedSize = 0;
};

} // namespace

struct VideoProviderFPSAdapter::impl_t {
    std::shared_ptr<VideoProviderInterface> provider;
    bool started = false;
    bool stopRepeat = false;
    float fps = 0;
    std::mutex waitMutex;
    std::condition_variable waitCv;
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
    if (impl().provider)
        impl().provider->setDataHandler({});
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
        std::lock_guard<std::mutex> lock(slot->frameMutex);
        if (size != expected) {
            if (size != slot->lastRejectedSize) {
                LOGW << "Dropping frames of " << size << " bytes, the format expects " << expected;
                slot->lastRejectedSize = size;
            }
            return;
        }
        slot->lastRejectedSize = 0;
        slot->lastFrame.resize(size);
        if (size > 0)
            std::memcpy(slot->lastFrame.data(), data, size);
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
        std::lock_guard<std::mutex> lock(impl().waitMutex);
        impl().stopRepeat = false;
    }
    impl().repeatThread = std::thread([this] { repeatLoop(); });
}

void VideoProviderFPSAdapter::doStop()
{
    if (!impl().started)
        return;
    impl().provider->stop();
    {
        std::lock_guard<std::mutex> lock(impl().waitMutex);
        impl().stopRepeat = true;
    }
    impl().waitCv.notify_all();
    if (impl().repeatThread.joinable())
        impl().repeatThread.join();
    {
        std::lock_guard<std::mutex> lock(impl().slot->frameMutex);
        impl().slot->lastFrame.clear();
    }
    impl().started = false;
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
    // The ticks lie on a grid fixed at the start, so the time a push takes does not slow
    // the rate; ticks missed during a stall are skipped, not made up in a burst.
    using Clock = std::chrono::steady_clock;
    const auto period = std::chrono::duration_cast<Clock::duration>(
        std::chrono::duration<double>(1.0 / static_cast<double>(impl().fps)));
    FrameSlot& slot = *impl().slot;

    auto tick = Clock::now() + period;
    std::unique_lock<std::mutex> waitLock(impl().waitMutex);
    for (;;) {
        if (impl().waitCv.wait_until(waitLock, tick, [this] { return impl().stopRepeat; }))
            return;
        {
            const unsigned expected = getFormat().frameSize();
            std::lock_guard<std::mutex> frameLock(slot.frameMutex);
            if (!slot.lastFrame.empty() && slot.lastFrame.size() == expected)
                pushFrame(slot.lastFrame.data(), static_cast<unsigned>(slot.lastFrame.size()));
        }
        tick = nextFrameTick(tick, Clock::now(), period);
    }
}
