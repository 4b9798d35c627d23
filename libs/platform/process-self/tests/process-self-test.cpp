#include <gtest/gtest.h>

#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <thread>

#include "platform/process-self.h"

namespace {

// Waits for a child for up to thirty seconds; returns its wait status, or -1.
int waitFor(pid_t pid)
{
    for (int i = 0; i < 3000; ++i) {
        int status = 0;
        if (::waitpid(pid, &status, WNOHANG) == pid)
            return status;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    return -1;
}

pid_t readPid(int fd)
{
    pid_t pid = 0;
    return ::read(fd, &pid, sizeof pid) == sizeof pid ? pid : -1;
}

} // namespace

// Orphans come to this test process, so it can see how they ended.
class ParentDeath : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0); }
};

TEST_F(ParentDeath, ChildEndsWhenItsParentIsKilled)
{
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    const pid_t parent = ::fork();
    ASSERT_GE(parent, 0);
    if (parent == 0) {
        if (::fork() == 0) {
            const bool tied = platform::exitWithParent(SIGKILL);
            const pid_t self = tied ? ::getpid() : -1;
            (void)!::write(fds[1], &self, sizeof self);
            ::pause();
            ::_exit(0);
        }
        ::pause();
        ::_exit(0);
    }
    ::close(fds[1]);
    const pid_t child = readPid(fds[0]);
    ::close(fds[0]);
    ASSERT_GT(child, 0);
    ::kill(parent, SIGKILL);
    EXPECT_NE(waitFor(parent), -1);
    const int status = waitFor(child);
    ASSERT_TRUE(WIFSIGNALED(status));
    EXPECT_EQ(WTERMSIG(status), SIGKILL);
}

TEST(TerminationSignals, HandlerRunsOnItsThreadAndASecondSignalEndsAtOnce)
{
    const struct {
        const char* name;
        int signals;
        int expectedStatus;
    } cases[] = {
        {"handler stops the main thread", 1, 3},
        {"second signal ends at once", 2, 128 + SIGTERM},
    };
    for (const auto& c : cases) {
        int fds[2];
        ASSERT_EQ(::pipe(fds), 0);
        // The handler tells the test it ran: a second signal sent before the first was taken
        // would merge with it.
        int handled[2];
        ASSERT_EQ(::pipe(handled), 0);
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            volatile sig_atomic_t stop = 0;
            const bool handleByExiting = c.signals == 1;
            {
                platform::TerminationSignals signals(
                    [&stop, handleByExiting, &handled](int signal) {
                        (void)!::write(handled[1], "h", 1);
                        char name[16] = {};
                        ::pthread_getname_np(::pthread_self(), name, sizeof name);
                        if (handleByExiting && signal == SIGTERM && std::strcmp(name, "term-signals") == 0)
                            stop = 1;
                    },
                    60000);
                const pid_t self = ::getpid();
                (void)!::write(fds[1], &self, sizeof self);
                while (!stop)
                    ::usleep(1000);
            }
            ::_exit(3);
        }
        ::close(fds[1]);
        ::close(handled[1]);
        ASSERT_EQ(readPid(fds[0]), child);
        ::close(fds[0]);
        ::kill(child, SIGTERM);
        if (c.signals == 2) {
            pollfd ran = {handled[0], POLLIN, 0};
            EXPECT_EQ(::poll(&ran, 1, 30000), 1) << "the handler did not run";
            ::kill(child, SIGTERM);
        }
        ::close(handled[0]);
        const int status = waitFor(child);
        ASSERT_TRUE(WIFEXITED(status)) << c.name;
        EXPECT_EQ(WEXITSTATUS(status), c.expectedStatus) << c.name;
    }
}

TEST(TerminationSignals, GraceTimeEndsAStuckShutdown)
{
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        platform::TerminationSignals signals([](int) {}, 200);
        ::kill(::getpid(), SIGINT);
        for (;;)
            ::pause();
    }
    const int status = waitFor(child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 128 + SIGINT);
}
