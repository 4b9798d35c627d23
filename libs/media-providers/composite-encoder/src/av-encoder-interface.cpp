/*
 * Implements the shared encoder base. It holds the providers and the data handler, checks state
 * before handing start and stop to the implementation's doStart and doStop, and forwards encoded
 * chunks from the encoder thread to the handler. isRunning is set only after doStart returns, so a
 * doStart that throws leaves the encoder stopped.
 */
#include "av-encoder-interface.h"

#include <atomic>
#include <mutex>
#include <stdexcept>
#include <string>
#include <utility>

#include "plog/Log.h"

namespace {
constexpr int kEncoderLog = 2;

// Throws std::runtime_error with the condition's text quoted, the form the interface documents.
void require(bool condition, const char* text)
{
    if (!condition)
        throw std::runtime_error(std::string("Condition \"") + text + "\" failed!");
}
} // namespace

// Providers and isRunning belong to the owning thread. The handler is read on the
// encoder thread, so it sits behind handlerMutex and is called outside it.
struct AVEncoderInterface::impl_t {
    std::shared_ptr<AudioProviderInterface> audioProvider;
    std::shared_ptr<VideoProviderInterface> videoProvider;
    std::mutex handlerMutex;
    DataHandler dataHandler;
    std::atomic<bool> isRunning{false};
};

AVEncoderInterface::AVEncoderInterface()
{
    if (_impl)
        throw std::logic_error("Assertion \"!_impl\" failed!");
    _impl = std::make_unique<impl_t>();
}

AVEncoderInterface::~AVEncoderInterface() = default;

AVEncoderInterface::impl_t& AVEncoderInterface::impl() const
{
    if (!_impl)
        throw std::logic_error("Assertion \"_impl\" failed!");
    return *_impl;
}

void AVEncoderInterface::setDataHandler(DataHandler handler)
{
    LOGV;
    std::lock_guard<std::mutex> lock(impl().handlerMutex);
    impl().dataHandler = std::move(handler);
}

void AVEncoderInterface::setAudioProvider(std::shared_ptr<AudioProviderInterface> provider)
{
    LOGV;
    // Providers cannot change while running, because doStart took them.
    require(!impl().isRunning, "!impl().isRunning");
    impl().audioProvider = std::move(provider);
}

void AVEncoderInterface::setVideoProvider(std::shared_ptr<VideoProviderInterface> provider)
{
    LOGV;
    require(!impl().isRunning, "!impl().isRunning");
    impl().videoProvider = std::move(provider);
}

std::shared_ptr<AudioProviderInterface> AVEncoderInterface::getAudioProvider()
{
    LOGV;
    return impl().audioProvider;
}

std::shared_ptr<const AudioProviderInterface> AVEncoderInterface::getAudioProvider() const
{
    LOGV;
    return impl().audioProvider;
}

std::shared_ptr<VideoProviderInterface> AVEncoderInterface::getVideoProvider()
{
    LOGV;
    return impl().videoProvider;
}

std::shared_ptr<const VideoProviderInterface> AVEncoderInterface::getVideoProvider() const
{
    LOGV;
    return impl().videoProvider;
}

void AVEncoderInterface::start()
{
    LOGV;
    require(!impl().isRunning, "!impl().isRunning");
    require(static_cast<bool>(impl().audioProvider), "impl().audioProvider");
    require(static_cast<bool>(impl().videoProvider), "impl().videoProvider");
    doStart();
    impl().isRunning = true;
}

void AVEncoderInterface::stop()
{
    LOGV;
    // Stopping a stopped encoder is a no-op, while start on a running one throws.
    if (!impl().isRunning)
        return;
    doStop();
    impl().isRunning = false;
}

bool AVEncoderInterface::isRunning() const
{
    return impl().isRunning;
}

void AVEncoderInterface::pushData(const void* data, unsigned size, DataType type)
{
    LOGV_(kEncoderLog);
    // Empty or null chunks never reach the handler.
    if (size == 0 || data == nullptr)
        return;
    LOGV_(kEncoderLog) << "Produced data type: " << static_cast<int32_t>(type) << ", " << size << " bytes";
    // The handler is copied under the lock and called outside it. A replaced handler can still
    // finish a call already in progress, and the handler may itself call setDataHandler without
    // deadlocking.
    DataHandler handler;
    {
        std::lock_guard<std::mutex> lock(impl().handlerMutex);
        handler = impl().dataHandler;
    }
    if (handler)
        handler(data, size, type);
}
