/*
 * Tests ChangeWatcher against a running X server: it calls back when the root window is drawn on,
 * stays silent while nothing is drawn, folds a burst of drawing into few calls, makes no call once
 * destroyed, keeps watching after a callback throws, turns unhealthy when its server dies and
 * throws on a display it cannot open. Drawing comes from an XProbe on a connection of its own.
 * Counts are std::atomic<int> because the callback runs on the watcher's thread, not the test's.
 * The helpers poll: eventually() bounds each wait, and settle() lets late calls arrive before a
 * count is compared.
 */
#include <signal.h>
#include <sys/wait.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "platform/started-program.h"
#include "platform/x11-capture.h"
#include "x11-probe.h"

using platform::x11::ChangeWatcher;

namespace {

using namespace std::chrono_literals;

// Generous: the server and the watcher's thread run in their own time.
template <class Predicate>
bool eventually(Predicate predicate)
{
    // 250 tries 20 ms apart, so it gives up after about 5 s of sleeping, plus whatever time the
    // predicate itself takes.
    for (int i = 0; i < 250; ++i) {
        if (predicate())
            return true;
        std::this_thread::sleep_for(20ms);
    }
    return false;
}

// Waits until no call has come for a while, so that a count read afterwards is final.
void settle(const std::atomic<int>& calls)
{
    // At most 50 rounds of 150 ms, so it returns after about 7.5 s even if calls never stop; it
    // returns early once a whole 150 ms passes with no new call.
    for (int i = 0; i < 50; ++i) {
        const int before = calls;
        std::this_thread::sleep_for(150ms);
        if (calls == before)
            return;
    }
}

// Draws a few times, one at a time: each drawing needs the report re-armed by the one before.
void expectCallForEachDrawing(x11test::XProbe& probe, const std::atomic<int>& calls)
{
    // Lets calls left over from starting the watcher or from earlier drawing land first, so they
    // are not credited to round 0.
    settle(calls);
    for (int round = 0; round < 3; ++round) {
        const int before = calls;
        probe.drawOnRoot(1);
        EXPECT_TRUE(eventually([&] { return calls > before; })) << "round " << round;
        // Waiting for quiet before the next round keeps a late call from this round from counting
        // as the next round's.
        settle(calls);
    }
}

} // namespace

TEST(ChangeWatcher, ReportsEachChangeAndNothingWhileQuiet)
{
    x11test::XProbe probe;
    ASSERT_TRUE(probe.ok());
    std::atomic<int> calls{0};
    ChangeWatcher watcher([&] { ++calls; });
    // A quiet period before any drawing; any call counted here is one made without a change.
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(0, calls) << "calls without a change";

    expectCallForEachDrawing(probe, calls);
    EXPECT_TRUE(watcher.healthy());
}

TEST(ChangeWatcher, BurstOfDrawingGivesFewCalls)
{
    x11test::XProbe probe;
    ASSERT_TRUE(probe.ok());
    std::atomic<int> calls{0};
    ChangeWatcher watcher([&] { ++calls; });
    settle(calls);
    const int before = calls;
    // 4000 rectangles sent in 8 batches of 500, each batch ending in a round trip; the bound below
    // allows at most 4000 / 20 = 200 calls.
    constexpr int kDraws = 4000;
    for (int i = 0; i < kDraws / 500; ++i)
        probe.drawOnRoot(500);
    ASSERT_TRUE(eventually([&] { return calls > before; }));
    settle(calls);
    const int burstCalls = calls - before;
    std::printf("%d draws gave %d calls\n", kDraws, burstCalls);
    EXPECT_LE(burstCalls, kDraws / 20);
}

TEST(ChangeWatcher, DestructionWhileTheScreenKeepsChanging)
{
    std::atomic<bool> drawing{true};
    // The drawer has its own probe on its own thread, as an XProbe serves one thread; it keeps
    // drawing until told to stop, so the watcher is destroyed while changes still arrive.
    std::thread drawer([&] {
        x11test::XProbe probe;
        while (probe.ok() && drawing)
            probe.drawOnRoot(20);
    });
    std::atomic<int> calls{0};
    auto watcher = std::make_unique<ChangeWatcher>([&] {
        ++calls;
        // The sleep lengthens each call, making it likelier that destruction overlaps a running
        // call.
        std::this_thread::sleep_for(2ms);
    });
    EXPECT_TRUE(eventually([&] { return calls >= 3; }));
    // After reset returns, the count must not grow; the 100 ms wait below gives any stray call
    // time to show.
    watcher.reset();
    const int atDestruction = calls;
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(atDestruction, calls) << "a call after the destructor returned";
    drawing = false;
    drawer.join();
    std::printf("%d calls before destruction\n", atDestruction);
}

TEST(ChangeWatcher, ThrowingCallDoesNotEndTheWatching)
{
    x11test::XProbe probe;
    ASSERT_TRUE(probe.ok());
    std::atomic<int> calls{0};
    ChangeWatcher watcher([&] {
        ++calls;
        // Every call throws; the watcher must still report each drawing and stay healthy.
        throw std::runtime_error("caller's fault");
    });
    expectCallForEachDrawing(probe, calls);
    EXPECT_TRUE(watcher.healthy());
}

TEST(ChangeWatcher, ServerGoingAwayMakesItUnhealthy)
{
    // A server of its own, so that killing it leaves the test's display alone.
    auto server = platform::testing::startReadingFirstLine(
        "/usr/bin/Xvfb", {"-displayfd", "1", "-screen", "0", "64x64x24", "-nolisten", "tcp", "-noreset"});
    ASSERT_GT(server.pid, 0) << server.problem;
    ASSERT_FALSE(server.firstLine.empty()) << server.problem;
    // With -displayfd 1, Xvfb writes its display number as the first line on stdout, e.g. "5"
    // becomes ":5"; std::stoi throws if the line holds no number.
    const std::string display = ":" + std::to_string(std::stoi(server.firstLine));
    std::atomic<int> calls{0};
    {
        ChangeWatcher watcher([&] { ++calls; }, display.c_str());
        EXPECT_TRUE(watcher.healthy());
        ::kill(server.pid, SIGTERM);
        ::waitpid(server.pid, nullptr, 0);
        // The watcher notices the server's death on its own thread, so healthy() is polled rather
        // than read once.
        EXPECT_TRUE(eventually([&] { return !watcher.healthy(); }));
    }
    // Nothing drew on the private server, so losing the connection must not be reported as a
    // change.
    EXPECT_EQ(0, calls);
}

TEST(ChangeWatcher, BadDisplayThrows)
{
    // A display with no server makes the constructor throw std::runtime_error rather than yield an
    // unhealthy watcher.
    EXPECT_THROW(ChangeWatcher([] {}, ":987654"), std::runtime_error);
}
