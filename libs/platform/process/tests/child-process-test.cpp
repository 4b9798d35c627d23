/*
 * Exercises platform::ChildProcess with real processes: each test starts a shell or helper
 * program, then checks from outside what the child received and how it ended, using waitpid, /proc
 * and signals. Some tests start the child from a forked process or a second thread, so that closed
 * descriptors or a blocked signal belong only to the starter. One test runs the helper named by
 * PROCESS_TEST_PARENT and reads the pid it prints through
 * platform::testing::startReadingFirstLine.
 */
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "platform/child-process.h"
#include "platform/started-program.h"

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {


// Polls every 10 ms while pid still runs. It returns true once the process is gone and false once
// limit has passed; with 5000 ms that is about 500 checks.
bool endsWithin(pid_t pid, std::chrono::milliseconds limit)
{
    const auto deadline = Clock::now() + limit;
    while (platform::processRunning(pid)) {
        if (Clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(10ms);
    }
    return true;
}

std::string tempFile()
{
    // mkstemp rewrites the six trailing X characters in place, so the array must be writable; the
    // returned string is the name it created.
    char name[] = "/tmp/velmor-process-test-XXXXXX";
    int fd = mkstemp(name);
    // Only the name is needed; the descriptor is closed and the empty file stays for a shell to
    // write into.
    close(fd);
    return name;
}

} // namespace

TEST(ChildProcess, ReportsTheExitStatusToWaitersAndTheHandler)
{
    std::atomic<int> handled{-1};
    platform::ChildProcess child("/bin/sh", {"-c", "exit 7"}, [&](int status) { handled = status; });
    ASSERT_TRUE(child.waitForExit(10s));
    ASSERT_TRUE(child.exitStatus().has_value());
    EXPECT_TRUE(WIFEXITED(*child.exitStatus()));
    EXPECT_EQ(WEXITSTATUS(*child.exitStatus()), 7);
    // The handler receives the same raw wait status as exitStatus(), not the decoded 7.
    EXPECT_EQ(handled.load(), *child.exitStatus());
}

TEST(ChildProcess, AProgramThatCannotRunThrowsAndLeavesNoChild)
{
    try {
        platform::ChildProcess child("/nonexistent/screen-host");
        FAIL() << "no exception";
    } catch (const std::system_error& e) {
        // The failed exec surfaces from the constructor itself, carrying the errno of the start.
        EXPECT_EQ(e.code().value(), ENOENT);
    }
    EXPECT_THROW(platform::ChildProcess("/etc/hostname"), std::system_error);  // not executable
    errno = 0;
    // With no children left, waitpid(-1) fails with ECHILD; a child left by either failed start
    // would make it return 0 (running) or its pid (zombie).
    EXPECT_EQ(waitpid(-1, nullptr, WNOHANG), -1);
    EXPECT_EQ(errno, ECHILD);
}

TEST(ChildProcess, RunsInItsOwnGroupWithOnlyTheStandardDescriptors)
{
    // Opened without O_CLOEXEC, so it survives exec unless ChildProcess closes it.
    const int leaked = open("/dev/null", O_RDONLY);  // inheritable on purpose
    ASSERT_GT(leaked, 2);
    // Exit 1 means the extra descriptor was visible and exit 2 means stdin was missing; a passing
    // child keeps sleeping, so hasExited() is still false after 300 ms.
    const std::string script = "test -e /proc/$$/fd/" + std::to_string(leaked) + " && exit 1; "
        "test -e /proc/$$/fd/0 || exit 2; sleep 100";
    platform::ChildProcess child("/bin/sh", {"-c", script});
    std::this_thread::sleep_for(300ms);
    EXPECT_FALSE(child.hasExited()) << "status " << child.exitStatus().value_or(-1);
    // A group leader's group id equals its own pid.
    EXPECT_EQ(getpgid(child.pid()), child.pid());
    close(leaked);
}

// The program holds its termination signals back and ignores SIGPIPE; screen-host must
// not inherit either, or a stop request would never reach it.
TEST(ChildProcess, StartsWithACleanSignalMask)
{
    int code = -1;
    // The block is set on a separate thread so the runner's threads keep their mask; the child
    // inherits the mask of the thread that starts it.
    std::thread starter([&code] {
        sigset_t held;
        sigemptyset(&held);
        sigaddset(&held, SIGTERM);
        pthread_sigmask(SIG_BLOCK, &held, nullptr);
        // The shell signals itself. If the block were inherited, it would sleep 30 s and exit 4,
        // and code would show a normal exit.
        platform::ChildProcess child("/bin/sh", {"-c", "kill -TERM $$; sleep 30; exit 4"});
        if (child.waitForExit(20s) && child.exitStatus())
            code = *child.exitStatus();
    });
    starter.join();
    ASSERT_TRUE(WIFSIGNALED(code)) << "status " << code;
    EXPECT_EQ(WTERMSIG(code), SIGTERM);
}

// With our own standard descriptors closed, the pipes land on 0-2; the child still gets the
// lifeline as stdin and something open as stdout and stderr.
TEST(ChildProcess, StandardDescriptorsAreSoundWhenOursAreClosed)
{
    // Closing 0-2 happens only in this throwaway process. Its exit code carries the result: 0
    // pass, 2 or 3 from the script, 8 if the constructor threw, 9 if the wait failed or the exit
    // was not normal.
    const pid_t tester = fork();
    ASSERT_GE(tester, 0);
    if (tester == 0) {
        close(0);
        close(1);
        close(2);
        int code = 9;
        try {
            platform::ChildProcess child("/bin/sh", {"-c",
                "test -p /proc/$$/fd/0 || exit 2; test -e /proc/$$/fd/1 -a -e /proc/$$/fd/2 || exit 3; exit 0"});
            if (child.waitForExit(10s) && child.exitStatus() && WIFEXITED(*child.exitStatus()))
                code = WEXITSTATUS(*child.exitStatus());
        } catch (...) {
            code = 8;
        }
        // _exit skips the atexit and test-framework teardown copied from the parent.
        _exit(code);
    }
    int status = 0;
    ASSERT_EQ(waitpid(tester, &status, 0), tester);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "2: stdin is not the lifeline, 3: stdout or stderr is closed";
}

TEST(ChildProcess, DestructorKillsTheGroupEvenWhenStopped)
{
    const std::string pidFile = tempFile();
    pid_t grandchild = 0;
    pid_t pid = 0;
    const auto start = Clock::now();
    {
        // The backgrounded sleep is a grandchild in the shell's process group; its pid reaches the
        // test through the file.
        platform::ChildProcess child("/bin/sh", {"-c", "sleep 100 & echo $! > " + pidFile + "; wait"});
        pid = child.pid();
        // At most 500 tries of 10 ms, about 5 s, for the pid to appear.
        for (int i = 0; i < 500 && grandchild == 0; ++i) {
            std::this_thread::sleep_for(10ms);
            std::ifstream(pidFile) >> grandchild;
        }
        ASSERT_GT(grandchild, 0);
        // A stopped shell does not act on catchable signals until it is continued; the destructor
        // at the closing brace must still end the whole group in time.
        kill(pid, SIGSTOP);
    }
    EXPECT_LT(Clock::now() - start, 10s);
    EXPECT_TRUE(endsWithin(grandchild, 5000ms));
    EXPECT_FALSE(platform::processRunning(pid));
    unlink(pidFile.c_str());
}

TEST(ChildProcess, DiesWithAParentKilledBySigkill)
{
    // The helper prints its child's pid as the first line, then pauses forever.
    const auto started = platform::testing::startReadingFirstLine(PROCESS_TEST_PARENT);
    const pid_t parent = started.pid;
    ASSERT_GT(parent, 0) << started.problem;
    ASSERT_FALSE(started.firstLine.empty()) << started.problem;
    const int child = std::stoi(started.firstLine);
    ASSERT_TRUE(platform::processRunning(child));

    // SIGKILL lets the parent run no code, so the child's end has to be arranged when it is
    // started; the printed delay shows how fast it comes.
    kill(parent, SIGKILL);
    waitpid(parent, nullptr, 0);
    const auto killedAt = Clock::now();
    EXPECT_TRUE(endsWithin(child, 5000ms));
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - killedAt).count();
    std::printf("the helper ended %lld ms after its parent was killed\n", static_cast<long long>(ms));
    EXPECT_LT(ms, 1000);
}

TEST(ChildProcess, ExecutableDirIsThisProgramsFolder)
{
    struct stat st {};
    // The test binary is expected to be named process-tests and to sit in the folder that
    // executableDir() returns.
    EXPECT_EQ(stat((platform::executableDir() + "/process-tests").c_str(), &st), 0);
}
