/*
 * Checks the per-thread timing values of log records against a fake clock: milliseconds since the
 * previous record, time within an indent scope, time since a settable start, clamping of that
 * start, and thread numbering.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <thread>

#include "util-ex.h"
#include "fake-clock.h"

using namespace std::chrono_literals;

TEST_F(FakeClock, SinceLastTruncatesAndScopeMarksFollowTheIndent)
{
    std::thread([] {
        auto first = record();
        EXPECT_EQ(first.getTimeInScope(), 0u) << "first record of a new thread";
        advance(1900us);
        // 1900 us since the first record reads as 1 ms, so the difference is truncated toward
        // zero.
        EXPECT_EQ(record().getTimeSinceLast(), 1u) << "truncated, not rounded";

        UtilEx::ScopeIndent scope;
        EXPECT_EQ(UtilEx::getIndent(), 1);
        advance(40ms);
        auto inScope = record();
        EXPECT_EQ(inScope.getTimeInScope(), 40u);
        advance(5ms);
        EXPECT_EQ(record().getTimeInScope(), 5u);
        // A second release still leaves the indent at 0, so releasing an already released scope
        // does nothing.
        scope.release();
        scope.release();
        EXPECT_EQ(UtilEx::getIndent(), 0);
        advance(3ms);
        // Depth 0 measures from this thread's previous depth-0 record, 40 + 5 + 3 ms ago.
        EXPECT_EQ(record().getTimeInScope(), 48u);
    }).join();
    EXPECT_EQ(UtilEx::getIndent(), 0);
}

TEST_F(FakeClock, StartTimeRoundTripsAndNegativeDifferencesReadZero)
{
    const int64_t saved = UtilEx::getStartTime();
    const int64_t nowMs =
        std::chrono::duration_cast<std::chrono::milliseconds>(fakeNow().time_since_epoch()).count();
    // A start 61007 ms before the fake now reads back unchanged and gives 61007 ms since start.
    UtilEx::setStartTime(nowMs - 61007);
    EXPECT_EQ(UtilEx::getStartTime(), nowMs - 61007);
    EXPECT_EQ(record().getTimeSinceStart(), 61007u);

    UtilEx::setStartTime(nowMs + 5000); // a start time from the future
    EXPECT_EQ(record().getTimeSinceStart(), 0u);
    // Moving the clock back 10 ms yields 0 rather than a wrapped unsigned difference.
    advance(-std::chrono::microseconds(10ms));
    EXPECT_EQ(record().getTimeSinceLast(), 0u);
    UtilEx::setStartTime(saved);
}

TEST_F(FakeClock, StartTimeOutsideTheClockRangeIsClamped)
{
    // "sync-logging" carries the value from the network; neither extreme may overflow.
    const int64_t saved = UtilEx::getStartTime();
    // INT64_MAX comes back as the clock's largest duration in milliseconds, and INT64_MIN as 0,
    // which makes the time since start equal to the fake now in milliseconds.
    UtilEx::setStartTime(INT64_MAX);
    EXPECT_EQ(UtilEx::getStartTime(),
              std::chrono::duration_cast<std::chrono::milliseconds>(UtilEx::Clock::duration::max()).count());
    EXPECT_EQ(record().getTimeSinceStart(), 0u);

    UtilEx::setStartTime(INT64_MIN);
    EXPECT_EQ(UtilEx::getStartTime(), 0);
    EXPECT_EQ(record().getTimeSinceStart(),
              uint64_t(std::chrono::duration_cast<std::chrono::milliseconds>(fakeNow().time_since_epoch()).count()));
    UtilEx::setStartTime(saved);
}

TEST(UtilExThreads, NumbersInOrderOfFirstRequest)
{
    int32_t a = 0, b = 0;
    std::thread([&] { a = UtilEx::getThreadNumber(); }).join();
    std::thread([&] { b = UtilEx::getThreadNumber(); }).join();
    // Each thread gets its number on its first request; two threads joined one after the other get
    // consecutive numbers.
    EXPECT_EQ(b, a + 1);
}
