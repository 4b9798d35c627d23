/*
 * Unit tests for the video provider base class, its null provider and the frame-size arithmetic of
 * VideoFormat, all run against the fake provider or a local slow capture. The fake exposes hook
 * counters (starts, stops, setFormats_), failure switches and push/announce helpers, so each test
 * drives the public start/stop/setFormat calls and then checks which hooks ran. The threaded tests
 * pin down the ordering rules: a stop from another thread waits for a start in progress, hooks
 * never overlap, and a sink swap does not wait for a frame being delivered.
 */
#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "fake-video-provider.h"
#include "video-provider-null.h"

TEST(VideoFormat, FrameSizeTable)
{
    struct Case {
        VideoFormat format;
        uint32_t size;
    };
    // Size is width*height*num/den in 32-bit unsigned arithmetic: 3*2*3/2 gives 9, and 1*1*3/2
    // gives 1.5, truncated to 1. For 40000x40000, 6400000000 minus 2^32 is 2105032704. For
    // 70000x70000, 4900000000 wraps to 605032704, times 4 is 2420130816, halved is 1210065408.
    const Case cases[] = {
        {{1920, 1080, 60, 4, 1}, 8294400u},
        {{1920, 1080, 10, 4, 1}, 8294400u}, // the rate does not enter
        {{3, 2, 1, 3, 2}, 9u},
        {{1, 1, 1, 3, 2}, 1u},              // truncated
        {{40000, 40000, 1, 4, 1}, 2105032704u}, // the products wrap modulo 2^32
        {{65536, 65536, 1, 4, 1}, 0u},
        {{70000, 70000, 1, 4, 2}, 1210065408u}, // wrap happens before the division
        {{1920, 1080, 60, 4, 0}, 0u},       // den 0: no division by zero
        {{}, 0u},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.format.frameSize(), c.size) << c.format.width << "x" << c.format.height;
}

TEST(VideoFormat, ValidityAndEquality)
{
    const VideoFormat full{1920, 1080, 60, 4, 1};
    EXPECT_TRUE(full.isValid());
    EXPECT_FALSE(VideoFormat{}.isValid());
    // Zeroing any one of the five fields must make the format invalid and unequal to the full one.
    // The fps field counts for equality even though frameSize ignores it.
    for (int field = 0; field < 5; ++field) {
        VideoFormat f = full;
        uint32_t* fields[] = {&f.width, &f.height, &f.fps, &f.bytesPerPixelNum, &f.bytesPerPixelDen};
        *fields[field] = 0;
        EXPECT_FALSE(f.isValid()) << field;
        EXPECT_NE(f, full) << field;
    }
    VideoFormat otherRate = full;
    otherRate.fps = 30;
    EXPECT_NE(otherRate, full);
    EXPECT_EQ(VideoFormat(full), full);
}

TEST(VideoProviderInterface, StateChecksAndTheirTexts)
{
    FakeVideoProvider invalid(VideoFormat{});
    // A start with an invalid format fails before the start hook, so starts stays 0.
    EXPECT_EQ(errorOf([&] { invalid.start(); }), "Assertion \"getFormat().isValid()\" failed!");
    EXPECT_EQ(invalid.starts, 0);

    FakeVideoProvider p;
    p.start();
    // The started check comes before the format check.
    p.changeFormat(VideoFormat{});
    // Once started, start and setFormat both fail on the started check even though the format is
    // now invalid. setFormats_ staying 0 shows the setFormat hook was not reached.
    EXPECT_EQ(errorOf([&] { p.start(); }), "Assertion \"!impl().isStarted\" failed!");
    EXPECT_EQ(errorOf([&] { p.setFormat({8, 8, 30, 4, 1}); }), "Assertion \"!impl().isStarted\" failed!");
    EXPECT_EQ(p.starts, 1);
    EXPECT_EQ(p.setFormats_, 0);
}

TEST(VideoProviderInterface, StartStopAndSetFormatHooks)
{
    FakeVideoProvider p;
    // Stop only calls the hook when the provider is started, so the repeated stop below also
    // counts once.
    p.stop(); // never started: no hook
    EXPECT_EQ(p.stops, 0);

    p.failStart = true;
    // A throwing start hook leaves the provider unstarted, and a later start can still succeed.
    EXPECT_EQ(errorOf([&] { p.start(); }), "no monitor");
    EXPECT_FALSE(p.isStarted());
    p.failStart = false;
    p.start();
    EXPECT_TRUE(p.isStarted());
    p.stop();
    p.stop();
    EXPECT_EQ(p.stops, 1);

    // Equal format: the hook is not reached, even one that always refuses.
    p.failSetFormat = true;
    p.setFormat(p.getFormat());
    EXPECT_EQ(p.setFormats_, 0);
    const VideoFormat before = p.getFormat();
    // A refusing hook leaves the current format unchanged.
    EXPECT_EQ(errorOf([&] { p.setFormat({8, 8, 30, 4, 1}); }), "Error: Not supported. Failed condition:false");
    EXPECT_EQ(p.getFormat(), before);
    p.failSetFormat = false;
    p.setFormat({8, 8, 30, 4, 1});
    EXPECT_EQ(p.getFormat(), (VideoFormat{8, 8, 30, 4, 1}));
}

TEST(VideoProviderInterface, FramesReachTheSinkOnlyWhileStarted)
{
    FakeVideoProvider p;
    const char frame[32] = {};
    p.push(frame, sizeof frame); // no sink, not started

    std::vector<unsigned> seen;
    // Delivery needs both a sink and the started state. Of the four pushes below, only the one
    // made between start and stop arrives, so seen holds just its size, 2.
    p.setDataHandler([&](const void* data, unsigned size) {
        EXPECT_EQ(data, frame);
        seen.push_back(size);
    });
    p.push(frame, 1); // before start
    p.start();
    p.push(frame, 2);
    p.stop();
    p.push(frame, 3); // after stop
    p.start();
    p.setDataHandler({});
    p.push(frame, 4); // sink removed
    EXPECT_EQ(seen, std::vector<unsigned>{2});
}

TEST(VideoProviderInterface, SinkReplacedDuringDelivery)
{
    FakeVideoProvider p;
    p.start();
    std::promise<void> entered;
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::atomic<int> toOld{0};
    std::atomic<int> toNew{0};
    // The old sink blocks until released, so the swap below happens while it is still running. If
    // setDataHandler waited for that call to finish, this test would deadlock.
    p.setDataHandler([&](const void*, unsigned) {
        ++toOld;
        entered.set_value();
        released.wait();
    });

    std::thread producer([&] { p.push("x", 1); });
    entered.get_future().wait();
    // The replacement does not wait for the frame in flight.
    p.setDataHandler([&](const void*, unsigned) { ++toNew; });
    release.set_value();
    producer.join();
    p.push("y", 1);
    EXPECT_EQ(toOld, 1);
    EXPECT_EQ(toNew, 1);
}

TEST(VideoProviderInterface, FormatChangeNotifiedWhetherOrNotStarted)
{
    FakeVideoProvider p;
    p.announceFormatChange(); // no handler
    int calls = 0;
    p.setFormatChangedHandler([&] { ++calls; });
    // Format-change notices reach the handler whether or not the provider is started. The earlier
    // call with no handler set must do nothing.
    p.announceFormatChange();
    p.start();
    p.announceFormatChange();
    EXPECT_EQ(calls, 2);
}

namespace {

// Captures between its start and stop hooks, which take a while as a real capture's set-up
// does, and counts every hook call that finds the capture in the wrong state or overlaps
// another one.
class SlowCapture : public VideoProviderInterface {
public:
    // Hooks sleep for m_delay so that another thread can act while a hook is still running.
    explicit SlowCapture(std::chrono::microseconds delay) : m_delay(delay)
    {
        setCurrentFormat({4, 2, 60, 4, 1});
    }
    // The capture provider's watcher stops and changes its set-up this way.
    using VideoProviderInterface::stopAndRun;

    std::atomic<bool> capturing{false};
    std::atomic<bool> inStart{false};
    std::atomic<int> faults{0};

protected:
    void doStart() override
    {
        // A start that finds the capture already running counts as a fault, as does a stop that
        // finds it idle.
        enter();
        inStart = true;
        if (capturing)
            ++faults;
        std::this_thread::sleep_for(m_delay);
        capturing = true;
        leave();
    }
    void doStop() override
    {
        enter();
        if (!capturing)
            ++faults;
        std::this_thread::sleep_for(m_delay);
        capturing = false;
        leave();
    }
    void doSetFormat(const VideoFormat&) override {}

private:
    // m_inHooks is above zero while any hook runs, so a second hook entering at the same time adds
    // a fault.
    void enter()
    {
        if (m_inHooks++ != 0)
            ++faults;
    }
    void leave() { --m_inHooks; }

    const std::chrono::microseconds m_delay;
    std::atomic<int> m_inHooks{0};
};

} // namespace

TEST(VideoProviderInterface, AStopFromAnotherThreadWaitsForAStartInProgress)
{
    SlowCapture p(std::chrono::milliseconds(100));
    std::thread starter([&] { p.start(); });
    // The loop polls for up to about five seconds until the start hook has begun.
    for (int i = 0; i < 5000 && !p.inStart; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_TRUE(p.inStart);
    // This stop lands while the start hook is sleeping. It must wait for the start to finish and
    // then stop the capture, leaving the provider unstarted, not capturing and with no overlapping
    // hooks.
    p.stop(); // a watcher's stop between the start hook and the started mark
    starter.join();
    EXPECT_FALSE(p.isStarted());
    EXPECT_FALSE(p.capturing);
    EXPECT_EQ(p.faults, 0);
}

TEST(VideoProviderInterface, AWatcherStoppingWhileAnotherThreadStartsNeverSplitsMarkAndCapture)
{
    SlowCapture p(std::chrono::microseconds(20));
    std::atomic<bool> done{false};
    std::atomic<int> capturingWhileStopped{0};
    std::thread watcher([&] {
        // Passes alternate between a plain stop and stopAndRun. In stopAndRun the callback must
        // always see the provider neither marked started nor capturing, so the mark and the
        // capture never disagree.
        for (int pass = 0; !done; ++pass) {
            if (pass % 2 == 0) {
                p.stop();
            } else {
                p.stopAndRun([&] {
                    if (p.isStarted() || p.capturing)
                        ++capturingWhileStopped;
                });
            }
            std::this_thread::yield();
        }
    });
    for (int i = 0; i < 3000; ++i) {
        if (!p.isStarted()) // only this thread starts, so it stays stopped until then
            p.start();
        if (i % 3 == 0)
            p.stop();
    }
    done = true;
    watcher.join();
    // The watcher may have stopped last or not, so a final stop ensures the capture has ended
    // before the checks.
    p.stop();
    EXPECT_EQ(p.faults, 0);
    EXPECT_EQ(capturingWhileStopped, 0);
    EXPECT_FALSE(p.capturing);
}

TEST(VideoProviderNull, OffersOneFormatAndStarts)
{
    VideoProviderNull p;
    const VideoFormat expected{640, 480, 30, 4, 1};
    EXPECT_EQ(p.getFormat(), expected);
    EXPECT_EQ(p.getFormats(), std::vector<VideoFormat>{expected});
    p.start();
    // The sink is attached only after start; any frame reaching it fails the test.
    p.setDataHandler([](const void*, unsigned) { FAIL() << "the null provider delivered a frame"; });
    p.stop();
    // A format outside getFormats() is still accepted and reported back by getFormat.
    p.setFormat({320, 240, 30, 4, 1});
    EXPECT_EQ(p.getFormat(), (VideoFormat{320, 240, 30, 4, 1}));
}
