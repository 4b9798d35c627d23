#include <malloc.h>
#include <sys/wait.h>
#include <utime.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <QStringList>

#include "platform/allocator-calls.h"
#include "platform/memory.h"
#include "program-start.h"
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

// Through the compiler's eyes a block that is made and freed unused need not exist.
void* (*volatile g_allocate)(std::size_t) = std::malloc;
void (*volatile g_free)(void*) = std::free;

// Runs the program's start-up, with a window that does not load so that it ends there,
// then makes and frees a frame on other threads, as a stream run does. Ends the process:
// 0 when the frame went back to the system.
[[noreturn]] void startUpThenFreeAFrame(const char* dir)
{
    for (const char* name : {"HOME", "XDG_RUNTIME_DIR", "XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_CACHE_HOME"})
        ::setenv(name, dir, 1);
    ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
    static char name[] = "velmor-link";
    static char* argv[] = {name, nullptr};
    int argc = 1;
    runProgram(argc, argv, "qrc:/no-such-window.qml");
    const auto fail = [](const char* fault) {
        std::fprintf(stderr, "%s\n", fault);
        std::_Exit(1);
    };
    const int bound = platform::testing::askedLargeBlockBound();
    if (bound <= 0 || bound > platform::kLargeBlockBytes)
        fail("the program did not ask for frame-sized blocks to get mappings of their own");
    // A sanitizer's allocator takes no settings: what the program asked of glibc's is all
    // there is to see.
    if (!platform::testing::largeBlockBoundTaken())
        std::_Exit(0);
    // Left to itself, glibc takes the first frame freed as its new bound and keeps every
    // later one in an arena.
    constexpr std::size_t kFrame = 1920 * 1080 * 4;
    g_free(g_allocate(kFrame));
    const std::size_t before = ::mallinfo2().hblks;
    void* frame = nullptr;
    std::thread([&frame] { frame = g_allocate(kFrame); }).join();
    if (::mallinfo2().hblks != before + 1)
        fail("a frame made on another thread was not mapped of its own");
    std::thread([frame] { g_free(frame); }).join();
    if (::mallinfo2().hblks != before)
        fail("a frame freed on another thread stayed");
    std::_Exit(0);
}

// Frames and codec pictures are made and freed on threads that each stream run makes
// afresh: the program's start-up must leave the allocator returning such blocks, or every
// restart leaves frames behind in some thread's arena. The allocator's settings are the
// whole process's, so the program starts in a child of its own.
TEST(StartUp, AFrameFreedOnAnotherThreadGoesBackOnceTheProgramHasStarted)
{
    char dir[] = "/tmp/velmor-start-up.XXXXXX";
    ASSERT_NE(::mkdtemp(dir), nullptr);
    EXPECT_EXIT(startUpThenFreeAFrame(dir), testing::ExitedWithCode(0), "");
    std::system(("rm -rf '" + std::string(dir) + "'").c_str());
}

} // namespace
