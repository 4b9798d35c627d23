#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "log-lines.h"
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

TEST(PeerLogThrottles, EachKindOncePerPeriodPerHostAndForABoundedNumberOfHosts)
{
    PeerLogThrottles throttles(10s, 2);
    const auto t0 = LogThrottle::Clock::time_point() + 1h;
    EXPECT_EQ(throttles.pass("a", "10.0.0.1", t0), "");
    // The same host again (a new connection of its) is not a fresh start.
    EXPECT_FALSE(throttles.pass("a", "10.0.0.1", t0 + 1s));
    // A flood of one kind does not hold back the first line of another.
    EXPECT_EQ(throttles.pass("b", "10.0.0.1", t0 + 1s), "");
    // Another host gets its first line at once, while the bound has room...
    EXPECT_EQ(throttles.pass("a", "10.0.0.2", t0 + 2s), " (1 similar left out)");
    // ...and further hosts do not multiply the kind beyond it.
    for (int host = 3; host < 1000; ++host)
        EXPECT_FALSE(throttles.pass("a", "10.0.0." + std::to_string(host), t0 + 3s));
    EXPECT_FALSE(throttles.pass("a", "10.0.0.1", t0 + 9999ms));
    EXPECT_EQ(throttles.pass("a", "10.0.0.3", t0 + 10s), " (998 similar left out)");
    EXPECT_FALSE(throttles.pass("b", "10.0.0.1", t0 + 10s));
    EXPECT_EQ(throttles.pass("b", "10.0.0.1", t0 + 11s), " (1 similar left out)");
    EXPECT_EQ(throttles.pass("a", "10.0.0.1", t0 + 60s), "");
}

TEST(PeerLogThrottles, LineTakesItsTextOnceAndEndsWithWhatWasLeftOut)
{
    auto& logs = LogLines<5>::instance();
    PeerLogThrottles throttles(10s, 4);
    const auto t0 = LogThrottle::Clock::time_point() + 1h;
    const auto write = [&](plog::Severity severity, const char* kind, int n, LogThrottle::Clock::duration at) {
        PLOG_DUE_(5, severity, throttles.line<5>(severity, kind, "10.0.0.1", t0 + at)) << " " << n;
    };

    // A line that the logger leaves out is neither built nor counted.
    plog::get<5>()->setMaxSeverity(plog::warning);
    write(plog::info, "Kind", 1, 0s);
    plog::get<5>()->setMaxSeverity(plog::info);
    write(plog::info, "Kind", 2, 1s);
    write(plog::info, "Kind", 3, 2s);
    write(plog::info, "Kind", 4, 11s);
    // From the debug level on every info line is written; warnings stay throttled.
    plog::get<5>()->setMaxSeverity(plog::debug);
    write(plog::info, "Kind", 5, 12s);
    write(plog::info, "Kind", 6, 12s);
    write(plog::warning, "Warning", 7, 12s);
    write(plog::warning, "Warning", 8, 12s);
    EXPECT_EQ(logs.lines(), (std::vector<std::string>{"Kind 2", "Kind 4 (1 similar left out)", "Kind 5", "Kind 6",
                                                      "Warning 7"}));
}
