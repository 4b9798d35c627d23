#include <chrono>

#include <gtest/gtest.h>

#include "log-throttle.h"

using namespace std::chrono_literals;

TEST(LogThrottle, LetsTheFirstThroughThenOnePerPeriodWithTheNumberLeftOut)
{
    LogThrottle throttle(10s);
    const auto t0 = LogThrottle::Clock::time_point() + 1h;
    EXPECT_EQ(throttle.pass(t0), "");
    EXPECT_FALSE(throttle.pass(t0 + 1s));
    EXPECT_FALSE(throttle.pass(t0 + 9999ms));
    EXPECT_EQ(throttle.pass(t0 + 10s), " (2 similar left out)");
    EXPECT_FALSE(throttle.pass(t0 + 11s));
    EXPECT_EQ(throttle.pass(t0 + 60s), " (1 similar left out)");
    EXPECT_EQ(throttle.pass(t0 + 70s), "");
}

TEST(LogThrottles, EachKindHasItsOwnPeriod)
{
    LogThrottles throttles(10s);
    const auto t0 = LogThrottle::Clock::time_point() + 1h;
    EXPECT_EQ(throttles.pass("a", t0), "");
    EXPECT_FALSE(throttles.pass("a", t0 + 1s));
    // A flood of one kind does not hold back the first line of another.
    EXPECT_EQ(throttles.pass("b", t0 + 2s), "");
    EXPECT_FALSE(throttles.pass("b", t0 + 3s));
    EXPECT_EQ(throttles.pass("a", t0 + 10s), " (1 similar left out)");
    EXPECT_FALSE(throttles.pass("b", t0 + 11s));
    EXPECT_EQ(throttles.pass("b", t0 + 12s), " (2 similar left out)");
}
