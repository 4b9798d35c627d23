#include <signal.h>
#include <unistd.h>

#include <vector>

#include <gtest/gtest.h>

#include "platform/quit-signals.h"
#include "qt-test-loop.h"

// Each termination signal reaches the event loop as one quit request naming it.
TEST(QuitSignals, EachSignalBecomesOneQuitRequestOnTheEventLoop)
{
    QtTestLoop::app();
    for (const int signal : {SIGINT, SIGTERM, SIGHUP}) {
        platform::QuitSignals quit;
        std::vector<int> seen;
        QObject::connect(&quit, &platform::QuitSignals::quitRequested, [&seen](int s) { seen.push_back(s); });
        ASSERT_EQ(::kill(::getpid(), signal), 0);
        ASSERT_TRUE(QtTestLoop::waitFor([&] { return !seen.empty(); })) << signal;
        QtTestLoop::settle(20);
        EXPECT_EQ(seen, std::vector<int>{signal});
    }
}

// A signal that comes while the program already shuts down ends it the default way, so a
// hanging shutdown can still be broken off.
TEST(QuitSignalsDeathTest, SecondSignalTakesTheDefaultCourse)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            QtTestLoop::app();
            platform::QuitSignals quit;
            ::kill(::getpid(), SIGTERM);
            ::kill(::getpid(), SIGTERM);
            ::pause();
            ::_exit(0);
        },
        testing::KilledBySignal(SIGTERM), "");
}

// The handlers that were there before come back with the object's end.
TEST(QuitSignals, PreviousHandlersComeBack)
{
    QtTestLoop::app();
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    struct sigaction before {};
    ASSERT_EQ(::sigaction(SIGHUP, &ignore, &before), 0);
    {
        platform::QuitSignals quit;
        struct sigaction during {};
        ::sigaction(SIGHUP, nullptr, &during);
        EXPECT_NE(during.sa_handler, SIG_IGN);
    }
    struct sigaction after {};
    ::sigaction(SIGHUP, &before, &after);
    EXPECT_EQ(after.sa_handler, SIG_IGN);
}
