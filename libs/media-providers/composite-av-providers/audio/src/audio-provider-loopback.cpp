/*
 * Captures the default output's monitor and wakes the encoder when frames arrive. The constructor
 * starts the silence helper, connects, chooses a rate and opens the capture, whose readable
 * callback sets the audio event in WatchEvents. doStart starts the capture and the watch thread,
 * which calls notify for each event and, after a second with none, drains and then polls every 2
 * ms. The encoder's getBuffer pulls packets from the capture through pending. doStop signals stop,
 * joins the watcher, then stops the capture and discards what remains.
 */
#include "audio-provider-loopback.h"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "audio-provider-loopback-helper.h"
#include "init-com.h"
#include "loopback-check.h"
#include "loopback-packets.h"
#include "platform/process-self.h"
#include "platform/pulse-audio.h"
#include "plog/Log.h"
#include "util-ex.h"

namespace {

constexpr int kLogBuffer = 4;
constexpr uint32_t kFallbackRate = 48000;
constexpr std::chrono::milliseconds kEventTimeout{1000};
constexpr std::chrono::milliseconds kPollInterval{2};

// Two auto-reset events waited on together: each set wakes one wait, stop first. Set from
// the owner's and the sound server's threads, waited on by the watch thread.
class WatchEvents {
public:
    enum class Result { stop, audio, timeout };

    void setStop() { set(m_stop); }
    void setAudio() { set(m_audio); }

    void reset()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_stop = m_audio = false;
    }

    Result wait(std::chrono::milliseconds timeout)
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        // The predicate guards against spurious wake-ups and catches an event set before this wait
        // began.
        if (!m_cv.wait_for(lock, timeout, [this] { return m_stop || m_audio; }))
            return Result::timeout;
        // Stop is checked first, so when both are set it wins and the audio event stays set for a
        // later wait.
        if (std::exchange(m_stop, false))
            return Result::stop;
        m_audio = false;
        return Result::audio;
    }

    // Waits for the stop event alone; true (and reset) when it is set.
    bool waitStop(std::chrono::milliseconds timeout)
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        if (!m_cv.wait_for(lock, timeout, [this] { return m_stop; }))
            return false;
        m_stop = false;
        return true;
    }

private:
    void set(bool& event)
    {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            event = true;
        }
        // Notifying outside the lock lets the woken thread take the mutex at once.
        m_cv.notify_all();
    }

    std::mutex m_mutex;
    std::condition_variable m_cv;
    bool m_stop = false;
    bool m_audio = false;
};

// Runs on the sound server's loop thread.
void logConnectionChange(bool connected, const std::string& reason)
{
    if (connected)
        LOGI << "Sound server connection restored, loopback capture continues";
    else
        LOGW << "Sound server connection lost (" << reason << "), reconnecting";
}

// Runs on the sound server's loop thread. The names come from the sound server.
void logMonitor(const std::string& sink, const std::string& monitor, bool moved)
{
    if (moved)
        LOGI << "Default output device changed to " << UtilEx::escapeControlChars(sink)
             << ", loopback capture moves to " << UtilEx::escapeControlChars(monitor);
    else
        LOGI << "Loopback capture records " << UtilEx::escapeControlChars(monitor)
             << ", the monitor of the default output device " << UtilEx::escapeControlChars(sink);
}

[[noreturn]] void fail(platform::pulse::MonitorCapture& capture, const char* text)
{
    LOGE << "Sound server: " << capture.lastError();
    throw std::runtime_error(text);
}

} // namespace

struct AudioProviderLoopback::impl_t {
    // Declared first, so it is made before and destroyed after every member that follows.
    std::shared_ptr<void> comGuard = initCom();
    bool isStarted = false;
    // Placed before the capture, so the silence is playing when the monitor is opened and is
    // destroyed only after the capture.
    AudioProviderLoopbackHelper silenceRenderer;
    // Before the capture: its loop thread sets the audio event until the capture is gone.
    WatchEvents events;
    platform::pulse::MonitorCapture capture;
    std::vector<char> pending;
    std::thread watcher;
};

void AudioProviderLoopback::initImpl()
{
    loopback::check(!_impl, "!_impl");
    _impl = std::make_unique<impl_t>();
}

AudioProviderLoopback::impl_t& AudioProviderLoopback::impl()
{
    loopback::check(static_cast<bool>(_impl), "_impl");
    return *_impl;
}

uint32_t AudioProviderLoopback::captureRateFor(uint32_t deviceRate)
{
    switch (deviceRate) {
    case 8000: case 11025: case 12000:
    case 16000: case 22050: case 24000:
    case 32000: case 44100: case 48000:
        // A rate in this list is kept: 44100 stays 44100, while 96000 or 88200 becomes 48000.
        return deviceRate;
    default:
        return kFallbackRate;
    }
}

AudioProviderLoopback::AudioProviderLoopback()
{
    initImpl();
    // If anything below throws, _impl is destroyed with the half-built object and the helper's
    // destructor stops the silence thread.
    impl().silenceRenderer.start();

    auto& capture = impl().capture;
    if (!capture.connect())
        fail(capture, "Condition \"!FAILED(hr)\" failed!");
    platform::pulse::SinkFormat device;
    if (!capture.readDefaultSink(device))
        fail(capture, "Condition \"!FAILED(hr) && impl().pDevice\" failed!");
    // The server mixes any channel count down to the two channels asked for here.
    const uint32_t rate = captureRateFor(device.sampleRate);
    capture.setMonitorHandler(&logMonitor);
    if (!capture.open(rate))
        fail(capture, "Condition \"!FAILED(hr)\" failed!");
    WatchEvents* events = &impl().events;
    // The handler holds the address of events, which stays valid because events is destroyed after
    // capture.
    capture.setReadableHandler([events] { events->setAudio(); });
    capture.setConnectionHandler(&logConnectionChange);

    const AudioFormat format{rate, platform::pulse::MonitorCapture::channels,
                             platform::pulse::MonitorCapture::bytesPerSample};
    setFormats({format});
    // Set directly rather than through setFormat, which would call doSetFormat and throw.
    setCurrentFormat(format);
}

AudioProviderLoopback::~AudioProviderLoopback()
{
    try {
        // Stopping here, while the derived object is whole, joins the watch thread before impl_t
        // is destroyed; exceptions are logged because a destructor must not throw.
        doStop();
    } catch (const std::exception& e) {
        LOGE << "Exception caught: " << e.what();
    }
}

void AudioProviderLoopback::doStart()
{
    loopback::check(!impl().isStarted, "!impl().isStarted");
    impl().isStarted = true;
    try {
        if (!impl().capture.start()) {
            LOGE << "Sound server: " << impl().capture.lastError();
            throw std::runtime_error("Error: Can't start audio client!. Failed condition:!FAILED(hr)");
        }
        // Clears a stop or audio event left over from a previous run, so the new watcher neither
        // quits at once nor wakes for stale audio.
        impl().events.reset();
        impl().watcher = std::thread(&AudioProviderLoopback::watchThread, this);
    } catch (...) {
        impl().isStarted = false;
        throw;
    }
}

void AudioProviderLoopback::doStop()
{
    if (!impl().isStarted)
        return;
    impl().isStarted = false;
    // The watcher is joined before the capture stops, so no getBuffer from the watch thread
    // overlaps stop or the flush.
    impl().events.setStop();
    if (impl().watcher.joinable())
        impl().watcher.join();
    impl().capture.stop();
    flush();
    impl().pending.clear();
}

void AudioProviderLoopback::doSetFormat(const AudioFormat&)
{
    // The only format is the one the constructor set, and setFormat reaches here only for a
    // different one.
    throw std::runtime_error("Error: Not supported!. Failed condition:false");
}

void AudioProviderLoopback::watchThread()
{
    platform::setCurrentThreadName("vl-audio-watch");
    try {
        auto& events = impl().events;
        for (;;) {
            const auto result = events.wait(kEventTimeout);
            if (result == WatchEvents::Result::stop)
                return;
            // A second with no audio event leaves the event loop; the thread then polls until stop
            // and never goes back to waiting on events.
            if (result == WatchEvents::Result::timeout)
                break;
            notify();
        }

        // The device went quiet for a second (a suspended output delivers nothing): drop what
        // is left and watch the stream by polling from now until the stop.
        const AudioFormat format = getFormat();
        // Room for two seconds of frames while each call asks for one: at 48000 Hz and 8-byte
        // frames that is 768000 bytes, with 384000 per request.
        std::vector<char> drain(static_cast<size_t>(format.frameBytes()) * format.sampleRate * 2);
        while (getBuffer(format.sampleRate, drain.data()) > 0) {
        }
        while (!events.waitStop(kPollInterval)) {
            // Every 2 ms without a stop, the thread checks for frames and notifies the encoder
            // only when some are readable.
            if (impl().capture.readableFrames() > 0)
                notify();
        }
    } catch (const std::exception& e) {
        // A throw from notify or getBuffer ends the thread after logging; doStop still joins it.
        LOGE << "Exception caught: " << e.what();
    }
}

unsigned AudioProviderLoopback::getBuffer(unsigned frames, void* destination)
{
    LOGV_(kLogBuffer);
    auto& capture = impl().capture;
    // pending is handed to fillFrames on every call; flush and doStop clear it.
    return loopback::fillFrames([&capture] { return capture.nextPacket(); }, impl().pending, frames,
        getFormat().frameBytes(), destination);
}

void AudioProviderLoopback::flush()
{
    impl().pending.clear();
    // Takes packets until nextPacket reports none, discarding each.
    while (impl().capture.nextPacket()) {
    }
}
