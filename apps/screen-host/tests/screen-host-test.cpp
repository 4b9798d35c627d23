#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/frame-channel.h"
#include "platform/other-user.h"
#include "helper-protocol.h"
#include "rpc/client.h"
#include "rpc/server.h"
#include "x11-test-support.h"

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

const std::vector<SharedVideoFormat> kFormats1080 = {
    {1920, 1080, 10, 4, 1}, {1920, 1080, 15, 4, 1}, {1920, 1080, 24, 4, 1},
    {1920, 1080, 30, 4, 1}, {1920, 1080, 45, 4, 1}, {1920, 1080, 60, 4, 1},
};
constexpr uint32_t kFrame1080 = 1920 * 1080 * 4;
// As velmor-link names it.
const std::string kChannel = fc::uniqueName(helper::kChannelNamePrefix);

std::string logFilePath()
{
    const char* data = std::getenv("XDG_DATA_HOME");
    return std::string(data ? data : "") + "/VelmorLink/velmor-vp-log.txt";
}

pid_t launchScreenHost()
{
    // Each case reads the log of its own screen-host, which adds to the file it finds.
    std::remove(logFilePath().c_str());
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::execl(SCREEN_HOST_PATH, SCREEN_HOST_PATH, static_cast<char*>(nullptr));
        ::_exit(127);
    }
    return pid;
}

// screen-host started by a process of its own, as velmor-link starts it, so that the parent
// can die; the helper is -1 when it could not be started.
struct Started {
    pid_t parent = -1;
    pid_t helper = -1;
};
Started launchUnderAParent()
{
    Started started;
    int fds[2];
    if (::pipe(fds) != 0)
        return started;
    started.parent = ::fork();
    if (started.parent == 0) {
        const pid_t child = launchScreenHost();
        (void)!::write(fds[1], &child, sizeof child);
        for (;;)
            ::pause();
    }
    ::close(fds[1]);
    if (started.parent > 0 && ::read(fds[0], &started.helper, sizeof started.helper) != ssize_t(sizeof started.helper))
        started.helper = -1;
    ::close(fds[0]);
    return started;
}

// Wait status of `pid`, or -1 when it has not ended within `timeout`.
int waitExit(pid_t pid, std::chrono::milliseconds timeout)
{
    const auto deadline = Clock::now() + timeout;
    do {
        int status = 0;
        if (::waitpid(pid, &status, WNOHANG) == pid)
            return status;
        std::this_thread::sleep_for(10ms);
    } while (Clock::now() < deadline);
    return -1;
}

int64_t steadyMs()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now().time_since_epoch()).count();
}

std::string lineWith(const std::string& text, const std::string& part)
{
    const size_t at = text.find(part);
    if (at == std::string::npos)
        return std::string();
    const size_t newline = text.rfind('\n', at);
    const size_t begin = newline == std::string::npos ? 0 : newline + 1;
    return text.substr(begin, text.find('\n', at) - begin);
}

std::string logFileText()
{
    std::ifstream in(logFilePath(), std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Waits for screen-host to end (killing it when it does not) and checks how: its exit
// code and a line of its log.
void expectEnd(pid_t pid, std::chrono::milliseconds timeout, int exitCode, const std::string& logLine)
{
    const int status = waitExit(pid, timeout);
    if (status == -1) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
        ADD_FAILURE() << "screen-host did not end; expected: " << logLine;
        return;
    }
    ASSERT_TRUE(WIFEXITED(status)) << logLine;
    EXPECT_EQ(WEXITSTATUS(status), exitCode) << logLine;
    EXPECT_NE(logFileText().find(logLine), std::string::npos) << logLine;
}

// What velmor-link would be on the other end: serves "connect", "videoChanged" and
// "pushFrame" on the helper's call-back port and answers a "videoChanged" as velmor-link
// does, by reading the formats and announcing the new frame size first.
class StandIn {
public:
    StandIn() : m_server(helper::kLoopback, helper::kProviderPort)
    {
        m_server.bind("connect", [this] {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_connected = true;
            m_cv.notify_all();
        });
        m_server.bind("pushFrame", [](std::vector<char>) {});
        m_server.bind("videoChanged", [this] {
            const auto at = Clock::now();
            rpc::Client* client = nullptr;
            {
                std::lock_guard<std::mutex> lock(m_mutex);
                if (m_answerChanges)
                    client = m_client.get();
            }
            SharedVideoFormat current;
            if (client) {
                client->call<std::vector<SharedVideoFormat>>("getFormats");
                current = client->call<SharedVideoFormat>("getCurrentFormat");
                client->call("updateIpcChannel", int64_t(toVideoFormat(current).frameSize()));
            }
            std::lock_guard<std::mutex> lock(m_mutex);
            m_changes.push_back(at);
            m_lastFormat = current;
            m_cv.notify_all();
        });
        m_server.asyncRun(1);
    }

    // Waits for "connect", then opens the link back to screen-host.
    rpc::Client& connect()
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        EXPECT_TRUE(m_cv.wait_for(lock, 20s, [this] { return m_connected; })) << "no \"connect\"";
        m_client = std::make_unique<rpc::Client>(helper::kLoopback, helper::kHelperPort);
        return *m_client;
    }

    // Waits for the n-th "videoChanged" (counting from 1); returns when it came.
    bool waitChange(size_t n, Clock::time_point& at, std::chrono::milliseconds timeout = 5s)
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        if (!m_cv.wait_for(lock, timeout, [&] { return m_changes.size() >= n; }))
            return false;
        at = m_changes[n - 1];
        return true;
    }

    size_t changeCount()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_changes.size();
    }

    SharedVideoFormat lastFormat()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_lastFormat;
    }

    // Off: a "videoChanged" is only recorded, velmor-link does not call back.
    void setAnswerChanges(bool answer)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_answerChanges = answer;
    }

    // Asks screen-host to end in order (which removes its frame channel), then drops the link.
    void endSession()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_client)
            m_client->send("exit");
        m_client.reset();
    }

private:
    rpc::Server m_server;
    std::mutex m_mutex;
    std::condition_variable m_cv;
    bool m_connected = false;
    bool m_answerChanges = true;
    std::unique_ptr<rpc::Client> m_client;
    std::vector<Clock::time_point> m_changes;
    SharedVideoFormat m_lastFormat;
};

class ScreenHost : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(x11test::setRootPattern());
        m_pid = launchScreenHost();
        ASSERT_GT(m_pid, 0);
    }

    void TearDown() override
    {
        // Killing screen-host at once would leave its shared-memory object behind.
        m_standIn.endSession();
        if (m_pid > 0 && waitExit(m_pid, 3000ms) == -1) {
            ::kill(m_pid, SIGKILL);
            ::waitpid(m_pid, nullptr, 0);
        }
        // The display is the test program's when its cases run in one process: the next case
        // expects the one 1920x1080 monitor it started with.
        x11test::removeMonitor("side");
        x11test::setMode(1920, 1080);
    }

    // The handshake as velmor-link makes it.
    rpc::Client& handshake(uint32_t frameSize = kFrame1080, int64_t severity = 6)
    {
        rpc::Client& client = m_standIn.connect();
        client.call<std::vector<SharedVideoFormat>>("getFormats");
        client.call<SharedVideoFormat>("getCurrentFormat");
        client.call("sync-logging", int64_t(123), severity);
        client.call("setupIpcChannel", int64_t(frameSize), kChannel);
        return client;
    }

    // Frames seen on the channel in `period`, each checked whole and of `size` bytes.
    int receiveFor(fc::FrameReceiver& receiver, std::chrono::milliseconds period, uint32_t size,
                   std::vector<uint8_t>* last = nullptr)
    {
        int frames = 0;
        std::vector<uint8_t> frame;
        const auto end = Clock::now() + period;
        while (Clock::now() < end) {
            if (receiver.receive(frame, 100ms) != fc::FrameReceiver::Status::Frame)
                continue;
            ++frames;
            EXPECT_EQ(frame.size(), size);
            if (last)
                *last = frame;
        }
        return frames;
    }

    // Waits, with a generous bound, for the next frame, which must be whole and of `size` bytes.
    static bool nextFrame(fc::FrameReceiver& receiver, uint32_t size, std::vector<uint8_t>* last = nullptr)
    {
        std::vector<uint8_t> frame;
        const auto end = Clock::now() + 30s;
        while (Clock::now() < end) {
            if (receiver.receive(frame, 100ms) != fc::FrameReceiver::Status::Frame)
                continue;
            EXPECT_EQ(frame.size(), size);
            if (last)
                *last = frame;
            return true;
        }
        return false;
    }

    // Takes what is still in the channel from before a stop.
    static void drain(fc::FrameReceiver& receiver)
    {
        std::vector<uint8_t> frame;
        while (receiver.receive(frame, 200ms) == fc::FrameReceiver::Status::Frame) {
        }
    }

    StandIn m_standIn;
    pid_t m_pid = -1;
};


} // namespace

TEST_F(ScreenHost, HandshakeFramesStopAndExit)
{
    rpc::Client& client = m_standIn.connect();
    EXPECT_EQ(client.call<std::vector<SharedVideoFormat>>("getFormats"), kFormats1080);
    EXPECT_EQ(client.call<SharedVideoFormat>("getCurrentFormat"), kFormats1080.back());

    fc::FrameReceiver receiver(kChannel);
    client.call("start");  // before the channel: nothing happens
    // As from a velmor-link that started its log 100 s ago.
    client.call("sync-logging", steadyMs() - 100000, int64_t(6));
    client.call("setupIpcChannel", int64_t(kFrame1080), kChannel);
    EXPECT_EQ(receiveFor(receiver, 500ms, kFrame1080), 0);

    client.call("start");
    std::vector<uint8_t> frame;
    // Frames go on being published, at most 60 a second (a loaded machine makes fewer); the
    // receiver may skip some but sees the rest. Every frame counted below came after the
    // first one, which was the newest when it was taken, so after this point: a test thread
    // held up between taking it and reading the clock cannot count more frames than time.
    const auto before = Clock::now();
    ASSERT_TRUE(nextFrame(receiver, kFrame1080, &frame));
    EXPECT_EQ(x11test::patternMismatch(frame, 1920, 1080), "");
    const uint64_t skippedBefore = receiver.framesSkipped();
    const int seen = receiveFor(receiver, 2000ms, kFrame1080);
    const double published = (seen + double(receiver.framesSkipped() - skippedBefore)) /
                             std::chrono::duration<double>(Clock::now() - before).count();
    EXPECT_GT(seen, 0);
    EXPECT_LT(published, 70.0);

    ASSERT_TRUE(client.send("stop"));
    std::this_thread::sleep_for(300ms);
    drain(receiver);
    EXPECT_EQ(receiveFor(receiver, 500ms, kFrame1080), 0);

    ASSERT_TRUE(client.send("exit"));
    expectEnd(m_pid, 10s, 0, "Exit requested");
    m_pid = -1;

    const std::string log = logFileText();
    ASSERT_GE(log.size(), 3u);
    EXPECT_EQ(log.substr(0, 3), "\xEF\xBB\xBF");
    const std::string firstLine = log.substr(3, log.find('\n') - 3);
    EXPECT_NE(firstLine.find("DEBUG [#101] [main@"), std::string::npos) << firstLine;
    EXPECT_NE(firstLine.find("] Screen-Host started"), std::string::npos) << firstLine;
    const std::string synced = lineWith(log, "Logger synchronized (remote)");
    ASSERT_FALSE(synced.empty());
    // "[ss.mmm": seconds since velmor-link's start, not screen-host's.
    const int seconds = std::atoi(synced.c_str() + synced.find('[') + 1);
    EXPECT_GE(seconds, 100) << synced;
    EXPECT_LT(seconds, 110) << synced;
}

TEST_F(ScreenHost, MonitorChangesBringVideoChangedAndFramesOfTheNewSize)
{
    rpc::Client& client = handshake();
    fc::FrameReceiver receiver(kChannel);
    client.call("start");
    ASSERT_TRUE(nextFrame(receiver, kFrame1080));

    // A mode change: "videoChanged", capture stopped, new size after restart.
    ASSERT_TRUE(x11test::setMode(1280, 720));
    Clock::time_point reportedAt;
    ASSERT_TRUE(m_standIn.waitChange(1, reportedAt, 20s));
    EXPECT_EQ(m_standIn.lastFormat(), (SharedVideoFormat{1280, 720, 60, 4, 1}));
    std::this_thread::sleep_for(200ms);
    drain(receiver);
    EXPECT_EQ(receiveFor(receiver, 400ms, 1280 * 720 * 4), 0) << "capture not stopped";
    client.call("start");
    ASSERT_TRUE(nextFrame(receiver, 1280 * 720 * 4));

    // A second monitor added, then removed: each is a change.
    for (int step = 0; step < 2; ++step) {
        ASSERT_TRUE(step == 0 ? x11test::addMonitor("side", 640, 240, 640, 480) : x11test::removeMonitor("side"));
        ASSERT_TRUE(m_standIn.waitChange(2 + size_t(step), reportedAt, 20s)) << "step " << step;
    }
    std::this_thread::sleep_for(700ms);
    EXPECT_EQ(m_standIn.changeCount(), 3u);
}

TEST_F(ScreenHost, AfterAMonitorChangeStartWaitsForTheNewFrameSize)
{
    m_standIn.setAnswerChanges(false);
    rpc::Client& client = handshake();
    fc::FrameReceiver receiver(kChannel);
    ASSERT_TRUE(x11test::setMode(1280, 720));
    Clock::time_point reportedAt;
    ASSERT_TRUE(m_standIn.waitChange(1, reportedAt));
    client.call("start");
    EXPECT_EQ(receiveFor(receiver, 500ms, 0), 0);
    client.call("updateIpcChannel", int64_t(1280 * 720 * 4));
    client.call("start");
    EXPECT_TRUE(nextFrame(receiver, 1280 * 720 * 4));
}

TEST_F(ScreenHost, BadCallsGetErrorRepliesAndServingGoesOn)
{
    rpc::Client& client = handshake();
    const auto expectError = [&client](const char* what, auto call) {
        try {
            call();
            ADD_FAILURE() << what << ": no error reply";
        } catch (const rpc::RpcError& e) {
            SCOPED_TRACE(e.what());
        } catch (const std::exception& e) {
            ADD_FAILURE() << what << ": " << e.what();
        }
        EXPECT_EQ(client.call<SharedVideoFormat>("getCurrentFormat"), kFormats1080.back()) << what;
    };
    expectError("wrong types", [&] { client.call("setupIpcChannel", std::string("x"), int64_t(5)); });
    expectError("wrong count", [&] { client.call("updateIpcChannel"); });
    expectError("unknown", [&] { client.call("no-such-function"); });
    expectError("size above 1 GiB", [&] {
        client.call("setupIpcChannel", (int64_t(1) << 30) + 1, kChannel);
    });
    expectError("update above 1 GiB", [&] { client.call("updateIpcChannel", (int64_t(1) << 30) + 1); });
    expectError("negative size", [&] { client.call("updateIpcChannel", int64_t(-1)); });
    expectError("severity 7", [&] { client.call("sync-logging", int64_t(123), int64_t(7)); });
    expectError("severity -1", [&] { client.call("sync-logging", int64_t(123), int64_t(-1)); });
    expectError("start time -1", [&] { client.call("sync-logging", int64_t(-1), int64_t(6)); });
    expectError("start time beyond the clock", [&] { client.call("sync-logging", INT64_MAX, int64_t(6)); });

    // The channel survives the refused calls: frames still flow.
    fc::FrameReceiver receiver(kChannel);
    client.call("updateIpcChannel", int64_t(kFrame1080));
    client.call("start");
    ASSERT_TRUE(nextFrame(receiver, kFrame1080));
    // A start while capturing (velmor-link gave up waiting on the first one) restarts
    // the capture instead of being refused.
    client.call("start");
    EXPECT_TRUE(nextFrame(receiver, kFrame1080));

    // No monitor: the watcher stops the capture quietly, and start is an error.
    x11test::run("xrandr --output screen --off");
    std::this_thread::sleep_for(1000ms);
    client.call("stop");
    try {
        client.call("start");
        ADD_FAILURE() << "start without a monitor succeeded";
    } catch (const rpc::RpcError& e) {
        EXPECT_NE(std::string(e.what()).find("Condition \"!impl().monitors->empty()\" failed!"), std::string::npos)
            << e.what();
    }
    EXPECT_EQ(m_standIn.changeCount(), 0u);
}

TEST_F(ScreenHost, FramesLargerThanAnnouncedAreDroppedAndLogged)
{
    rpc::Client& client = handshake(1000);
    fc::FrameReceiver receiver(kChannel);
    client.call("start");
    EXPECT_EQ(receiveFor(receiver, 1000ms, 1000), 0);
    EXPECT_EQ(client.call<SharedVideoFormat>("getCurrentFormat"), kFormats1080.back());
    client.call("stop");
    EXPECT_NE(logFileText().find("larger than the announced size"), std::string::npos);
}

TEST_F(ScreenHost, WarningSeverityFromSyncLoggingSilencesInfoLines)
{
    rpc::Client& client = handshake(kFrame1080, 3);
    client.call("start");
    client.call("stop");
    ASSERT_TRUE(client.send("exit"));
    ASSERT_NE(waitExit(m_pid, 10s), -1);
    m_pid = -1;
    const std::string log = logFileText();
    EXPECT_NE(log.find("Screen-Host started"), std::string::npos);
    EXPECT_EQ(log.find("Logger synchronized (remote)"), std::string::npos);
    EXPECT_EQ(log.find("Capture started"), std::string::npos);
}

TEST_F(ScreenHost, OtherUsersAreTurnedAwayAndTakeNoPlace)
{
    if (!platform::testing::canActAsOtherUser())
        GTEST_SKIP() << "only root can act as another user";
    handshake();
    EXPECT_EQ(platform::testing::callAsOtherUser(helper::kHelperPort, "exit"), "closed");
    const auto holder = platform::testing::startOtherUserPeer(helper::kHelperPort, {"hold", "70"});
    EXPECT_EQ(holder.firstLine, "held\n") << holder.problem;

    // A link of our own still finds a place, and screen-host is still there.
    rpc::Client second(helper::kLoopback, helper::kHelperPort);
    EXPECT_EQ(second.call<SharedVideoFormat>("getCurrentFormat"), kFormats1080.back());
    EXPECT_EQ(waitExit(m_pid, 0ms), -1);
    platform::testing::endOtherUserPeer(holder);
}

// Without the fixture: no stand-in, or a parent that dies.
TEST(ScreenHostLifeline, EndsWithAnErrorWhenVelmorLinkIsNotThere)
{
    const pid_t pid = launchScreenHost();
    ASSERT_GT(pid, 0);
    expectEnd(pid, 15s, 1, "Can't reach velmor-link");
}

TEST(ScreenHostLifeline, EndsWhenVelmorLinkClosesItsEnd)
{
    auto standIn = std::make_unique<StandIn>();
    const pid_t pid = launchScreenHost();
    ASSERT_GT(pid, 0);
    // Answered only from the server loop, so "connect" has had its reply.
    standIn->connect().call<SharedVideoFormat>("getCurrentFormat");
    standIn.reset();
    expectEnd(pid, 10s, 1, "velmor-link closed the connection");
}

TEST(ScreenHostLifeline, EndsWhenItsParentIsKilled)
{
    // Orphans come to this test process, so it can see how screen-host ended.
    ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
    StandIn standIn;
    const auto [parent, child] = launchUnderAParent();
    ASSERT_GT(child, 0);

    standIn.connect();
    ::kill(parent, SIGKILL);
    ASSERT_NE(waitExit(parent, 5s), -1);
    expectEnd(child, 5s, 1, "Terminated by signal 15");
}

namespace {

bool channelExists()
{
    struct stat st {};
    return ::stat(("/dev/shm" + fc::objectName(kChannel)).c_str(), &st) == 0;
}

// The test's X server, stopped for the life of the object: a client's next request to it
// then waits, so screen-host cannot finish an orderly end (its monitor watcher, which
// looks every 300 ms, waits for the server, and the end waits for the watcher).
class XServerStopped {
public:
    explicit XServerStopped(pid_t pid) : m_pid(pid)
    {
        ::kill(m_pid, SIGSTOP);
        std::this_thread::sleep_for(1000ms);
    }
    ~XServerStopped() { ::kill(m_pid, SIGCONT); }
    XServerStopped(const XServerStopped&) = delete;
    XServerStopped& operator=(const XServerStopped&) = delete;

private:
    pid_t m_pid;
};

} // namespace

// A later signal, the grace period or velmor-link's kill may end screen-host before its
// objects are destroyed: the channel goes at the first request to end, whoever makes it.
TEST(ScreenHostLifeline, ItsChannelGoesAtTheFirstRequestToEndWhateverMakesIt)
{
    const char* xServer = std::getenv("VELMOR_X_SERVER_PID");
    if (!xServer)
        GTEST_SKIP() << "needs the pid of its X server (scripts/with-env --x11 sets it)";
    const pid_t xPid = static_cast<pid_t>(std::atoi(xServer));
    // Orphans come to this test process, so that it can reap screen-host.
    ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);

    enum class Cause { ExitCall, Signal, ConnectionDropped, ParentKilled };
    const struct {
        const char* what;
        Cause cause;
    } cases[] = {{"\"exit\"", Cause::ExitCall},
                 {"SIGTERM", Cause::Signal},
                 {"velmor-link's connection dropped", Cause::ConnectionDropped},
                 {"its parent killed", Cause::ParentKilled}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto standIn = std::make_unique<StandIn>();
        const auto [parent, child] = launchUnderAParent();
        ASSERT_GT(child, 0);

        rpc::Client& client = standIn->connect();
        client.call("setupIpcChannel", int64_t(kFrame1080), kChannel);
        ASSERT_TRUE(channelExists());
        bool gone = false;
        {
            const XServerStopped stopped(xPid);
            switch (c.cause) {
            case Cause::ExitCall:
                ASSERT_TRUE(client.send("exit"));
                break;
            case Cause::Signal:
                ::kill(child, SIGTERM);
                break;
            case Cause::ConnectionDropped:
                standIn.reset();
                break;
            case Cause::ParentKilled:
                ::kill(parent, SIGKILL);
                break;
            }
            const auto deadline = Clock::now() + 10s;
            while (!(gone = !channelExists()) && Clock::now() < deadline)
                std::this_thread::sleep_for(10ms);
        }
        EXPECT_TRUE(gone) << "the channel outlived the request to end";

        // With its server back, screen-host finishes its end (or is ended here); without its
        // parent it comes to this process to be reaped.
        ::kill(parent, SIGKILL);
        ::waitpid(parent, nullptr, 0);
        if (waitExit(child, 10s) == -1) {
            ::kill(child, SIGKILL);
            ::waitpid(child, nullptr, 0);
        }
        fc::removeAbandoned(kChannel);
    }
}
