#include <signal.h>
#include <unistd.h>

#include <vector>

#include <gtest/gtest.h>

#include "platform/process-self.h"
#include "platform/quit-signals.h"
#include "qt-test-loop.h"

namespace {

// As the program does first in main: before gtest or Qt start a thread, so that no thread
// can take a signal the default way.
const bool g_held = (platform::holdTerminationSignals(), true);

struct Requests {
    platform::QuitSignals quit;
    std::vector<int> seen;
    Requests()
    {
        QObject::connect(&quit, &platform::QuitSignals::quitRequested, [this](int s) { seen.push_back(s); });
    }
};

} // namespace

// Each termination signal reaches the event loop as one quit request naming it.
TEST(QuitSignals, EachSignalBecomesOneQuitRequestOnTheEventLoop)
{
    ASSERT_TRUE(g_held);
    QtTestLoop::app();
    for (const int signal : {SIGINT, SIGTERM, SIGHUP}) {
        Requests requests;
        ASSERT_EQ(::kill(::getpid(), signal), 0);
        ASSERT_TRUE(QtTestLoop::waitFor([&] { return !requests.seen.empty(); })) << signal;
        QtTestLoop::settle(20);
        EXPECT_EQ(requests.seen, std::vector<int>{signal});
    }
}

// A signal that comes while the program is still starting waits for the event loop instead
// of ending the process; signals that follow the first one, as a repeated Ctrl+C or a stop
// sent twice, leave the process alive and ask for nothing more.
TEST(QuitSignals, EarlyAndRepeatedSignalsGiveOneRequestAndTheProcessLives)
{
    QtTestLoop::app();
    ASSERT_EQ(::kill(::getpid(), SIGTERM), 0);
    Requests requests;
    ASSERT_TRUE(QtTestLoop::waitFor([&] { return !requests.seen.empty(); }));
    for (const int signal : {SIGTERM, SIGINT, SIGHUP, SIGTERM})
        ASSERT_EQ(::kill(::getpid(), signal), 0);
    QtTestLoop::settle(200);
    EXPECT_EQ(requests.seen, std::vector<int>{SIGTERM});
}

// A signal that outlives the object stays held: the process goes on to its orderly end.
TEST(QuitSignals, ASignalAfterTheObjectIsHeld)
{
    QtTestLoop::app();
    { Requests requests; }
    ASSERT_EQ(::kill(::getpid(), SIGINT), 0);
    QtTestLoop::settle(100);
    Requests requests;  // takes up the held one
    ASSERT_TRUE(QtTestLoop::waitFor([&] { return !requests.seen.empty(); }));
    EXPECT_EQ(requests.seen, std::vector<int>{SIGINT});
}
