#include "video-provider-scl.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <utility>
#include <vector>

#include "util-ex.h"
#include "platform/process-self.h"
#include "platform/x11-capture.h"
#include "plog/Log.h"

#include "check.h"

using platform::x11::MonitorInfo;

namespace {

using Monitors = std::vector<MonitorInfo>;
using SteadyClock = std::chrono::steady_clock;
constexpr uint64_t kMaxFrameBytes = uint64_t{1} << 30;

std::string describe(const Monitors& monitors)
{
    std::ostringstream text;
    for (const auto& m : monitors) {
        text << (text.tellp() > 0 ? ", " : "") << UtilEx::escapeControlChars(m.name) << (m.primary ? "*" : "")
             << " " << m.width << "x" << m.height << "+" << m.x << "+" << m.y;
    }
    return monitors.empty() ? std::string("none") : text.str();
}

// The capture clock counts in 1/360 s, which every offered rate divides; the wait
// between frames is held in whole microseconds.
std::chrono::microseconds frameInterval(uint32_t fps)
{
    const uint32_t units = 360 / (fps ? fps : 60);
    return std::chrono::microseconds(uint64_t(units) * 1000000 / 360);
}

} // namespace

// The running capture: one thread that grabs the monitor's rectangle, at a fixed pace or
// when the demand source says so, and pushes it. Ending the session joins the thread.
// Threads: the "scl-capture" thread owns the X connection and grabber; the provider's
// caller makes and ends the session, and only m_stop is shared, under m_mutex.
class VideoProviderSCL::CaptureSession {
public:
    CaptureSession(VideoProviderSCL& owner, const MonitorInfo& monitor, std::chrono::microseconds interval,
                   DemandSource demand)
        : m_owner(owner),
          m_monitor(monitor),
          m_interval(interval),
          m_demand(std::move(demand)),
          m_connection(std::make_unique<platform::x11::Connection>()),
          m_grabber(std::make_unique<platform::x11::ScreenGrabber>(*m_connection, monitor.width, monitor.height))
    {
        m_thread = std::thread([this] { run(); });
    }

    ~CaptureSession()
    {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_stop = true;
        }
        m_cv.notify_all();
        m_thread.join();
    }

    CaptureSession(const CaptureSession&) = delete;
    CaptureSession& operator=(const CaptureSession&) = delete;

    // Called by the capture thread: takes one picture and returns its pixels, valid until
    // the next grab; nullptr when refused.
    const uint8_t* grab() { return m_grabber->grabRaw(m_monitor.x, m_monitor.y); }
    size_t frameSize() const { return m_grabber->frameSize(); }

private:
    void run()
    {
        platform::setCurrentThreadName("scl-capture");
        auto next = SteadyClock::now();
        std::unique_lock<std::mutex> lock(m_mutex);
        while (!m_stop) {
            // The demand source waits at most until the next tick, so a stop is seen within
            // one interval.
            fc::Demand demand = fc::Demand::Undriven;
            if (m_demand) {
                lock.unlock();
                try {
                    demand = m_demand(next);
                } catch (const std::exception& e) {
                    LOGE << "Exception caught: " << e.what();
                }
                lock.lock();
                if (m_stop)
                    break;
            }
            if (demand != fc::Demand::Driven) {
                lock.unlock();
                try {
                    m_owner.onNewFrame(*this);
                } catch (const std::exception& e) {
                    LOGE << "Exception caught: " << e.what();
                }
                lock.lock();
            }
            // A frame asked for leaves the own pace alone; it resumes when nobody asks.
            if (demand == fc::Demand::Asked)
                continue;
            next += m_interval;
            const auto now = SteadyClock::now();
            // After a stall, go on from now rather than firing the missed frames at once.
            if (next < now)
                next = now;
            if (!m_demand)
                m_cv.wait_until(lock, next, [this] { return m_stop; });
        }
    }

    VideoProviderSCL& m_owner;
    const MonitorInfo m_monitor;
    const std::chrono::microseconds m_interval;
    const DemandSource m_demand;
    std::unique_ptr<platform::x11::Connection> m_connection;
    std::unique_ptr<platform::x11::ScreenGrabber> m_grabber;
    std::mutex m_mutex;
    std::condition_variable m_cv;
    bool m_stop = false;
    std::thread m_thread;
};

struct VideoProviderSCL::impl_t {
    bool isStarted = false;
    MonitorInfo monitor;
    std::unique_ptr<CaptureSession> manager;
    std::optional<Monitors> monitors;
    // Used by the constructor, then only by the watcher; remade when the server went away.
    std::unique_ptr<platform::x11::Connection> monitorConnection;
    std::thread watcher;
    std::mutex waitMutex;
    std::condition_variable waitCv;
    bool exitFlag = false;
    // Taken under the base's lifecycle lock (start, stop and the watcher's stopAndRun).
    std::mutex stateMutex;
    std::atomic<uint64_t> dropped{0};
    SteadyClock::time_point lastDropWarning{};
    DemandSource demand;

    Monitors enumerate()
    {
        try {
            if (!monitorConnection || monitorConnection->hasError())
                monitorConnection = std::make_unique<platform::x11::Connection>();
            Monitors monitors = monitorConnection->monitors();
            // A frame must fit the 32-bit sizes of the frame path; no real screen comes near.
            monitors.erase(std::remove_if(monitors.begin(), monitors.end(),
                                          [](const MonitorInfo& m) {
                                              return uint64_t(m.width) * m.height * 4 > kMaxFrameBytes;
                                          }),
                           monitors.end());
            return monitors;
        } catch (const std::exception&) {
            // No display yet (or any more): the same as a machine without monitors.
            monitorConnection.reset();
            return {};
        }
    }
};

VideoProviderSCL::VideoProviderSCL()
{
    VIDEO_CHECK(!_impl);
    _impl = std::make_unique<impl_t>();
    updateMonitors();
    impl().watcher = std::thread([this] { watchLoop(); });
}

VideoProviderSCL::~VideoProviderSCL()
{
    {
        std::lock_guard<std::mutex> lock(impl().waitMutex);
        impl().exitFlag = true;
    }
    impl().waitCv.notify_all();
    impl().watcher.join();
    stop();
}

VideoProviderSCL::impl_t& VideoProviderSCL::impl() const
{
    VIDEO_CHECK(_impl);
    return *_impl;
}

uint64_t VideoProviderSCL::droppedFrames() const
{
    return impl().dropped.load();
}

void VideoProviderSCL::setDemandSource(DemandSource source)
{
    std::lock_guard<std::mutex> lock(impl().stateMutex);
    impl().demand = std::move(source);
}

void VideoProviderSCL::updateMonitors()
{
    Monitors fresh = impl().enumerate();
    if (!impl().monitors || fresh != *impl().monitors) {
        LOGI << "Monitors: " << describe(fresh);
    }
    impl().monitors = std::move(fresh);
    if (impl().monitors->empty())
        return;
    impl().monitor = impl().monitors->front();
    const uint32_t w = impl().monitor.width;
    const uint32_t h = impl().monitor.height;
    std::vector<VideoFormat> formats;
    for (uint32_t rate : frameRateList)
        formats.push_back(VideoFormat{w, h, rate, 4, 1});
    setFormats(formats);
    setCurrentFormat(formats.back());
}

void VideoProviderSCL::doStart()
{
    std::lock_guard<std::mutex> lock(impl().stateMutex);
    if (!impl().monitors || impl().monitors->empty())
        throw std::runtime_error("Condition \"!impl().monitors->empty()\" failed!");
    VIDEO_CHECK(!impl().isStarted);
    const auto interval = frameInterval(getFormat().fps);
    // The capture session makes its X connection here, so a failure reaches the caller.
    impl().manager = std::make_unique<CaptureSession>(*this, impl().monitor, interval, impl().demand);
    impl().isStarted = true;
    LOGI << "Capture started: " << describe({impl().monitor}) << " every " << interval.count() << " us";
}

void VideoProviderSCL::doStop()
{
    std::lock_guard<std::mutex> lock(impl().stateMutex);
    if (!impl().isStarted)
        return;
    impl().isStarted = false;
    impl().manager.reset();
    LOGI << "Capture stopped";
}

void VideoProviderSCL::doSetFormat(const VideoFormat&)
{
    throw std::runtime_error("Error: Not supported. Failed condition:false");
}

void VideoProviderSCL::onNewFrame(CaptureSession& session)
{
    const uint8_t* pixels = session.grab();
    if (!pixels) {
        // The screen shrank under the capture, or the server went away; the watcher will
        // see the change. The frame is dropped rather than sent half-filled.
        impl().dropped++;
        const auto now = SteadyClock::now();
        if (now - impl().lastDropWarning >= std::chrono::seconds(1)) {
            impl().lastDropWarning = now;
            LOGW << "Screen capture failed; frames dropped so far: " << impl().dropped.load();
        }
        return;
    }
    // Pushed from where the server put it: the one copy that follows sets the alpha.
    pushFrame(pixels, unsigned(session.frameSize()));
}

void VideoProviderSCL::watchLoop()
{
    platform::setCurrentThreadName("scl-watcher");
    std::unique_lock<std::mutex> lock(impl().waitMutex);
    for (;;) {
        impl().waitCv.wait_for(lock, std::chrono::milliseconds(300), [this] { return impl().exitFlag; });
        if (impl().exitFlag)
            break;
        try {
            const Monitors current = impl().enumerate();
            if (!impl().monitors->empty() && current == *impl().monitors)
                continue;
            bool haveMonitor = false;
            // A start in progress finishes first and is then stopped; none begins until
            // the frame buffer has its new size.
            stopAndRun([this, &haveMonitor] {
                std::lock_guard<std::mutex> state(impl().stateMutex);
                updateMonitors();
                haveMonitor = !impl().monitors->empty();
            });
            if (haveMonitor)
                notifyFormatChanged();
        } catch (const std::exception& e) {
            LOGE << "Exception caught: " << e.what();
        }
    }
}
