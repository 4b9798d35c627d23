/*
 * Checks the cross-process console lock and the rolling file appender. The console tests point
 * XDG_RUNTIME_DIR at a temporary folder. Forked writers share one named lock, and the tests check
 * that lines stay whole, that a killed holder does not block the next writer, and that the
 * appender's own mutex is still taken when no folder can hold the lock file. The file tests check
 * the bytes written across two appender lifetimes, and that an unopenable path is reported to
 * stderr once.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <sstream>
#include <string>
#include <thread>
#include <utility>

#include "util-ex.h"
#include "plog/Appenders/ConsoleAppender.h"
#include "plog/Appenders/RollingFileAppender.h"
#include "plog/Formatters/TxtFormatter2.h"
#include "test-support.h"

namespace {

// Formats to a fixed long line so that interleaving would be visible.
struct BigLineFormatter {
    static std::string header() { return {}; }
    static std::string format(const plog::Record& record)
    {
        // Example: message "a" gives "a" plus 70000 more 'a' and a newline, 70001 characters
        // before it. That is far above PIPE_BUF, so the kernel does not keep one such write whole
        // and only the lock keeps lines apart.
        return std::string(record.getMessage()) + std::string(70000, record.getMessage()[0]) + "\n";
    }
};

} // namespace

TEST(ConsoleLock, TwoProcessesKeepEveryLineWhole)
{
    ::setenv("XDG_RUNTIME_DIR", tempDir().c_str(), 1);
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);

    constexpr int kLines = 40;
    pid_t children[2];
    for (int i = 0; i < 2; ++i) {
        children[i] = ::fork();
        ASSERT_GE(children[i], 0);
        // In the child, stdout becomes the pipe's write end, and _exit skips the atexit handlers
        // and test teardown that a forked copy must not run.
        if (children[i] == 0) {
            ::dup2(fds[1], STDOUT_FILENO);
            ::close(fds[0]);
            plog::ConsoleAppender<BigLineFormatter> appender;
            appender.setLock(UtilEx::namedMutexLock("velmor-link-mx"));
            for (int n = 0; n < kLines; ++n) {
                plog::Record record(plog::info, "f", 1, "file", nullptr, 0);
                record << (i == 0 ? "a" : "b");
                appender.write(record);
            }
            ::_exit(0);
        }
    }
    ::close(fds[1]);

    std::string all;
    char buf[65536];
    ssize_t n;
    // Reading to end of file before waitpid stops the children from blocking on a full pipe; the
    // end comes only once the parent's write end is closed and both children have exited.
    while ((n = ::read(fds[0], buf, sizeof buf)) > 0)
        all.append(buf, static_cast<size_t>(n));
    ::close(fds[0]);
    for (pid_t child : children) {
        int status = 0;
        ::waitpid(child, &status, 0);
    }

    std::istringstream lines(all);
    std::string line;
    int count = 0;
    while (std::getline(lines, line)) {
        ++count;
        ASSERT_EQ(line.size(), 70001u);
        // A whole line is one character repeated, so any mix of 'a' and 'b' means two writes
        // interleaved.
        EXPECT_EQ(line.find_first_not_of(line[0]), std::string::npos) << "mixed line " << count;
    }
    EXPECT_EQ(count, 2 * kLines);
}

TEST(ConsoleLock, HolderKilledDoesNotBlockTheNextWriter)
{
    ::setenv("XDG_RUNTIME_DIR", tempDir().c_str(), 1);
    auto lock = UtilEx::namedMutexLock("velmor-link-mx");
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    // The lock was made before fork, so the child takes the same named lock, reports through the
    // pipe that it holds it, and then waits forever.
    if (child == 0) {
        auto token = lock();
        char c = 1;
        (void)!::write(ready[1], &c, 1);
        ::pause();
        ::_exit(0);
    }
    // SIGKILL runs no unlock in the child, so the parent's next lock() must succeed in spite of
    // the dead holder, within five seconds.
    char c;
    ASSERT_EQ(::read(ready[0], &c, 1), 1);
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);

    const auto start = std::chrono::steady_clock::now();
    auto token = lock();
    EXPECT_NE(token.get(), nullptr);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
}

TEST(ConsoleLock, WithoutALockFileLinesStillTakeTheAppendersOwnMutex)
{
    struct Probe : plog::IAppender {
        void write(const plog::Record&) override {}
        // Taken means try_lock fails; when it succeeds, the mutex is released at once.
        bool ownMutexHeld()
        {
            if (!m_mutex.try_lock())
                return true;
            m_mutex.unlock();
            return false;
        }
    };
    // Neither a runtime folder nor a per-user data folder to hold the lock file.
    const std::pair<const char*, const char*> environments[] = {{"XDG_DATA_HOME", "/proc/velmor-none"},
                                                                 {"HOME", nullptr}};
    ::unsetenv("XDG_RUNTIME_DIR");
    // Case one points XDG_DATA_HOME at a path under /proc that cannot be created; case two unsets
    // HOME. In both, the token must hold the appender's own mutex while it lives and release it
    // when it goes.
    for (const auto& [variable, value] : environments) {
        ::unsetenv("XDG_DATA_HOME");
        value ? ::setenv(variable, value, 1) : ::unsetenv(variable);
        Probe probe;
        probe.setLock(UtilEx::namedMutexLock("velmor-link-mx"));
        {
            auto token = probe.getLock();
            EXPECT_TRUE(probe.ownMutexHeld()) << variable;
        }
        EXPECT_FALSE(probe.ownMutexHeld()) << variable;
    }
}

TEST(FileAppender, BomOnceCrLfAndAppend)
{
    const std::string path = tempDir() + "/velmor-log.txt";
    auto writeLine = [&](const char* text) {
        plog::RollingFileAppender<plog::TxtFormatter2> appender(path, 0, 0);
        plog::Record record(plog::warning, "void A::b()", 7, "file", nullptr, 0);
        record << text;
        appender.write(record);
    };
    writeLine("one");
    writeLine("two"); // a new appender, as at the next program start

    const std::string bytes = readFile(path);
    ASSERT_GE(bytes.size(), 3u);
    // The BOM must be at offset 0 and nowhere after it, so the second appender must not write it
    // again when it reopens the file.
    EXPECT_EQ(bytes.substr(0, 3), "\xEF\xBB\xBF");
    EXPECT_EQ(bytes.find("\xEF\xBB\xBF", 3), std::string::npos);
    EXPECT_NE(bytes.find("[A::b@7] one\r\n"), std::string::npos);
    EXPECT_NE(bytes.find("[A::b@7] two\r\n"), std::string::npos);
    EXPECT_LT(bytes.find("one"), bytes.find("two"));
    size_t lf = 0;
    // Every LF must follow a CR, and exactly two LFs mean exactly two lines.
    for (size_t pos = bytes.find('\n'); pos != std::string::npos; pos = bytes.find('\n', pos + 1)) {
        ++lf;
        EXPECT_EQ(bytes[pos - 1], '\r');
    }
    EXPECT_EQ(lf, 2u);
}

TEST(FileAppender, UnopenableFileDropsLinesWithoutThrowing)
{
    plog::RollingFileAppender<plog::TxtFormatter2> appender("/proc/velmor-nonexistent/log.txt");
    plog::Record record(plog::error, "f", 1, "file", nullptr, 0);
    record << "lost";
    testing::internal::CaptureStderr();
    appender.write(record);
    appender.write(record);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("can't open log file"), std::string::npos);
    // find and rfind agree only when the message appears once, although write ran twice.
    EXPECT_EQ(err.find("can't open log file"), err.rfind("can't open log file")) << "reported once";
}
