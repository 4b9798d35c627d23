#include <gtest/gtest.h>

#include <fcntl.h>
#include <malloc.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/descriptor-limit.h"
#include "platform/memory.h"
#include "platform/process-self.h"
#include "platform/termination-signal-actions.h"

namespace {

// Whatever the runner was started with: the signals' actions decide which ones are taken.
const platform::testing::TerminationSignalActions g_defaultActions;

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

// Kills `parent`, whose child wrote its pid into the pipe `fds`, and returns the wait status
// of that child (-1 when it told no pid or did not end).
int statusAfterParentKilled(pid_t parent, int fds[2])
{
    ::close(fds[1]);
    const pid_t child = readPid(fds[0]);
    ::close(fds[0]);
    ::kill(parent, SIGKILL);
    EXPECT_NE(waitFor(parent), -1);
    return child > 0 ? waitFor(child) : -1;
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
    const int status = statusAfterParentKilled(parent, fds);
    ASSERT_TRUE(WIFSIGNALED(status));
    EXPECT_EQ(WTERMSIG(status), SIGKILL);
}

// The kernel sends the parent-death signal once for every thread of the parent that ends
// while it is our parent: a many-threaded parent's death is still one request to end, not a
// second signal that cuts the shutdown short. Signals that come together merge into one, so
// here they come apart: the thread that forked ends first, and the rest of the parent only
// once the first signal has been taken.
TEST_F(ParentDeath, AManyThreadedParentsDeathIsOneRequestToEnd)
{
    int pidPipe[2], endKeeper[2], handled[2], finish[2];
    for (int* fds : {pidPipe, endKeeper, handled, finish})
        ASSERT_EQ(::pipe(fds), 0);
    const pid_t parent = ::fork();
    ASSERT_GE(parent, 0);
    if (parent == 0) {
        // Forked from a thread other than the main one, as a child-process keeper does.
        std::thread keeper([&] {
            if (::fork() == 0) {
                const bool tied = platform::exitWithParent(SIGTERM);
                {
                    platform::TerminationSignals signals([&handled](int) { (void)!::write(handled[1], "h", 1); },
                                                         60000);
                    const pid_t self = ::getpid();
                    (void)!::write(pidPipe[1], &self, sizeof self);
                    // The shutdown lasts until the test has ended the rest of the parent, and
                    // until the signal that this sent has been taken.
                    char byte;
                    (void)!::read(finish[0], &byte, 1);
                    sigset_t pending;
                    for (int i = 0; i < 30000 && ::sigpending(&pending) == 0 && sigismember(&pending, SIGTERM); ++i)
                        ::usleep(1000);
                } // joins the signal thread, which deals with what it took first
                ::_exit(tied ? 3 : 4);
            }
            char byte;
            (void)!::read(endKeeper[0], &byte, 1);
        });
        keeper.join();
        for (;;)
            ::pause();
    }
    ::close(pidPipe[1]);
    ::close(handled[1]);
    const pid_t child = readPid(pidPipe[0]);
    ASSERT_GT(child, 0);
    // The keeper thread ends: the first signal, the request to end.
    ASSERT_EQ(::write(endKeeper[1], "e", 1), 1);
    pollfd taken = {handled[0], POLLIN, 0};
    EXPECT_EQ(::poll(&taken, 1, 30000), 1) << "the first signal was not taken";
    // The parent's last thread ends: a repeat, sent before the parent can be reaped.
    ::kill(parent, SIGKILL);
    EXPECT_NE(waitFor(parent), -1);
    ASSERT_EQ(::write(finish[1], "f", 1), 1);
    const int status = waitFor(child);
    for (const int fd : {pidPipe[0], endKeeper[0], endKeeper[1], handled[0], finish[0], finish[1]})
        ::close(fd);
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 3) << "128 + 15: a repeat of the parent-death signal ended it at once";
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

// What the starter set to be ignored (nohup, a shell's background job) stays ignored: it
// is not held, so the kernel drops it instead of queueing it for the handler.
TEST(TerminationSignals, IgnoredSignalsAreLeftAlone)
{
    const struct {
        const char* starter;
        std::initializer_list<int> ignored;
        std::vector<int> taken;
    } cases[] = {
        {"a terminal", {}, {SIGHUP, SIGINT, SIGTERM}},
        {"nohup", {SIGHUP}, {SIGINT, SIGTERM}},
        {"a background job", {SIGINT}, {SIGHUP, SIGTERM}},
        {"all ignored", {SIGHUP, SIGINT, SIGTERM}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.starter);
        const platform::testing::TerminationSignalActions actions(c.ignored);
        const sigset_t set = platform::terminationSignalSet();
        std::vector<int> taken;
        for (const int signal : {SIGHUP, SIGINT, SIGTERM}) {
            if (sigismember(&set, signal) == 1)
                taken.push_back(signal);
        }
        EXPECT_EQ(taken, c.taken);
    }

    // The handler's first signal is the one that ended the process.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        const platform::testing::TerminationSignalActions nohup({SIGHUP});
        volatile sig_atomic_t first = 0;
        platform::TerminationSignals signals([&first](int signal) { first = first ? first : signal; }, 60000);
        ::kill(::getpid(), SIGHUP);
        ::kill(::getpid(), SIGTERM);
        while (!first)
            ::usleep(1000);
        ::_exit(first);
    }
    const int status = waitFor(child);
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), SIGTERM);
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

// Puts the session-bus variables back and removes the runtime folder, however the test ends.
struct SessionBusScene {
    std::string runtime;
    std::vector<std::pair<std::string, std::optional<std::string>>> saved;

    SessionBusScene()
    {
        for (const char* name : {"DBUS_SESSION_BUS_ADDRESS", "XDG_RUNTIME_DIR"}) {
            const char* value = std::getenv(name);
            saved.emplace_back(name, value ? std::optional<std::string>(value) : std::nullopt);
        }
        char folder[] = "/tmp/session-bus-XXXXXX";
        if (::mkdtemp(folder))
            runtime = folder;
    }
    ~SessionBusScene()
    {
        if (!runtime.empty()) {
            ::unlink((runtime + "/bus").c_str());
            ::rmdir(runtime.c_str());
        }
        for (const auto& [name, value] : saved)
            value ? ::setenv(name.c_str(), value->c_str(), 1) : ::unsetenv(name.c_str());
    }
};

// A bus that can be found is used as it is; only when there is none is the spawn avoided.
TEST(SessionBus, AutolaunchIsAvoidedOnlyWhereThereIsNoBusToFind)
{
    const SessionBusScene scene;
    ASSERT_FALSE(scene.runtime.empty());
    const std::string bus = scene.runtime + "/bus";

    struct Case {
        const char* what;
        const char* address; // nullptr: unset
        const char* busKind; // "socket", "file" or nullptr: no $XDG_RUNTIME_DIR/bus
        bool avoided;
    };
    const Case cases[] = {
        {"an address is set", "unix:path=/run/user/1000/bus", nullptr, false},
        {"no address, the runtime folder's bus socket", nullptr, "socket", false},
        {"an empty address, the runtime folder's bus socket", "", "socket", false},
        {"no address and no bus", nullptr, nullptr, true},
        {"an empty address and no bus", "", nullptr, true},
        {"no address, a plain file named bus", nullptr, "file", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ::unlink(bus.c_str());
        int fd = -1;
        if (c.busKind && std::strcmp(c.busKind, "socket") == 0) {
            fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
            sockaddr_un addr{};
            addr.sun_family = AF_UNIX;
            bus.copy(addr.sun_path, sizeof addr.sun_path - 1);
            EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
        } else if (c.busKind) {
            fd = ::open(bus.c_str(), O_CREAT | O_WRONLY, 0600);
        }
        c.address ? ::setenv("DBUS_SESSION_BUS_ADDRESS", c.address, 1) : ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
        ::setenv("XDG_RUNTIME_DIR", scene.runtime.c_str(), 1);

        EXPECT_EQ(platform::avoidSessionBusAutolaunch(), c.avoided);
        const char* now = std::getenv("DBUS_SESSION_BUS_ADDRESS");
        if (c.avoided)
            EXPECT_STREQ(now, "disabled:");
        else if (c.address)
            EXPECT_STREQ(now, c.address);
        else
            EXPECT_EQ(now, nullptr);
        if (fd >= 0)
            ::close(fd);
    }
}

// The test process with its soft descriptor limit lowered to `soft`, and back afterwards;
// skipped where the hard limit is too low for that.
struct DescriptorLimit : ::testing::Test {
    rlimit before{};

    void lowerTo(rlim_t soft)
    {
        ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &before), 0);
        if (before.rlim_max < soft * 2)
            GTEST_SKIP() << "hard descriptor limit too low to lower the soft one";
        rlimit lowered = before;
        lowered.rlim_cur = soft;
        ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);
    }

    ~DescriptorLimit() override
    {
        if (before.rlim_max != 0)
            ::setrlimit(RLIMIT_NOFILE, &before);
    }
};

TEST_F(DescriptorLimit, SoftLimitIsRaisedToTheHardOne)
{
    ASSERT_NO_FATAL_FAILURE(lowerTo(32));
    if (IsSkipped())
        return;
    EXPECT_TRUE(platform::raiseDescriptorLimit());
    rlimit after{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &after), 0);
    EXPECT_EQ(after.rlim_cur, before.rlim_max);
    EXPECT_EQ(after.rlim_max, before.rlim_max);
    EXPECT_TRUE(platform::raiseDescriptorLimit());  // already there
}

TEST_F(DescriptorLimit, NearlyExhaustedWhenTheLowestFreeOneIsWithinTheReserve)
{
    ASSERT_NO_FATAL_FAILURE(lowerTo(256));
    if (IsSkipped())
        return;
    EXPECT_FALSE(platform::descriptorsNearlyExhausted(16));
    // Take every descriptor up to the last 8: within a reserve of 16, not of 4.
    std::vector<int> taken;
    for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) {
        taken.push_back(fd);
        if (fd == 256 - 8)
            break;
    }
    EXPECT_TRUE(platform::descriptorsNearlyExhausted(16));
    EXPECT_FALSE(platform::descriptorsNearlyExhausted(4));
    for (int fd : taken)
        ::close(fd);
    EXPECT_FALSE(platform::descriptorsNearlyExhausted(16));
}

namespace {

// Through a pointer, so that the compiler cannot drop a block that is made and freed unused.
void* (*volatile g_allocate)(std::size_t) = std::malloc;
void (*volatile g_free)(void*) = std::free;

// The blocks that glibc has mapped of their own right now.
std::size_t mappedBlocks()
{
    return ::mallinfo2().hblks;
}

} // namespace

// The setting is the whole process's, so it is tried in a child of its own.
TEST(LargeBlocks, AFrameFreedOnAnotherThreadGoesBackAndSoDoesTheNextOne)
{
    constexpr std::size_t kFrame = 1920 * 1080 * 4;
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        if (!platform::returnLargeBlocksWhenFreed())
            ::_exit(2);
        // Left to itself, glibc would take the first frame freed as its new bound and keep
        // every later one in an arena.
        g_free(g_allocate(kFrame));
        const std::size_t before = mappedBlocks();
        void* frame = nullptr;
        std::thread([&frame] { frame = g_allocate(kFrame); }).join();
        const bool mapped = mappedBlocks() == before + 1;
        g_free(frame);
        const bool returned = mappedBlocks() == before;
        ::_exit(mapped && returned ? 0 : 1);
    }
    const int status = waitFor(child);
    ASSERT_TRUE(WIFEXITED(status)) << "status " << status;
    if (WEXITSTATUS(status) == 2)
        GTEST_SKIP() << "this allocator takes no settings (a sanitizer's stands in for glibc's)";
    EXPECT_EQ(WEXITSTATUS(status), 0) << "a frame-sized block was not mapped of its own, or stayed after it was freed";
}
