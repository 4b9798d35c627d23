/*
 * Tests VideoProviderSCL against an X11 display set up through the x11test helpers. The cases
 * cover the formats offered, how capture is paced and what it contains, capture driven by a demand
 * source, monitor changes and running with no monitor or no display. An Observer counts the frames
 * and format-change reports that the provider's threads deliver, all under one mutex, and each
 * check waits on it with a timeout. The cases share one display when they run in one process, so a
 * case that changes monitors puts back the single 1920x1080 monitor.
 */
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/x11-capture.h"
#include "video-provider-scl.h"
#include "x11-test-support.h"

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

// The formats expected for a w×h monitor, one per rate in ascending order; formatsAt(1920, 1080)
// runs from {1920,1080,10,4,1} to {1920,1080,60,4,1}.
std::vector<VideoFormat> formatsAt(uint32_t w, uint32_t h)
{
    std::vector<VideoFormat> formats;
    for (uint32_t r : {10u, 15u, 24u, 30u, 45u, 60u})
        formats.push_back({w, h, r, 4, 1});
    return formats;
}

// Collects what the provider reports; every check waits on it with a generous bound.
// Threads: the provider's threads report, the test's thread waits and reads; all under mutex.
struct Observer {
    std::mutex mutex;
    std::condition_variable cv;
    int frames = 0;
    int changes = 0;
    unsigned lastSize = 0;
    // One frame copied on request with its alpha made opaque, for the pattern check.
    std::vector<uint8_t> sample;
    bool wantSample = false;

    // Each case attaches before start(), so no frame or report goes uncounted.
    void attach(VideoProviderSCL& provider)
    {
        provider.setDataHandler([this](const void* data, unsigned size) {
            std::lock_guard<std::mutex> lock(mutex);
            ++frames;
            lastSize = size;
            // One-shot: the test sets wantSample and the next frame clears it after copying, which
            // is what the test's second waitFor watches for.
            if (wantSample) {
                // The provider leaves the alpha to whoever copies its frames.
                sample.resize(size);
                platform::x11::copyWithOpaqueAlpha(sample.data(), static_cast<const uint8_t*>(data), size);
                wantSample = false;
            }
            cv.notify_all();
        });
        provider.setFormatChangedHandler([this] {
            std::lock_guard<std::mutex> lock(mutex);
            ++changes;
            cv.notify_all();
        });
    }

    // The predicate runs with the mutex held, so it may read fields directly. The result is false
    // once the deadline passes, 20 s by default.
    template <class Predicate>
    bool waitFor(Predicate predicate, std::chrono::milliseconds timeout = 20000ms)
    {
        // Some predicates look at the provider, which does not notify: re-check often.
        const auto deadline = Clock::now() + timeout;
        std::unique_lock<std::mutex> lock(mutex);
        while (!predicate(*this)) {
            if (Clock::now() >= deadline)
                return false;
            // A bounded wait lets predicates on the provider or on atomics be seen within about 20
            // ms.
            cv.wait_for(lock, 20ms);
        }
        return true;
    }

    int frameCount()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return frames;
    }
    int changeCount()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return changes;
    }
};


} // namespace

// 1920*1080*4 = 8294400 bytes per frame. Only the current format is accepted, and a rejected
// setFormat leaves it unchanged.
TEST(VideoProviderSCL, OffersTheFirstMonitorAtSixRates)
{
    VideoProviderSCL provider;
    EXPECT_EQ(provider.getFormats(), formatsAt(1920, 1080));
    EXPECT_EQ(provider.getFormat(), (VideoFormat{1920, 1080, 60, 4, 1}));
    EXPECT_EQ(provider.getFormat().frameSize(), 8294400u);

    provider.setFormat(provider.getFormat());
    try {
        provider.setFormat({1920, 1080, 30, 4, 1});
        FAIL() << "setFormat accepted another format";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Error: Not supported. Failed condition:false");
    }
    EXPECT_EQ(provider.getFormat().fps, 60u);
}

TEST(VideoProviderSCL, CapturesWholeFramesUntilStopped)
{
    // Paints a known pattern; patternMismatch later returns an empty string when the sample
    // matches it.
    ASSERT_TRUE(x11test::setRootPattern());
    VideoProviderSCL provider;
    Observer observer;
    observer.attach(provider);

    provider.start();
    // The ceiling below uses this span. For example, about 1.1 s allows at most int(66) + 2 = 68
    // frames.
    const auto started = Clock::now();
    ASSERT_TRUE(observer.waitFor([](Observer& o) { return o.frames >= 1; }));
    {
        std::lock_guard<std::mutex> lock(observer.mutex);
        observer.wantSample = true;
    }
    ASSERT_TRUE(observer.waitFor([](Observer& o) { return !o.wantSample; }));
    std::this_thread::sleep_for(1s);
    const int frames = observer.frameCount();
    const double seconds = std::chrono::duration<double>(Clock::now() - started).count();
    provider.stop();
    // Snapshot after stop(); the count must not grow in the following 200 ms.
    const int afterStop = observer.frameCount();

    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(observer.frameCount(), afterStop);
    // Paced at 60 per second: never faster, and not starved (a loose floor for slow CI).
    EXPECT_LE(frames, int(seconds * 60) + 2);
    EXPECT_GE(frames, 10);
    std::lock_guard<std::mutex> lock(observer.mutex);
    EXPECT_EQ(x11test::patternMismatch(observer.sample, 1920, 1080), "");
    EXPECT_EQ(observer.lastSize, 8294400u);
    EXPECT_EQ(provider.droppedFrames(), 0u);
}

// The demand source is asked once per tick. Asked captures one frame, Driven captures nothing, and
// Undriven lets the provider capture at its own pace.
TEST(VideoProviderSCL, ADemandSourceDecidesWhenToCapture)
{
    VideoProviderSCL provider;
    Observer observer;
    observer.attach(provider);
    // The test plays the receiver that drives the capture: `asks` frames are asked for,
    // then nothing (Driven) until `undriven` lets the capture keep its own pace.
    std::atomic<int> asks{0};
    std::atomic<bool> undriven{false};
    std::atomic<int> waits{0};
    provider.setDemandSource([&](Clock::time_point tick) {
        if (asks > 0) {
            --asks;
            return fc::Demand::Asked;
        }
        if (undriven)
            return fc::Demand::Undriven;
        // Sleeping to the tick keeps Driven ticks at the real pace, so waits counts elapsed ticks.
        std::this_thread::sleep_until(tick);
        ++waits;
        return fc::Demand::Driven;
    });
    provider.start();
    ASSERT_TRUE(observer.waitFor([&](Observer&) { return waits >= 10; }));
    EXPECT_EQ(observer.frameCount(), 0) << "nothing is captured while nobody asks";

    asks = 3;
    ASSERT_TRUE(observer.waitFor([](Observer& o) { return o.frames >= 3; }));
    const int waitsBefore = waits;
    // Ten more idle ticks after the third frame show that no fourth frame came.
    ASSERT_TRUE(observer.waitFor([&](Observer&) { return waits >= waitsBefore + 10; }));
    EXPECT_EQ(observer.frameCount(), 3) << "one frame per request";

    undriven = true;
    // 13 = the 3 asked frames + 10 captured without asking.
    ASSERT_TRUE(observer.waitFor([](Observer& o) { return o.frames >= 13; }));
    provider.stop();
}

TEST(VideoProviderSCL, MonitorChangesStopTheCaptureAndAreReported)
{
    // The display is the test program's when its cases run in one process: the next case
    // expects the one 1920x1080 monitor it started with.
    struct DisplayRestored {
        // Runs even when an ASSERT ends the test body early.
        ~DisplayRestored()
        {
            x11test::removeMonitor("side");
            x11test::removeMonitor("first");
            x11test::setMode(1920, 1080);
        }
    } restored;
    VideoProviderSCL provider;
    Observer observer;
    observer.attach(provider);

    // Each change with the first monitor's size afterwards; adding or removing a second monitor
    // keeps 1920x1080.
    const struct {
        const char* name;
        void (*change)();
        uint32_t width, height;
    } steps[] = {
        {"second monitor added", [] { ASSERT_TRUE(x11test::addMonitor("side", 1000, 500, 800, 500)); }, 1920, 1080},
        {"second monitor removed", [] { ASSERT_TRUE(x11test::removeMonitor("side")); }, 1920, 1080},
        {"mode change", [] { ASSERT_TRUE(x11test::setMode(1280, 720)); }, 1280, 720},
        {"first monitor moved", [] { ASSERT_TRUE(x11test::addMonitor("first", 0, 0, 1024, 700, true)); }, 1024, 700},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.name);
        provider.start();
        ASSERT_TRUE(observer.waitFor([](Observer& o) { return o.frames > 0; }));
        const int changesBefore = observer.changeCount();
        step.change();
        // The provider stops capturing by itself and reports the change once.
        ASSERT_TRUE(observer.waitFor([&](Observer& o) { return o.changes > changesBefore; }));
        EXPECT_FALSE(provider.isStarted());
        EXPECT_EQ(provider.getFormats(), formatsAt(step.width, step.height));

        // The change is reported once, and the capture stays stopped until the next start.
        const int frames = observer.frameCount();
        std::this_thread::sleep_for(700ms);
        EXPECT_EQ(observer.changeCount(), changesBefore + 1);
        EXPECT_EQ(observer.frameCount(), frames);

        provider.start();
        // For example, after the mode change lastSize must be 1280*720*4 = 3686400.
        ASSERT_TRUE(observer.waitFor([&](Observer& o) {
            return o.frames > frames + 2 && o.lastSize == step.width * step.height * 4;
        }));
        provider.stop();
        {
            std::lock_guard<std::mutex> lock(observer.mutex);
            // Reset so the next step's frames > 0 needs a fresh frame; changes are compared to a
            // snapshot and are not reset.
            observer.frames = 0;
        }
    }
}

TEST(VideoProviderSCL, NoMonitorIsQuietAndStartIsRefusedUntilOneReturns)
{
    VideoProviderSCL provider;
    Observer observer;
    observer.attach(provider);
    provider.start();

    // Turning the only output off leaves no monitor.
    x11test::run("xrandr --output screen --off");
    ASSERT_TRUE(observer.waitFor([&](Observer&) { return !provider.isStarted(); }));
    std::this_thread::sleep_for(700ms);
    // Losing every monitor stops the capture without a change report, and the last format stays.
    EXPECT_EQ(observer.changeCount(), 0);
    EXPECT_EQ(provider.getFormat(), (VideoFormat{1920, 1080, 60, 4, 1}));
    try {
        provider.start();
        FAIL() << "started without a monitor";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Condition \"!impl().monitors->empty()\" failed!");
    }
    EXPECT_FALSE(provider.isStarted());

    // The monitor's return is reported exactly once, and start works again.
    ASSERT_TRUE(x11test::setMode(1920, 1080));
    ASSERT_TRUE(observer.waitFor([](Observer& o) { return o.changes == 1; }));
    std::this_thread::sleep_for(700ms);
    EXPECT_EQ(observer.changeCount(), 1);
    provider.start();
    ASSERT_TRUE(observer.waitFor([](Observer& o) { return o.frames > 0; }));
    // Destroyed while capturing: the watcher and the capture both end.
}

TEST(VideoProviderSCL, WithoutADisplayThereAreNoFormats)
{
    // Empty when DISPLAY is unset; it is written back after the inner scope.
    const std::string display = std::getenv("DISPLAY") ? std::getenv("DISPLAY") : "";
    ::setenv("DISPLAY", ":987654", 1);
    {
        // Scoped so the provider is destroyed before DISPLAY is restored.
        VideoProviderSCL provider;
        EXPECT_TRUE(provider.getFormats().empty());
        EXPECT_FALSE(provider.getFormat().isValid());
        EXPECT_THROW(provider.start(), std::logic_error);
    }
    ::setenv("DISPLAY", display.c_str(), 1);
}
