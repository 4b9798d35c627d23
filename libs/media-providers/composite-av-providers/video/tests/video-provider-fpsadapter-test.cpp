#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "log-lines.h"
#include "fake-video-provider.h"
#include "frame-pacing.h"
#include "plog/Log.h"
#include "test-pattern-video-provider.h"
#include "video-provider-fpsadapter.h"

namespace {

using Clock = std::chrono::steady_clock;

// Collects what the adapter pushes, with the arrival time of each frame, and counts the
// repeats that go without pixels once installRepeats() is called.
// Threads: the adapter's thread fills it, the test's thread waits and reads; all under mutex.
struct Sink {
    std::mutex mutex;
    std::condition_variable arrived; // a frame or a repeat came
    std::vector<std::vector<char>> frames;
    std::vector<const void*> addresses; // where each frame was pushed from
    std::vector<Clock::time_point> times;
    int repeats = 0;

    void install(VideoProviderInterface& provider)
    {
        provider.setDataHandler([this](const void* data, unsigned size) {
            const auto* bytes = static_cast<const char*>(data);
            std::lock_guard<std::mutex> lock(mutex);
            frames.emplace_back(bytes, bytes + size);
            addresses.push_back(data);
            times.push_back(Clock::now());
            arrived.notify_all();
        });
    }
    void installRepeats(VideoProviderInterface& provider)
    {
        provider.setRepeatHandler([this] {
            std::lock_guard<std::mutex> lock(mutex);
            ++repeats;
            arrived.notify_all();
        });
    }
    bool waitFor(size_t count, std::chrono::milliseconds limit = std::chrono::seconds(10))
    {
        std::unique_lock<std::mutex> lock(mutex);
        return arrived.wait_for(lock, limit, [&] { return frames.size() >= count; });
    }
    bool waitRepeats(int count, std::chrono::milliseconds limit)
    {
        std::unique_lock<std::mutex> lock(mutex);
        return arrived.wait_for(lock, limit, [&] { return repeats >= count; });
    }
    int repeatCount()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return repeats;
    }
    size_t count()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return frames.size();
    }
    // Where the first push of `frame` came from; null when it never came.
    const void* addressOf(const std::vector<char>& frame)
    {
        std::unique_lock<std::mutex> lock(mutex);
        if (!arrived.wait_for(lock, std::chrono::seconds(10), [&] { return !frames.empty() && frames.back() == frame; }))
            return nullptr;
        return addresses.back();
    }
    std::vector<char> last()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return frames.back();
    }
    void clear()
    {
        std::lock_guard<std::mutex> lock(mutex);
        frames.clear();
        addresses.clear();
        times.clear();
    }
};

std::vector<char> frameOf(char value, size_t size = 32)
{
    return std::vector<char>(size, value);
}

// Stops the adapter when it goes. Declared after the locals that the handlers use, it ends
// the adapter's thread before them on every way out of a test, a failed assertion included.
struct StopFirst {
    VideoProviderFPSAdapter& adapter;
    ~StopFirst() { adapter.stop(); }
};

struct VideoProviderFPSAdapterRun : ::testing::Test {
    std::shared_ptr<FakeVideoProvider> source = std::make_shared<FakeVideoProvider>();
    // Before the adapter: the adapter goes first and ends its thread while the sink is there.
    Sink sink;
    VideoProviderFPSAdapter adapter;

    void SetUp() override
    {
        adapter.setProvider(source);
        sink.install(adapter);
    }
    void deliver(const std::vector<char>& frame)
    {
        source->push(frame.data(), static_cast<unsigned>(frame.size()));
    }
};

} // namespace

TEST_F(VideoProviderFPSAdapterRun, OffersOneFormatWithItsOwnRate)
{
    EXPECT_EQ(adapter.getFormat(), (VideoFormat{4, 2, 60, 4, 1})); // the source's rate when none set
    adapter.setFps(45.5f);
    EXPECT_EQ(adapter.getFormat(), (VideoFormat{4, 2, 45, 4, 1}));
    EXPECT_EQ(adapter.getFormats(), std::vector<VideoFormat>{adapter.getFormat()});
    EXPECT_EQ(errorOf([&] { adapter.setFormat({4, 2, 45, 4, 1}); }), "Assertion \"!\"Not supported\"\" failed!");
}

TEST(VideoProviderFPSAdapter, ContractChecks)
{
    VideoProviderFPSAdapter adapter;
    EXPECT_EQ(errorOf([&] { adapter.getFormat(); }), "Assertion \"impl().provider\" failed!");
    EXPECT_EQ(errorOf([&] { adapter.setFps(1.0f); }), "Assertion \"fps > 1\" failed!");
    EXPECT_EQ(errorOf([&] { adapter.setFps(0.5f); }), "Assertion \"fps > 1\" failed!");
    EXPECT_EQ(errorOf([&] { adapter.setFps(1.5f); }), "");

    auto source = std::make_shared<FakeVideoProvider>();
    adapter.setProvider(source);
    EXPECT_EQ(errorOf([&] { adapter.setProvider(source); }), "Assertion \"!impl().provider\" failed!");
    adapter.start();
    EXPECT_EQ(errorOf([&] { adapter.setFps(30); }), "Assertion \"!impl().started\" failed!");
    EXPECT_EQ(source->starts, 1);
    adapter.stop();
    EXPECT_EQ(source->stops, 1);
}

TEST_F(VideoProviderFPSAdapterRun, FailedSourceStartLeavesTheAdapterStopped)
{
    source->failStart = true;
    EXPECT_EQ(errorOf([&] { adapter.start(); }), "no monitor");
    EXPECT_FALSE(adapter.isStarted());
    source->failStart = false;
    adapter.start();
    EXPECT_TRUE(adapter.isStarted());
}

TEST_F(VideoProviderFPSAdapterRun, RepeatsTheLatestFrameAtTheSetRate)
{
    adapter.setFps(45);
    adapter.start();
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(sink.count(), 0u) << "nothing is pushed before the first frame";

    deliver(frameOf('a'));
    // The one frame comes again and again. How often a loaded machine lets the thread run
    // varies, so the pace is only checked from above, over about a second: never faster than
    // the set rate. The tick schedule itself is checked without a clock in
    // NextTickStaysOnTheGridAndSkipsMissedTicks.
    ASSERT_TRUE(sink.waitFor(46, std::chrono::seconds(60)));
    std::vector<Clock::time_point> times;
    {
        std::lock_guard<std::mutex> lock(sink.mutex);
        times = sink.times;
        for (const auto& frame : sink.frames)
            EXPECT_EQ(frame, frameOf('a'));
    }
    const double seconds = std::chrono::duration<double>(times.back() - times.front()).count();
    EXPECT_LE((times.size() - 1) / seconds, 45.0 * 1.1);

    deliver(frameOf('b'));
    const size_t before = sink.count();
    ASSERT_TRUE(sink.waitFor(before + 1));
    EXPECT_EQ(sink.last(), frameOf('b'));
}

TEST(VideoProviderFPSAdapter, NextTickStaysOnTheGridAndSkipsMissedTicks)
{
    const Clock::time_point start{};
    const auto period = std::chrono::microseconds(22222);
    struct Case {
        std::chrono::microseconds tickAfterStart;
        std::chrono::microseconds nowAfterStart;
        std::chrono::microseconds expected;
    };
    const Case cases[] = {
        {period * 0, period * 0 + std::chrono::microseconds(15000), period * 1}, // a slow push does not delay
        {period * 3, period * 3 + std::chrono::microseconds(22000), period * 4}, // late, still before the tick
        {period * 3, period * 4, period * 4},                                    // exactly on the tick
        {period * 0, period * 5 + std::chrono::microseconds(1), period * 6},     // stall: no burst, same phase
    };
    for (const auto& c : cases)
        EXPECT_EQ(nextFrameTick(start + c.tickAfterStart, start + c.nowAfterStart, period) - start, c.expected)
            << c.tickAfterStart.count() << " " << c.nowAfterStart.count();
}

TEST_F(VideoProviderFPSAdapterRun, ASlowSinkDoesNotLowerTheRate)
{
    // Each push takes 15 ms of the 22.2 ms period: on a grid the pushes still begin one
    // period apart; measured from the end of each push they would be 37 ms apart.
    adapter.setFps(45);
    std::mutex mutex;
    std::condition_variable pushed;
    std::vector<Clock::time_point> begins;
    adapter.setDataHandler([&](const void*, unsigned) {
        const auto begin = Clock::now();
        std::this_thread::sleep_for(std::chrono::milliseconds(15));
        std::lock_guard<std::mutex> lock(mutex);
        begins.push_back(begin);
        pushed.notify_all();
    });
    adapter.start();
    deliver(frameOf('a'));
    bool reached = false;
    {
        std::unique_lock<std::mutex> lock(mutex);
        reached = pushed.wait_for(lock, std::chrono::seconds(10), [&] { return begins.size() >= 21; });
    }
    // The handler uses the locals above: the adapter's thread ends before any way out.
    adapter.stop();
    ASSERT_TRUE(reached);
    // 20 periods are 444 ms; 20 stretched ones would be 744 ms. A late wake-up delays one
    // push, not the ones after it.
    EXPECT_LT(begins[20] - begins[0], std::chrono::milliseconds(600));
}

TEST(VideoProviderFPSAdapter, FasterSourceIsThinnedToTheLatestFrames)
{
    const VideoFormat format{64, 48, 60, 4, 1};
    auto source = std::make_shared<TestPatternVideoProvider>(format);
    VideoProviderFPSAdapter adapter;
    adapter.setProvider(source);
    adapter.setFps(45);
    std::mutex mutex;
    std::vector<uint32_t> counters;
    adapter.setDataHandler([&](const void* data, unsigned size) {
        ASSERT_EQ(size, format.frameSize());
        const auto counter = TestPatternVideoProvider::readCounter(data, format.width, format.height, format.width * 4);
        ASSERT_TRUE(counter);
        std::lock_guard<std::mutex> lock(mutex);
        counters.push_back(*counter);
    });
    adapter.start();
    std::this_thread::sleep_for(std::chrono::milliseconds(1000));
    adapter.stop();

    std::lock_guard<std::mutex> lock(mutex);
    // Generous: only the order matters here, the rate is measured above.
    EXPECT_GT(counters.size(), 20u);
    EXPECT_LT(counters.size(), 60u);
    for (size_t i = 1; i < counters.size(); ++i)
        EXPECT_LE(counters[i - 1], counters[i]) << i;
    EXPECT_GT(counters.back(), counters.size() - 1) << "frames in between were skipped";
}

TEST_F(VideoProviderFPSAdapterRun, NothingIsPushedAfterARestartUntilANewFrame)
{
    adapter.setFps(100);
    adapter.start();
    deliver(frameOf('a'));
    ASSERT_TRUE(sink.waitFor(2));
    adapter.stop();
    adapter.start();
    sink.clear();
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    EXPECT_EQ(sink.count(), 0u);

    deliver(frameOf('c'));
    ASSERT_TRUE(sink.waitFor(1));
    EXPECT_EQ(sink.last(), frameOf('c'));
}

TEST_F(VideoProviderFPSAdapterRun, FramesOfAnotherSizeAreDroppedWithOneWarningPerSize)
{
    auto& logs = LogLines<>::instance();
    logs.clear();

    adapter.setFps(100);
    adapter.start();
    deliver(frameOf('a'));
    ASSERT_TRUE(sink.waitFor(1));
    for (int i = 0; i < 3; ++i)
        deliver(frameOf('x', 40));
    deliver(frameOf('y', 48));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(sink.last(), frameOf('a')) << "the last good frame is still repeated";

    // The source switched to a larger picture: the kept frame no longer fits the format.
    source->changeFormat({4, 4, 60, 4, 1});
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    sink.clear();
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(sink.count(), 0u);
    deliver(frameOf('z', 64));
    ASSERT_TRUE(sink.waitFor(1));
    EXPECT_EQ(sink.last(), frameOf('z', 64));

    adapter.stop();
    const auto warnings = logs.linesAt(plog::warning);
    ASSERT_EQ(warnings.size(), 2u);
    EXPECT_EQ(warnings[0], "Dropping frames of 40 bytes, the format expects 32");
    EXPECT_EQ(warnings[1], "Dropping frames of 48 bytes, the format expects 32");
}

TEST_F(VideoProviderFPSAdapterRun, KeptFramesOfOneSizeShareOneBufferAndAnotherSizeGetsItsOwn)
{
    adapter.setFps(100);
    adapter.start();
    const auto pushedFrom = [&](const std::vector<char>& frame) {
        deliver(frame);
        return sink.addressOf(frame);
    };
    const void* first = pushedFrom(frameOf('a'));
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(pushedFrom(frameOf('b')), first);
    adapter.stop();
    adapter.start();
    EXPECT_EQ(pushedFrom(frameOf('c')), first) << "a restart with the same size reuses the buffer";

    // A smaller picture: a buffer of its own size, not the larger one kept on.
    source->changeFormat({4, 1, 60, 4, 1});
    const void* smaller = pushedFrom(frameOf('d', 16));
    ASSERT_NE(smaller, nullptr);
    EXPECT_NE(smaller, first);
    EXPECT_EQ(pushedFrom(frameOf('e', 16)), smaller);
}

TEST(VideoProviderFPSAdapter, SourceOutlivingTheAdapterIsSafe)
{
    auto source = std::make_shared<FakeVideoProvider>();
    {
        VideoProviderFPSAdapter adapter;
        adapter.setProvider(source);
        adapter.setFps(50);
        adapter.start();
    }
    EXPECT_EQ(source->stops, 1);
    source->start();
    const auto frame = frameOf('a');
    source->push(frame.data(), 32);
}

namespace {

// A source that captures on demand, driven by the test.
struct VideoProviderFPSAdapterOnDemand : VideoProviderFPSAdapterRun {
    void SetUp() override
    {
        source->onDemand = true;
        VideoProviderFPSAdapterRun::SetUp();
        adapter.setFps(45);
    }
    bool waitForRequests(int count) { return source->waitForRequests(count); }
};

} // namespace

TEST_F(VideoProviderFPSAdapterOnDemand, AsksWhenThePictureChangedAndPushesWhatItAskedForAsItArrives)
{
    // The screen answers each request with its picture on the asking thread, within the
    // request: an answer can never be late, however slowly a loaded machine runs this.
    std::mutex mutex;
    char screen = 'a';
    // The picture changed since the last answer. Not counted at the start: that answer can
    // come before the adapter counts as started, and then leaves at the next tick.
    bool fresh = false;
    std::vector<size_t> pushedByAnswer;  // frames the sink got during each answer to a change
    source->onRequest = [&] {
        std::lock_guard<std::mutex> lock(mutex);
        const size_t before = sink.count();
        deliver(frameOf(screen));
        if (fresh)
            pushedByAnswer.push_back(sink.count() - before);
        fresh = false;
    };
    // A picture shown without a change report is a frame nobody asked for.
    const auto show = [&](char picture, bool reported) {
        std::lock_guard<std::mutex> lock(mutex);
        screen = picture;
        fresh = reported;
        if (reported)
            source->change();
    };
    const auto lastFrameIs = [&](char value) {
        std::unique_lock<std::mutex> lock(sink.mutex);
        return sink.arrived.wait_for(lock, std::chrono::seconds(30),
                                     [&] { return !sink.frames.empty() && sink.frames.back() == frameOf(value); });
    };
    StopFirst stopFirst{adapter};

    // Nothing is known of the picture at the start: it asks right away.
    adapter.start();
    ASSERT_TRUE(lastFrameIs('a'));

    // A quiet picture is repeated; it is asked for again only now and then, to hear from
    // the provider (that answer is kept, not pushed again).
    ASSERT_TRUE(sink.waitFor(10));
    EXPECT_EQ(sink.last(), frameOf('a'));
    // Not at every tick (times taken inside the requests, which a loaded machine may delay).
    const auto quiet = source->times();
    for (size_t i = 1; i < quiet.size(); ++i)
        EXPECT_GE(quiet[i] - quiet[i - 1], FramePacing::kQuietAskInterval / 2) << "request " << i;

    // A change after a quiet moment is asked for, and its frame leaves as it arrives.
    show('b', true);
    ASSERT_TRUE(lastFrameIs('b'));

    // A frame nobody asked for waits for the next tick.
    show('c', false);
    const size_t before = sink.count();
    deliver(frameOf('c'));
    EXPECT_EQ(sink.count(), before);
    ASSERT_TRUE(lastFrameIs('c'));
    adapter.stop();

    std::lock_guard<std::mutex> lock(mutex);
    ASSERT_GE(pushedByAnswer.size(), 1u);
    for (size_t pushed : pushedByAnswer)
        EXPECT_EQ(pushed, 1u) << "the frame asked for leaves with the call that delivers it";
}

TEST_F(VideoProviderFPSAdapterRun, RepeatsGoWithoutPixelsOnlyAfterAFrameReachedTheSink)
{
    // A sink that keeps the picture itself takes repeats without the pixels; until a frame
    // with pixels reached it, it has no picture to repeat.
    adapter.setDataHandler({});
    sink.installRepeats(adapter);
    adapter.setFps(100);
    adapter.start();
    deliver(frameOf('a'));
    // Ticks go by with nobody to take the frame.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(sink.repeatCount(), 0);
    sink.install(adapter);
    ASSERT_TRUE(sink.waitFor(1));
    EXPECT_TRUE(sink.waitRepeats(3, std::chrono::seconds(30)));
    adapter.stop();
    EXPECT_EQ(sink.count(), 1u) << "once the frame reached the sink, repeats go without it";
    EXPECT_EQ(sink.last(), frameOf('a'));
}

namespace {

using Step = PacingStep;

} // namespace

// Names in failure messages instead of numbers.
void PrintTo(PacingStep::Action action, std::ostream* out)
{
    static const char* const names[] = {"Ask", "PushFrame", "PushRepeat", "PassTick", "Wait"};
    *out << names[action];
}

namespace {

const auto kStart = FramePacingClock::time_point{} + std::chrono::hours(1);
const auto kPeriod = std::chrono::duration_cast<FramePacingClock::duration>(std::chrono::duration<double>(1.0 / 45));
const auto ms = [](int n) { return std::chrono::milliseconds(n); };

// The state right after a start at kStart and a first frame pushed and delivered, quiet since.
FramePacing settled()
{
    FramePacing s;
    s.start(kStart, kPeriod);
    s.changed = false;
    s.kept = true;
    s.delivered = true;
    return s;
}

} // namespace

TEST(FramePacing, DecidesFromTheStateAndTheTimeAlone)
{
    struct Case {
        const char* what;
        std::function<void(FramePacing&)> state;
        FramePacingClock::duration nowAfterStart;
        Step::Action action;
        FramePacingClock::duration untilAfterStart = {};
    };
    const auto tick = kPeriod;
    const Case cases[] = {
        {"at the start nothing is known of the picture: asked at once",
         [](FramePacing& s) { s.start(kStart, kPeriod); }, ms(0), Step::Ask},
        {"asked: the answer is waited for", [](FramePacing& s) { s.asking(kStart); }, ms(1), Step::Wait, ms(10)},
        {"the answer to a change arrived: it leaves at once",
         [](FramePacing& s) {
             s.changeReported();
             s.asking(kStart);
             s.frameArrived();
         },
         ms(1), Step::PushFrame},
        {"the answer is late: the kept frame stands in", [](FramePacing& s) { s.asking(kStart); }, ms(10),
         Step::PushRepeat},
        {"late, and nothing fit to push: the tick passes",
         [](FramePacing& s) {
             s.asking(kStart);
             s.kept = false;
         },
         ms(10), Step::PassTick},
        {"quiet between ticks: waits for the tick", [](FramePacing&) {}, ms(5), Step::Wait, tick},
        {"quiet at the tick: a repeat", [](FramePacing&) {}, tick, Step::PushRepeat},
        {"a frame nobody asked for: with its pixels at the tick", [](FramePacing& s) { s.frameArrived(); }, tick,
         Step::PushFrame},
        {"a frame nobody asked for waits for the tick", [](FramePacing& s) { s.frameArrived(); }, ms(5), Step::Wait,
         tick},
        {"the kept frame never reached the sink: with its pixels again", [](FramePacing& s) { s.delivered = false; },
         tick, Step::PushFrame},
        {"a change after a quiet moment: asked at once", [](FramePacing& s) { s.changeReported(); }, ms(5), Step::Ask},
        {"a change right after a new picture: asked at the tick",
         [](FramePacing& s) {
             s.lastPushNew = true;
             s.changeReported();
         },
         ms(5), Step::Wait, tick},
        {"a change after a new picture, at the tick: asked",
         [](FramePacing& s) {
             s.lastPushNew = true;
             s.changeReported();
         },
         tick, Step::Ask},
        {"a provider that could not be asked: asked again at the tick",
         [](FramePacing& s) {
             s.asking(kStart);
             s.askAnswered(false);
         },
         tick, Step::Ask},
        {"...but once per tick",
         [tick](FramePacing& s) {
             s.asking(kStart + tick);
             s.askAnswered(false);
         },
         tick, Step::PushRepeat},
        {"quiet for the quiet interval, at a tick: asked",
         [](FramePacing& s) { s.tick = kStart + FramePacing::kQuietAskInterval; }, FramePacing::kQuietAskInterval,
         Step::Ask},
        {"quiet for the quiet interval, between ticks: asked at the tick",
         [](FramePacing& s) { s.tick = kStart + FramePacing::kQuietAskInterval + ms(5); },
         FramePacing::kQuietAskInterval, Step::Wait, FramePacing::kQuietAskInterval + ms(5)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        FramePacing state = settled();
        c.state(state);
        const Step step = decidePacing(state, kStart + c.nowAfterStart);
        EXPECT_EQ(step.action, c.action);
        if (c.action == Step::Wait) {
            EXPECT_EQ(step.until - kStart, c.untilAfterStart);
        }
    }
}

TEST(FramePacing, TheAnswerToAQuietRequestIsKeptUnlessThePictureChanged)
{
    struct Case {
        const char* what;
        bool changeBeforeAsk, changeWhileAsking;
        Step::Action onArrival;      // right after the answer arrived
        Step::Action onLaterChange;  // a change reported after that, before the tick
    } cases[] = {
        {"nothing changed: kept, and the tick repeats; a change is asked for at once", false, false,
         Step::PushRepeat, Step::Ask},
        {"asked for a change: pushed as a new picture; the next change waits for the tick", true, false,
         Step::PushFrame, Step::Wait},
        {"a change while asking: pushed as a new picture", false, true, Step::PushFrame, Step::Wait},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        FramePacing s = settled();
        s.tick = kStart + FramePacing::kQuietAskInterval;
        const auto askedAt = s.tick;
        if (c.changeBeforeAsk)
            s.changeReported();
        ASSERT_EQ(decidePacing(s, askedAt).action, Step::Ask);
        s.asking(askedAt);
        s.askAnswered(true);
        if (c.changeWhileAsking)
            s.changeReported();
        s.frameArrived();
        const auto arrival = askedAt + ms(1);
        const Step step = decidePacing(s, arrival);
        EXPECT_EQ(step.action, c.onArrival);
        s.pushed(arrival, step.action == Step::PushFrame, true);
        s.changeReported();
        EXPECT_EQ(decidePacing(s, arrival + ms(1)).action, c.onLaterChange);
    }
}

TEST_F(VideoProviderFPSAdapterOnDemand, ALateFrameLetsTheLastOneStandIn)
{
    adapter.start();
    ASSERT_TRUE(waitForRequests(1));
    deliver(frameOf('a'));
    // From now on the picture keeps changing, so every tick asks, and nothing comes: the
    // stream goes on with the last frame.
    std::atomic<bool> done{false};
    std::thread screen([&] {
        while (!done) {
            source->change();
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    });
    const size_t before = sink.count();
    const bool goesOn = sink.waitFor(before + 10);
    done = true;
    screen.join();
    ASSERT_TRUE(goesOn);
    EXPECT_GE(source->requests, 10);
    EXPECT_EQ(sink.last(), frameOf('a'));
    adapter.stop();
}

TEST_F(VideoProviderFPSAdapterOnDemand, AQuietPictureIsStillAskedForNowAndThen)
{
    // A provider notices that its source stopped answering only when it asks it for a
    // frame, so a still picture must not stop the requests altogether. The screen answers
    // on the asking thread, within the request, while `answering` holds.
    std::mutex mutex;
    char screen = 'a';
    bool answering = true;
    source->onRequest = [&] {
        std::lock_guard<std::mutex> lock(mutex);
        if (answering)
            deliver(frameOf(screen));
    };
    sink.installRepeats(adapter);
    StopFirst stopFirst{adapter};
    adapter.start();
    ASSERT_TRUE(sink.waitFor(1));

    // The answer to a request made while nothing changed shows the same picture: it is
    // not pushed as a new one, and the repeats go on.
    ASSERT_TRUE(waitForRequests(2));
    ASSERT_TRUE(sink.waitRepeats(sink.repeatCount() + 5, std::chrono::seconds(30)));
    EXPECT_EQ(sink.count(), 1u);

    // Nothing changes and no request is answered from here on.
    {
        std::lock_guard<std::mutex> lock(mutex);
        answering = false;
    }
    ASSERT_TRUE(waitForRequests(source->requests + 2));
    const auto quietRequests = source->times();
    {
        std::lock_guard<std::mutex> lock(mutex);
        screen = 'b';
        answering = true;
    }
    // A change after all this is still asked for, and its frame is pushed as a new one.
    source->change();
    ASSERT_TRUE(sink.waitFor(2));
    EXPECT_EQ(sink.last(), frameOf('b'));
    adapter.stop();
    // Not at every tick either (times taken inside the requests, which a loaded machine
    // may delay).
    for (size_t i = 1; i < quietRequests.size(); ++i)
        EXPECT_GE(quietRequests[i] - quietRequests[i - 1], FramePacing::kQuietAskInterval / 2) << "request " << i;
}

TEST_F(VideoProviderFPSAdapterOnDemand, SteadyMotionKeepsTheRate)
{
    // Every request is answered from another thread, and the picture has changed again
    // by then, as on a screen in steady motion.
    std::mutex mutex;
    std::condition_variable asked;
    int pending = 0;
    bool done = false;
    source->onRequest = [&] {
        std::lock_guard<std::mutex> lock(mutex);
        ++pending;
        asked.notify_all();
    };
    std::thread screen([&] {
        char next = 'a';
        std::unique_lock<std::mutex> lock(mutex);
        for (;;) {
            asked.wait(lock, [&] { return pending > 0 || done; });
            if (done)
                return;
            pending = 0;
            lock.unlock();
            source->change();
            deliver(frameOf(next));
            next = next == 'z' ? 'a' : char(next + 1);
            lock.lock();
        }
    });
    adapter.start();
    // The adapter's thread and the screen's use the locals above: both end before any way out.
    const bool enough = sink.waitFor(46, std::chrono::seconds(60));
    adapter.stop();
    {
        std::lock_guard<std::mutex> lock(mutex);
        done = true;
        asked.notify_all();
    }
    screen.join();
    ASSERT_TRUE(enough);

    std::lock_guard<std::mutex> lock(sink.mutex);
    const double seconds = std::chrono::duration<double>(sink.times.back() - sink.times.front()).count();
    EXPECT_LE((sink.times.size() - 1) / seconds, 45.0 * 1.1) << "changes never raise the rate";
    size_t fresh = 0;
    for (size_t i = 1; i < sink.frames.size(); ++i)
        fresh += sink.frames[i] != sink.frames[i - 1];
    EXPECT_GT(fresh, sink.frames.size() / 2) << "most ticks carry a new picture";
}
