#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "platform/frame-channel.h"
#include "helper-protocol.h"
#include "log-lines.h"
#include "platform/child-process.h"
#include "platform/other-user.h"
#include "platform/started-program.h"
#include "plog/Log.h"
#include "rpc/client.h"
#include "util-ex.h"
#include "video-provider-remote.h"

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

VideoProviderRemote::Options stubOptions(const char* mode)
{
    setenv("VELMOR_STUB_MODE", mode, 1);
    VideoProviderRemote::Options options;
    // The first path is missing, so every test also shows the fall-back to the second.
    options.helperPaths = {"/nonexistent/screen-host/screen-host", STUB_SCREEN_HOST};
    return options;
}

bool noChildLeft()
{
    errno = 0;
    return waitpid(-1, nullptr, WNOHANG) == -1 && errno == ECHILD;
}

long long msSince(Clock::time_point start)
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

// True once process `pid` has ended, false if it still runs when `limit` is up.
bool waitGone(pid_t pid, std::chrono::milliseconds limit = 5s)
{
    const auto start = Clock::now();
    while (platform::processRunning(pid) && Clock::now() - start < limit)
        std::this_thread::sleep_for(10ms);
    return !platform::processRunning(pid);
}

// Collects what reaches a provider's frame sink and format-changed handler.
// Threads: the provider's threads fill it, the test's thread waits and reads; all under mutex.
struct Sink {
    explicit Sink(VideoProviderInterface& provider)
    {
        provider.setDataHandler([this](const void* data, unsigned size) {
            const auto* bytes = static_cast<const uint8_t*>(data);
            bool uniform = true;
            for (unsigned i = 0; i < size; i += 997)
                uniform = uniform && bytes[i] == bytes[0];
            std::lock_guard<std::mutex> lock(mutex);
            sizes.push_back(size);
            torn += uniform && bytes[size - 1] == bytes[0] ? 0 : 1;
            changed.notify_all();
        });
        provider.setFormatChangedHandler([this] {
            std::lock_guard<std::mutex> lock(mutex);
            ++formatChanges;
            changed.notify_all();
        });
    }
    bool waitFrames(std::size_t count, std::chrono::milliseconds limit = 10s)
    {
        std::unique_lock<std::mutex> lock(mutex);
        return changed.wait_for(lock, limit, [&] { return sizes.size() >= count; });
    }
    bool waitFormatChanges(int count, std::chrono::milliseconds limit = 10s)
    {
        std::unique_lock<std::mutex> lock(mutex);
        return changed.wait_for(lock, limit, [&] { return formatChanges >= count; });
    }
    std::size_t frames()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return sizes.size();
    }
    void clear()
    {
        std::lock_guard<std::mutex> lock(mutex);
        sizes.clear();
    }

    std::mutex mutex;
    std::condition_variable changed;
    std::vector<unsigned> sizes;
    int torn = 0;
    int formatChanges = 0;
};

VideoFormat format(uint32_t width, uint32_t height, uint32_t fps)
{
    VideoFormat result;
    result.width = width;
    result.height = height;
    result.fps = fps;
    result.bytesPerPixelNum = 4;
    result.bytesPerPixelDen = 1;
    return result;
}

} // namespace

TEST(VideoProviderRemote, HandshakeThenWholeFramesOnlyWhileStarted)
{
    auto& log = LogLines<>::instance();

    auto provider = std::make_unique<VideoProviderRemote>(stubOptions("normal"));
    EXPECT_EQ(provider->getFormats().size(), 6u);
    EXPECT_TRUE(provider->getFormat() == format(640, 480, 60));
    EXPECT_GE(log.count("Logger synchronized (local)"), 1u);
    rpc::Client hooks(helper::kLoopback, helper::kHelperPort);
    const auto [start, severity] = hooks.call<std::tuple<int64_t, int64_t>>("test-sync");
    EXPECT_EQ(start, UtilEx::getStartTime());
    EXPECT_EQ(severity, plog::verbose);
    EXPECT_THROW(provider->setFormat(format(640, 480, 30)), std::runtime_error);

    Sink sink(*provider);
    const unsigned frameSize = 640 * 480 * 4;
    hooks.call("test-send", frameSize, 9u);  // not started: dropped
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(sink.frames(), 0u);

    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        provider->start();
        ASSERT_TRUE(sink.waitFrames(5));
        provider->stop();
        std::this_thread::sleep_for(200ms);
        const std::size_t after = sink.frames();
        std::this_thread::sleep_for(300ms);
        EXPECT_EQ(sink.frames(), after);
    }
    for (unsigned size : sink.sizes)
        EXPECT_EQ(size, frameSize);
    EXPECT_EQ(sink.torn, 0);
    EXPECT_EQ(sink.formatChanges, 0);

    // "pushFrame" carries frames too, but only of the exact size.
    rpc::Client pusher(helper::kLoopback, helper::kProviderPort);
    EXPECT_THROW(pusher.call("pushFrame", std::vector<char>(100)), rpc::RpcError);
    provider->start();
    sink.waitFrames(sink.frames() + 1);
    provider->stop();
    std::this_thread::sleep_for(100ms);
    sink.clear();
    provider->start();
    pusher.callFor(10s, "pushFrame", std::vector<char>(frameSize, 1));
    provider->stop();
    EXPECT_GE(sink.frames(), 1u);

    const auto destroyStart = Clock::now();
    provider.reset();
    EXPECT_LT(msSince(destroyStart), 1500);
    EXPECT_TRUE(noChildLeft());
}

TEST(VideoProviderRemote, VideoChangeIsReportedOnceAndTheNextStartHasTheNewSize)
{
    VideoProviderRemote provider(stubOptions("normal"));
    Sink sink(provider);
    rpc::Client hooks(helper::kLoopback, helper::kHelperPort);
    provider.start();
    ASSERT_TRUE(sink.waitFrames(3));

    hooks.call("test-changeFormat", 320u, 200u);
    ASSERT_TRUE(sink.waitFormatChanges(1));
    EXPECT_TRUE(provider.getFormat() == format(320, 200, 60));
    provider.stop();

    // A frame of the old size still arriving is dropped, not written past the buffer.
    hooks.call("test-send", 640u * 480u * 4u, 5u);
    hooks.call("test-send", 1000u, 5u);
    std::this_thread::sleep_for(200ms);
    sink.clear();
    provider.start();
    ASSERT_TRUE(sink.waitFrames(3));
    provider.stop();
    for (unsigned size : sink.sizes)
        EXPECT_EQ(size, 320u * 200u * 4u);
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(sink.formatChanges, 1);
    EXPECT_FALSE(provider.isLost());

    // The last monitor gone: the change is still reported, and start refuses the format.
    hooks.call("test-changeFormat", 0u, 0u);
    ASSERT_TRUE(sink.waitFormatChanges(2));
    EXPECT_FALSE(provider.getFormat().isValid());
    EXPECT_THROW(provider.start(), std::logic_error);
}

// screen-host stops its capture before it reports a change, so a frame asked for around
// then never comes; the calls back to it may together take longer than a frame may stay owed.
TEST(VideoProviderRemote, SlowCallsDuringAVideoChangeDoNotLoseTheHelper)
{
    VideoProviderRemote provider(stubOptions("normal"));
    Sink sink(provider);
    rpc::Client hooks(helper::kLoopback, helper::kHelperPort);
    const pid_t pid = hooks.call<int>("test-pid");
    provider.start();
    ASSERT_TRUE(sink.waitFrames(3));

    hooks.call("test-formatDelay", 2000);
    hooks.call("test-changeFormat", 320u, 200u);
    // Asked for frames all along, as the adapter does.
    const auto changedAt = Clock::now();
    bool reported = false;
    while (!reported && msSince(changedAt) < 30000) {
        provider.requestFrame();
        reported = sink.waitFormatChanges(1, 200ms);
    }
    ASSERT_TRUE(reported);
    EXPECT_GE(msSince(changedAt), helper::kFrameAnswerTimeout.count()) << "the calls were not slow enough to show it";
    provider.stop();
    std::this_thread::sleep_for(500ms);
    EXPECT_FALSE(provider.isLost());
    EXPECT_EQ(sink.formatChanges, 1) << "only the change is reported";
    EXPECT_TRUE(platform::processRunning(pid)) << "the same helper goes on";

    hooks.call("test-formatDelay", 0);
    sink.clear();
    provider.start();
    ASSERT_TRUE(sink.waitFrames(2));
    provider.stop();
    EXPECT_EQ(sink.sizes.front(), 320u * 200u * 4u);
}

// A request that never reached the helper (its channel closed) owes no frame.
TEST(VideoProviderRemote, ARequestThatCannotBeMadeOwesNoFrame)
{
    VideoProviderRemote provider(stubOptions("normal"));
    Sink sink(provider);
    rpc::Client hooks(helper::kLoopback, helper::kHelperPort);
    provider.start();
    ASSERT_TRUE(sink.waitFrames(2));
    hooks.call("test-closeChannel");
    const auto closedAt = Clock::now();
    while (msSince(closedAt) < helper::kFrameAnswerTimeout.count() + 1500) {
        EXPECT_FALSE(provider.requestFrame());
        std::this_thread::sleep_for(200ms);
    }
    EXPECT_FALSE(provider.isLost());
    EXPECT_EQ(sink.formatChanges, 0);

    hooks.call("test-reopenChannel");
    sink.clear();
    EXPECT_TRUE(sink.waitFrames(2)) << "frames flow again on the reopened channel";
    EXPECT_TRUE(provider.requestFrame());
    provider.stop();
    EXPECT_FALSE(provider.isLost());
}

TEST(VideoProviderRemote, AChangeBeforeConnectDoesNotHoldTheHandshake)
{
    const auto start = Clock::now();
    VideoProviderRemote provider(stubOptions("change-before-connect"));
    EXPECT_LT(msSince(start), 4000);
    EXPECT_EQ(provider.getFormats().size(), 6u);
}

TEST(VideoProviderRemote, ASinkThatThrowsLosesOnlyThatFrame)
{
    VideoProviderRemote provider(stubOptions("normal"));
    std::mutex mutex;
    std::condition_variable called;
    int calls = 0;
    provider.setDataHandler([&](const void*, unsigned) {
        std::lock_guard<std::mutex> lock(mutex);
        called.notify_all();
        if (++calls == 1)
            throw std::runtime_error("sink failed");
    });
    provider.start();
    std::unique_lock<std::mutex> lock(mutex);
    EXPECT_TRUE(called.wait_for(lock, 10s, [&] { return calls >= 3; }));
    lock.unlock();
    provider.stop();
}

TEST(VideoProviderRemote, FailedStartsThrowInTimeAndLeaveNoChild)
{
    // A helper that ends is noticed at once, not at the connect limit: that case's limit is far
    // beyond the bound on the whole attempt, so that a slow start of the helper on a loaded
    // machine is never taken for a helper that does not connect.
    struct Case {
        const char* what;
        const char* mode;
        std::vector<std::string> paths;
        std::chrono::milliseconds connectTimeout;
        std::string text;
        // The error line that tells the user which file would not start and why.
        std::string errorLine = {};
    };
    char plainFile[] = "/tmp/velmor-not-a-program-XXXXXX";  // mode 0600: nobody may run it
    const int plainFd = mkstemp(plainFile);
    ASSERT_GE(plainFd, 0);
    ::close(plainFd);
    const Case cases[] = {
        {"no helper found", "normal", {"/nonexistent/a", "/nonexistent/../nonexistent/b"}, 1000ms,
         "Error: Failed to start remote video provider!. Failed condition:startResult",
         "Can't start screen-host /nonexistent/b: No such file or directory"},
        {"a helper that is not executable", "normal", {"/nonexistent/a", plainFile, "/nonexistent/b"}, 1000ms,
         "Error: Failed to start remote video provider!. Failed condition:startResult",
         std::string("Can't start screen-host ") + plainFile + ": Permission denied"},
        {"helper exits at once", "exit-at-once", {}, 120000ms, "screen-host ended before it connected"},
        {"helper never connects", "no-connect", {}, 1000ms, "screen-host did not connect within 1000 ms"},
    };
    auto& log = LogLines<>::instance();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        log.clear();
        auto options = stubOptions(c.mode);
        options.connectTimeout = c.connectTimeout;
        if (!c.paths.empty())
            options.helperPaths = c.paths;
        const auto start = Clock::now();
        try {
            VideoProviderRemote provider(options);
            ADD_FAILURE() << "no exception";
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(e.what(), c.text);
        }
        if (!c.errorLine.empty()) {
            EXPECT_EQ(log.linesAt(plog::error), std::vector<std::string>{c.errorLine});
        }
        EXPECT_LT(msSince(start), 30000);
        EXPECT_TRUE(noChildLeft());
    }
    ::unlink(plainFile);
    // The port is free again: the next provider starts.
    VideoProviderRemote provider(stubOptions("normal"));
    EXPECT_EQ(provider.getFormats().size(), 6u);
}

TEST(VideoProviderRemote, AFailedStartCanBeRetried)
{
    // "fail-start-late": the helper's capture began before its error; left running, it
    // would refuse every later "start".
    for (const char* mode : {"fail-start", "fail-start-late"}) {
        SCOPED_TRACE(mode);
        auto provider = std::make_unique<VideoProviderRemote>(stubOptions(mode));
        rpc::Client hooks(helper::kLoopback, helper::kHelperPort);
        for (int attempt = 0; attempt < 2; ++attempt) {
            try {
                provider->start();
                ADD_FAILURE() << "no error";
            } catch (const rpc::RpcError& e) {
                // Not the started-twice assertion.
                EXPECT_NE(std::string(e.what()).find("no monitor"), std::string::npos) << e.what();
            }
            // "stop" goes out without waiting, on another connection than this one.
            const auto sent = Clock::now();
            while (hooks.call<bool>("test-capturing") && msSince(sent) < 5000)
                std::this_thread::sleep_for(10ms);
            EXPECT_FALSE(hooks.call<bool>("test-capturing"));
        }
        hooks.call("test-allowStart");
        Sink sink(*provider);
        provider->start();
        EXPECT_TRUE(sink.waitFrames(2));
        EXPECT_FALSE(provider->isLost());
        provider.reset();  // its receive thread ends before the sink goes
    }
}

TEST(VideoProviderRemote, EachProviderPicksAFreshChannelNameAndAnotherOnAClash)
{
    std::vector<std::string> names;
    for (const char* mode : {"normal", "refuse-first-channel"}) {
        SCOPED_TRACE(mode);
        auto provider = std::make_unique<VideoProviderRemote>(stubOptions(mode));
        const auto asked = rpc::Client(helper::kLoopback, helper::kHelperPort)
                               .call<std::vector<std::string>>("test-channelNames");
        ASSERT_EQ(asked.size(), std::string(mode) == "normal" ? 1u : 2u);
        names.insert(names.end(), asked.begin(), asked.end());
        // Frames travel on the name that was accepted.
        Sink sink(*provider);
        provider->start();
        EXPECT_TRUE(sink.waitFrames(2));
        provider.reset();  // its receive thread ends before the sink goes
    }
    for (const auto& name : names) {
        EXPECT_EQ(name.rfind(std::string(helper::kChannelNamePrefix) + "-", 0), 0u) << name;
        EXPECT_EQ(std::count(names.begin(), names.end(), name), 1) << name;
    }
}

TEST(VideoProviderRemote, OtherUsersCannotReachItsServer)
{
    if (!platform::testing::canActAsOtherUser())
        GTEST_SKIP() << "only root can act as another user";
    VideoProviderRemote provider(stubOptions("normal"));
    int formatChanges = 0;
    provider.setFormatChangedHandler([&formatChanges] { ++formatChanges; });
    EXPECT_EQ(platform::testing::callAsOtherUser(helper::kProviderPort, "videoChanged"), "closed");
    const auto holder = platform::testing::startOtherUserPeer(helper::kProviderPort, {"hold", "70"});
    EXPECT_EQ(holder.firstLine, "held\n") << holder.problem;

    // A peer of our own still gets in and is served: the frame is refused by the
    // function, for its size.
    rpc::Client own(helper::kLoopback, helper::kProviderPort);
    EXPECT_THROW(own.call("pushFrame", std::vector<char>(100)), rpc::RpcError);
    platform::testing::endOtherUserPeer(holder);
    provider.setFormatChangedHandler(nullptr);
    EXPECT_EQ(formatChanges, 0);
}

TEST(VideoProviderRemote, StoppedHelperFailsStartInTimeAndIsKilled)
{
    auto provider = std::make_unique<VideoProviderRemote>(stubOptions("normal"));
    const pid_t pid = rpc::Client(helper::kLoopback, helper::kHelperPort).call<int>("test-pid");
    Sink sink(*provider);
    kill(pid, SIGSTOP);
    auto start = Clock::now();
    EXPECT_THROW(provider->start(), rpc::TimeoutError);
    const auto startMs = msSince(start);
    EXPECT_GE(startMs, 4000);
    EXPECT_LT(startMs, 15000);
    // It is given up at once, so that the owner builds a new one for its next start,
    // and it cannot act on that "start" when it runs again.
    EXPECT_TRUE(provider->isLost());
    EXPECT_TRUE(waitGone(pid));
    start = Clock::now();
    EXPECT_THROW(provider->start(), std::runtime_error);
    EXPECT_LT(msSince(start), 1000);  // not another wait for the answer
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(sink.formatChanges, 0);  // the failed start told its caller; nobody else is told
    start = Clock::now();
    provider.reset();
    const auto destroyMs = msSince(start);
    std::printf("start failed after %lld ms; destructor took %lld ms\n", startMs, destroyMs);
    EXPECT_LT(destroyMs, 3000);  // about 1.0 s: the wait for "exit", then the kill
    EXPECT_TRUE(noChildLeft());
}

TEST(VideoProviderRemote, HelperThatStopsDeliveringMidStreamIsReportedAndKilled)
{
    // A video change that was handled holds nothing back: the helper that hangs after it
    // is given up as one that hangs from the start.
    for (const bool changedFirst : {false, true}) {
        SCOPED_TRACE(changedFirst ? "after a video change" : "from the start");
        auto provider = std::make_unique<VideoProviderRemote>(stubOptions("normal"));
        Sink sink(*provider);
        provider->start();
        ASSERT_TRUE(sink.waitFrames(2));
        const pid_t pid = rpc::Client(helper::kLoopback, helper::kHelperPort).call<int>("test-pid");
        const int changes = changedFirst ? 1 : 0;
        if (changedFirst) {
            rpc::Client(helper::kLoopback, helper::kHelperPort).call("test-changeFormat", 320u, 200u);
            ASSERT_TRUE(sink.waitFormatChanges(1));
            provider->stop();
            sink.clear();
            provider->start();
            ASSERT_TRUE(sink.waitFrames(2));
        }
        // Stopped, it stands in for a helper that hangs: it keeps its connection and its pipes.
        kill(pid, SIGSTOP);
        // Asked for again now and then, as the adapter does: a frame sent before the stop may
        // still arrive after the first request and answer it.
        const auto askedAt = Clock::now();
        bool reported = false;
        while (!reported && msSince(askedAt) < (helper::kFrameAnswerTimeout + 30s).count()) {
            provider->requestFrame();
            reported = sink.waitFormatChanges(changes + 1, 500ms);
        }
        ASSERT_TRUE(reported) << "the hung helper was never given up";
        const auto reportMs = msSince(askedAt);
        EXPECT_GE(reportMs, helper::kFrameAnswerTimeout.count());
        EXPECT_LE(reportMs, 5000) << "a hung helper is given up within 5 s";
        EXPECT_TRUE(provider->isLost());
        EXPECT_TRUE(waitGone(pid)) << "the helper is killed and reaped";
        EXPECT_FALSE(provider->requestFrame());
        provider->stop();
        EXPECT_THROW(provider->start(), std::runtime_error);
        std::this_thread::sleep_for(200ms);
        EXPECT_EQ(sink.formatChanges, changes + 1) << "one report, not another for the kill";
        std::printf("reported %lld ms after the request\n", reportMs);
        const auto start = Clock::now();
        provider.reset();
        EXPECT_LT(msSince(start), 1500);
        EXPECT_TRUE(noChildLeft());
    }
}

TEST(VideoProviderRemote, KilledHelperIsReportedAndNothingHangs)
{
    auto& log = LogLines<>::instance();
    log.clear();
    auto provider = std::make_unique<VideoProviderRemote>(stubOptions("normal"));
    Sink sink(*provider);
    provider->start();
    ASSERT_TRUE(sink.waitFrames(2));
    // An owner's handler that throws on the keeper's thread must not end the process.
    provider->setFormatChangedHandler([&sink] {
        std::lock_guard<std::mutex> lock(sink.mutex);
        ++sink.formatChanges;
        sink.changed.notify_all();
        throw std::runtime_error("handler failed");
    });
    const pid_t pid = rpc::Client(helper::kLoopback, helper::kHelperPort).call<int>("test-pid");
    kill(pid, SIGKILL);
    ASSERT_TRUE(sink.waitFormatChanges(1));
    EXPECT_TRUE(provider->isLost());
    provider->stop();
    EXPECT_THROW(provider->start(), std::runtime_error);
    const auto start = Clock::now();
    provider.reset();
    EXPECT_LT(msSince(start), 1500);
    EXPECT_EQ(sink.formatChanges, 1);
    EXPECT_TRUE(noChildLeft());
    // A helper that died is reaped, not reported as killed.
    EXPECT_FALSE(log.has("Killing screen-host")) << ::testing::PrintToString(log.matching("Killing"));
}

TEST(VideoProviderRemote, HelperDiesWithItsKilledParent)
{
    setenv("VELMOR_STUB_MODE", "normal", 1);
    const auto started = platform::testing::startReadingFirstLine(REMOTE_PROVIDER_HOLDER, {STUB_SCREEN_HOST});
    const pid_t holder = started.pid;
    ASSERT_GT(holder, 0) << started.problem;
    ASSERT_FALSE(started.firstLine.empty()) << started.problem;
    std::istringstream line(started.firstLine);
    int helperPid = 0;
    std::string channelName;
    line >> helperPid >> channelName;

    kill(holder, SIGKILL);
    waitpid(holder, nullptr, 0);
    const auto killedAt = Clock::now();
    waitGone(helperPid);
    const auto ms = msSince(killedAt);
    std::printf("helper ended %lld ms after its parent was killed\n", ms);
    EXPECT_LT(ms, 1000);
    EXPECT_TRUE(fc::removeAbandoned(channelName));
}
