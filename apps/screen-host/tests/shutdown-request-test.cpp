#include <gtest/gtest.h>

#include "shutdown-request.h"

TEST(ShutdownRequest, FirstRequestDecidesTheCodeAndStopsTheLoop)
{
    int stops = 0;
    const auto stopLoop = [&stops] { ++stops; };

    ShutdownRequest none;
    none.attach(stopLoop);
    EXPECT_EQ(none.exitCode(), 0);
    EXPECT_EQ(stops, 0);

    // "exit", then the peer closing its end while the loop winds down.
    ShutdownRequest exitFirst;
    exitFirst.attach(stopLoop);
    exitFirst.request(0, "exit");
    exitFirst.request(1, "connection closed");
    EXPECT_EQ(exitFirst.exitCode(), 0);
    EXPECT_EQ(stops, 1);

    // A signal before the loop exists stops it as soon as it is attached.
    ShutdownRequest early;
    early.request(1, "signal");
    early.attach(stopLoop);
    EXPECT_EQ(early.exitCode(), 1);
    EXPECT_EQ(stops, 2);
    early.attach(nullptr);
}
