/*
 * Base for video providers: it keeps the current and listed formats, the handlers and the started
 * flag, each behind its own lock. Subclasses supply doStart, doStop and doSetFormat and hand
 * frames to pushFrame or pushRepeat. Those calls reach a handler only while started. Handlers are
 * copied under the lock and called after it is released, so a handler may call back into this
 * object without deadlocking.
 */
#include "video-provider-interface.h"

#include <atomic>
#include <mutex>
#include <utility>

#include "plog/Log.h"

#include "check.h"

namespace {
// Records of the provider interfaces go to an instance that no program creates.
constexpr int kLog = 4;
} // namespace

bool VideoFormat::isValid() const
{
    return width != 0 && height != 0 && fps != 0 && bytesPerPixelNum != 0 && bytesPerPixelDen != 0;
}

uint32_t VideoFormat::frameSize() const
{
    // A zero denominator yields 0 instead of dividing by zero, so an unset format has no frame
    // size.
    if (bytesPerPixelDen == 0)
        return 0;
    const uint32_t area = width * height;
    // Multiplying before dividing keeps fractional pixel sizes exact: 640x480 at 3/2 gives 307200
    // * 3 / 2 = 460800 bytes.
    const uint32_t scaled = area * bytesPerPixelNum;
    return scaled / bytesPerPixelDen;
}

bool VideoFormat::operator==(const VideoFormat& other) const
{
    // fps is compared too, so a format that differs only in fps still counts as a change in
    // setFormat.
    return width == other.width && height == other.height && fps == other.fps &&
           bytesPerPixelNum == other.bytesPerPixelNum && bytesPerPixelDen == other.bytesPerPixelDen;
}

// Lifecycle lock: isStarted's writers and the start/stop/setFormat hooks. Handler lock:
// dataHandler, formatChangedHandler, changeHandler, repeatHandler. State lock: formats, currentFormat. The state lock
// is taken under the lifecycle lock, never the other way round; the handler lock alone.
struct VideoProviderInterface::impl_t {
    std::mutex lifecycleMutex;
    std::mutex handlerMutex;
    std::mutex stateMutex;
    DataHandler dataHandler;
    FormatChangedHandler formatChangedHandler;
    ChangeHandler changeHandler;
    RepeatHandler repeatHandler;
    std::vector<VideoFormat> formats;
    VideoFormat currentFormat;
    // Written under the lifecycle lock, read by producer threads without it.
    std::atomic<bool> isStarted{false};

    std::unique_lock<std::mutex> lockLifecycle() { return std::unique_lock<std::mutex>(lifecycleMutex); }
    std::unique_lock<std::mutex> lockHandlers() { return std::unique_lock<std::mutex>(handlerMutex); }
    std::unique_lock<std::mutex> lockState() { return std::unique_lock<std::mutex>(stateMutex); }

    // A copy of `handler` to call outside the lock while started; an empty one otherwise.
    template <class Handler>
    Handler whileStarted(const Handler& handler)
    {
        auto lock = lockHandlers();
        // The flag is read under the handler lock, so a setter running at the same moment either
        // comes before the copy or after it.
        return isStarted ? handler : Handler();
    }
};

VideoProviderInterface::VideoProviderInterface()
{
    LOGD_(kLog);
    VIDEO_CHECK(!_impl);
    _impl = std::make_unique<impl_t>();
}

VideoProviderInterface::~VideoProviderInterface()
{
    LOGD_(kLog);
}

VideoProviderInterface::impl_t& VideoProviderInterface::impl() const
{
    VIDEO_CHECK(_impl);
    return *_impl;
}

void VideoProviderInterface::start()
{
    LOGI_(kLog);
    auto lifecycle = impl().lockLifecycle();
    VIDEO_CHECK(!impl().isStarted);
    // An all-zero or partly zero format cannot start.
    VIDEO_CHECK(getFormat().isValid());
    doStart();
    // Set only after doStart returns, so frames pushed during doStart are dropped, and a throwing
    // doStart leaves the provider stopped.
    impl().isStarted = true;
}

void VideoProviderInterface::stop()
{
    stopAndRun({});
}

void VideoProviderInterface::stopAndRun(const std::function<void()>& whileStopped)
{
    LOGI_(kLog);
    auto lifecycle = impl().lockLifecycle();
    if (impl().isStarted)
        doStop();
    impl().isStarted = false;
    // This still runs under the lifecycle lock, so no start can come between the stop and this
    // callback.
    if (whileStopped)
        whileStopped();
}

bool VideoProviderInterface::isStarted() const
{
    return impl().isStarted;
}

void VideoProviderInterface::setDataHandler(DataHandler handler)
{
    auto lock = impl().lockHandlers();
    impl().dataHandler = std::move(handler);
}

void VideoProviderInterface::setFormatChangedHandler(FormatChangedHandler handler)
{
    auto lock = impl().lockHandlers();
    impl().formatChangedHandler = std::move(handler);
}

void VideoProviderInterface::setChangeHandler(ChangeHandler handler)
{
    auto lock = impl().lockHandlers();
    impl().changeHandler = std::move(handler);
}

void VideoProviderInterface::setRepeatHandler(RepeatHandler handler)
{
    auto lock = impl().lockHandlers();
    impl().repeatHandler = std::move(handler);
}

bool VideoProviderInterface::requestFrame()
{
    // Without on-demand capture, false tells the caller that no request was made.
    return false;
}

std::vector<VideoFormat> VideoProviderInterface::getFormats() const
{
    auto lock = impl().lockState();
    return impl().formats;
}

void VideoProviderInterface::setFormat(const VideoFormat& format)
{
    auto lifecycle = impl().lockLifecycle();
    auto lock = impl().lockState();
    VIDEO_CHECK(!impl().isStarted);
    // An unchanged format skips doSetFormat, and currentFormat changes only if doSetFormat does
    // not throw.
    if (format == impl().currentFormat)
        return;
    doSetFormat(format);
    impl().currentFormat = format;
}

VideoFormat VideoProviderInterface::getFormat() const
{
    auto lock = impl().lockState();
    return impl().currentFormat;
}

void VideoProviderInterface::setFormats(std::vector<VideoFormat> formats)
{
    auto lock = impl().lockState();
    impl().formats = std::move(formats);
}

void VideoProviderInterface::setCurrentFormat(const VideoFormat& format)
{
    auto lock = impl().lockState();
    impl().currentFormat = format;
}

bool VideoProviderInterface::pushFrame(const void* data, unsigned size)
{
    LOGV_(kLog);
    const DataHandler sink = impl().whileStarted(impl().dataHandler);
    // False means the frame went nowhere: the provider is stopped or has no data handler.
    if (!sink)
        return false;
    sink(data, size);
    return true;
}

bool VideoProviderInterface::pushRepeat(const void* data, unsigned size)
{
    const RepeatHandler repeat = impl().whileStarted(impl().repeatHandler);
    // With no repeat handler, a repeat is delivered as a full frame with the same pixels.
    if (!repeat)
        return pushFrame(data, size);
    repeat();
    return true;
}

void VideoProviderInterface::notifyFormatChanged()
{
    FormatChangedHandler handler;
    {
        // Unlike the other handlers, this one is not gated on isStarted, so owners hear of format
        // changes even while stopped.
        auto lock = impl().lockHandlers();
        handler = impl().formatChangedHandler;
    }
    if (handler)
        handler();
}

void VideoProviderInterface::notifyChange()
{
    const ChangeHandler handler = impl().whileStarted(impl().changeHandler);
    if (handler)
        handler();
}
