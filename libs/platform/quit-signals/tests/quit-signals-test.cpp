#include <signal.h>
#include <unistd.h>

#include <vector>

#include <gtest/gtest.h>

#include "platform/process-self.h"
#include "platform/quit-signals.h"
#include "platform/termination-signal-actions.h"
#include "qt-test-loop.h"

namespace {

// Whatever the runner was started with: the signals' actions decide which ones are held.
const platform::testing::TerminationSignalActions g_defaultActions;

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

// A signal that the program's starter set to be ignored (nohup's SIGHUP) is neither held
// nor read: it changes nothing, and the others still end the program.
TEST(QuitSignals, AnIgnoredSignalStaysIgnored)
{
    QtTestLoop::app();
    const platform::testing::TerminationSignalActions nohup({SIGHUP});
    // As at a start under nohup, where it was never held.
    const sigset_t hup = [] {
        sigset_t set;
        sigemptyset(&set);
        sigaddset(&set, SIGHUP);
        return set;
    }();
    ASSERT_EQ(::pthread_sigmask(SIG_UNBLOCK, &hup, nullptr), 0);
    Requests requests;
    sigset_t held;
    ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, nullptr, &held), 0);
    EXPECT_EQ(sigismember(&held, SIGHUP), 0) << "held, so the kernel would queue it";
    ASSERT_EQ(::kill(::getpid(), SIGHUP), 0);
    QtTestLoop::settle(200);
    EXPECT_TRUE(requests.seen.empty());
    ASSERT_EQ(::kill(::getpid(), SIGTERM), 0);
    ASSERT_TRUE(QtTestLoop::waitFor([&] { return !requests.seen.empty(); }));
    EXPECT_EQ(requests.seen, std::vector<int>{SIGTERM});
}
