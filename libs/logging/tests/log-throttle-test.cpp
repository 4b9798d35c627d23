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
