#include <sys/wait.h>
#include <utime.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <fstream>
#include <string>

#include <gtest/gtest.h>
#include <QStringList>

#include "single-instance-application.h"
#include "verbosity.h"

namespace {

// verbosityToSeverity is only ever given counts, never a negative number.
TEST(Verbosity, CountsMapToSeveritiesAndSaturate)
{
    EXPECT_EQ(verbosityToSeverity(0), plog::warning);
    EXPECT_EQ(verbosityToSeverity(1), plog::info);
    EXPECT_EQ(verbosityToSeverity(2), plog::debug);
    EXPECT_EQ(verbosityToSeverity(3), plog::verbose);
    EXPECT_EQ(verbosityToSeverity(7), plog::verbose);
}

TEST(Verbosity, OptionsAreCountedHoweverWritten)
{
    const struct {
        QStringList arguments;
        int count;
    } cases[] = {
        {{}, 0},
        {{"-v"}, 1},
        {{"-vv"}, 2},
        {{"-v", "-v"}, 2},
        {{"-vv", "-v"}, 3},
        {{"-vvvv"}, 4},
        {{"--v"}, 1},
        {{"-x", "-v", "--unknown", "file"}, 1},
        {{"-vxv"}, 2},
        {{"-h"}, 0},
        {{"--help", "-vv"}, 2},
        {{"-platform", "offscreen"}, 0},
    };
    for (const auto& c : cases) {
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        const int count = countVerbosity(QStringList{"velmor-link"} + c.arguments);
        const std::string out = testing::internal::GetCapturedStdout();
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(count, c.count) << c.arguments.join(' ').toStdString();
        // Neither help nor an unknown option prints or ends the program.
        EXPECT_EQ(out + err, "") << c.arguments.join(' ').toStdString();
    }
}

// One application object per process: each case runs it once in a child of its own.
class SingleInstance : public testing::Test {
protected:
    void SetUp() override
    {
        char dir[] = "/tmp/velmor-instance.XXXXXX";
        ASSERT_NE(::mkdtemp(dir), nullptr);
        runtimeDir = dir;
        ::setenv("XDG_RUNTIME_DIR", dir, 1);
        ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
    }
    void TearDown() override { std::system(("rm -rf '" + runtimeDir + "'").c_str()); }

    // Whether a new application object finds another instance running.
    static bool startsAsSecond()
    {
        static int argc = 1;
        static char name[] = "velmor-link";
        static char* argv[] = {name, nullptr};
        SingleInstanceApplication app(argc, argv, "velmor-link");
        return app.isRunning();
    }

    std::string runtimeDir;
};

// A lock file as a running program leaves it: its pid, its program name, the host.
void writeLock(pid_t pid, const std::string& program)
{
    char host[256] = {};
    ::gethostname(host, sizeof host - 1);
    std::ofstream(SingleInstanceApplication::lockFilePath("velmor-link").toStdString())
        << pid << "\n" << program << "\n" << host << "\n";
}

std::string ownProgramName()
{
    char path[4096] = {};
    const ssize_t n = ::readlink("/proc/self/exe", path, sizeof path - 1);
    const std::string text(path, n > 0 ? size_t(n) : 0);
    return text.substr(text.rfind('/') + 1);
}

// However long ago the holder started: an instance may run for weeks, and its lock file
// is written once.
TEST_F(SingleInstance, ALiveHolderMeansAnotherInstance)
{
    for (const long ageSeconds : {0L, 31L, 3600L, 90L * 24 * 3600}) {
        SCOPED_TRACE(std::to_string(ageSeconds) + " s old");
        writeLock(::getpid(), ownProgramName());
        const std::string path = SingleInstanceApplication::lockFilePath("velmor-link").toStdString();
        const ::time_t then = ::time(nullptr) - ageSeconds;
        const ::utimbuf times{then, then};
        ASSERT_EQ(::utime(path.c_str(), &times), 0);
        EXPECT_EXIT(std::_Exit(startsAsSecond() ? 0 : 11), testing::ExitedWithCode(0), "");
    }
}

TEST_F(SingleInstance, AFreeOrDeadLockIsTaken)
{
    EXPECT_EXIT(std::_Exit(startsAsSecond() ? 11 : 0), testing::ExitedWithCode(0), "");

    const pid_t gone = ::fork();
    if (gone == 0)
        std::_Exit(0);
    ASSERT_GT(gone, 0);
    ::waitpid(gone, nullptr, 0);
    writeLock(gone, "velmor-link");
    EXPECT_EXIT(std::_Exit(startsAsSecond() ? 11 : 0), testing::ExitedWithCode(0), "");
}

} // namespace
