/*
 * Runs the same timing checks with its own fake clock, plus a check that filtered log statements
 * never evaluate their stream arguments. The fixture swaps UtilEx's now function for fakeNow in
 * SetUp and clears the hook in TearDown, and the tests move time only through advance.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "UtilEx.h"
#include "plog/Appenders/LambdaAppender.h"
#include "plog/Log.h"

using namespace std::chrono_literals;

namespace {

// Atomic because the tests advance it and read it from threads they start.
std::atomic<int64_t> g_fakeNs{0};
UtilEx::Clock::time_point fakeNow()
{
    return UtilEx::Clock::time_point(UtilEx::Clock::duration(g_fakeNs.load()));
}

class FakeClock : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Starts the fake clock at the real time, so each test begins from a present-day value
        // that only advance changes.
        g_fakeNs = UtilEx::Clock::now().time_since_epoch().count();
        UtilEx::setNowFunction(&fakeNow);
    }
    void TearDown() override { UtilEx::setNowFunction(nullptr); }
    // Adds d to g_fakeNs as a count of nanoseconds: 1900 us adds 1900000.
    static void advance(std::chrono::microseconds d) { g_fakeNs += std::chrono::nanoseconds(d).count(); }
    static plog::Record record() { return plog::Record(plog::info, "f", 1, "file", nullptr, 0); }
};

struct Counted {
    int* builds;
};
std::ostream& operator<<(std::ostream& os, const Counted& c)
{
    // The counter grows only when a record's stream actually formats this value, which shows
    // whether a log statement was built.
    ++*c.builds;
    return os << "counted";
}

} // namespace

TEST_F(FakeClock, SinceLastTruncatesAndScopeMarksFollowTheIndent)
{
    std::thread([] {
        auto first = record();
        EXPECT_EQ(first.getTimeInScope(), 0u) << "first record of a new thread";
        advance(1900us);
        EXPECT_EQ(record().getTimeSinceLast(), 1u) << "truncated, not rounded";

        UtilEx::ScopeIndent scope;
        EXPECT_EQ(UtilEx::getIndent(), 1);
        advance(40ms);
        auto inScope = record();
        EXPECT_EQ(inScope.getTimeInScope(), 40u);
        advance(5ms);
        EXPECT_EQ(record().getTimeInScope(), 5u);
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
    const int64_t nowMs = std::chrono::duration_cast<std::chrono::milliseconds>(fakeNow().time_since_epoch()).count();
    UtilEx::setStartTime(nowMs - 61007);
    EXPECT_EQ(UtilEx::getStartTime(), nowMs - 61007);
    EXPECT_EQ(record().getTimeSinceStart(), 61007u);

    UtilEx::setStartTime(nowMs + 5000); // a start time from the future
    EXPECT_EQ(record().getTimeSinceStart(), 0u);
    advance(-std::chrono::microseconds(10ms));
    EXPECT_EQ(record().getTimeSinceLast(), 0u);
    UtilEx::setStartTime(saved);
}

TEST_F(FakeClock, FilteredRecordsAreNeverBuilt)
{
    auto appender = std::make_shared<plog::LambdaAppender>();
    int written = 0;
    appender->setFunction([&](const plog::Record&) { ++written; });
    plog::init<7>(plog::warning, appender);
    // A later init keeps the first severity.
    plog::init<7>(plog::verbose);
    EXPECT_EQ(plog::get<7>()->getMaxSeverity(), plog::warning);

    int builds = 0;
    LOGE_(7) << "first";
    advance(20ms);
    // Info is below the warning limit of instance 7, so this statement is skipped and builds stays
    // 0.
    LOGI_(7) << Counted{&builds};
    LOGV_(4) << Counted{&builds}; // instance 4 is never created
    advance(10ms);
    // Only this warning builds its Counted: builds ends at 1, and written is 2, for the error and
    // this warning.
    LOGW_(7) << Counted{&builds};
    EXPECT_EQ(builds, 1);
    EXPECT_EQ(written, 2);

    uint64_t sinceStart = 0, sinceLast = 0, inScope = 0;
    advance(1ms);
    // The reference for sinceLast is the warning record 1 ms earlier, so it reads 1.
    UtilEx::getTimings(sinceStart, sinceLast, inScope);
    EXPECT_EQ(sinceLast, 1u);
}

TEST(UtilExThreads, NumbersInOrderOfFirstRequest)
{
    int32_t a = 0, b = 0;
    std::thread([&] { a = UtilEx::getThreadNumber(); }).join();
    std::thread([&] { b = UtilEx::getThreadNumber(); }).join();
    EXPECT_EQ(b, a + 1);
}
