// The remote provider with the real screen-host under a private Xvfb.
#include <dirent.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "helper-protocol.h"
#include "log-path.h"
#include "platform/frame-channel.h"
#include "plog/Appenders/RollingFileAppender.h"
#include "plog/Formatters/TxtFormatter2.h"
#include "plog/Log.h"
#include "video-provider-fpsadapter.h"
#include "video-provider-remote.h"
#include "x11-test-support.h"

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

VideoProviderRemote::Options realHelper()
{
    VideoProviderRemote::Options options;
    options.helperPaths = {SCREEN_HOST};
    return options;
}

// Keeps the newest frame and counts frames and format changes.
struct LatestFrame {
    explicit LatestFrame(VideoProviderInterface& provider)
    {
        provider.setDataHandler([this](const void* data, unsigned size) {
            std::lock_guard<std::mutex> lock(mutex);
            const auto* bytes = static_cast<const uint8_t*>(data);
            frame.assign(bytes, bytes + size);
            ++frames;
            changed.notify_all();
        });
        provider.setFormatChangedHandler([this] {
            std::lock_guard<std::mutex> lock(mutex);
            ++formatChanges;
            changed.notify_all();
        });
    }
    // Waits for `count` more frames and returns the newest.
    std::vector<uint8_t> next(int count = 1, std::chrono::milliseconds limit = 15s)
    {
        return after(count - 1 + this->count(), limit);
    }
    // Waits until more than `seen` frames came and returns the newest.
    std::vector<uint8_t> after(int seen, std::chrono::milliseconds limit = 15s)
    {
        std::unique_lock<std::mutex> lock(mutex);
        if (!changed.wait_for(lock, limit, [&] { return frames > seen; }))
            return {};
        return frame;
    }
    bool waitFormatChange(std::chrono::milliseconds limit = 10s)
    {
        std::unique_lock<std::mutex> lock(mutex);
        return changed.wait_for(lock, limit, [&] { return formatChanges > 0; });
    }
    int count()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return frames;
    }
    int changes()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return formatChanges;
    }

    std::mutex mutex;
    std::condition_variable changed;
    std::vector<uint8_t> frame;
    int frames = 0;
    int formatChanges = 0;
};

std::string readFile(const std::string& path)
{
    std::ifstream file(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(file), {});
}

// Our child process named screen-host, or -1.
pid_t helperPid()
{
    DIR* proc = opendir("/proc");
    if (!proc)
        return -1;
    pid_t found = -1;
    while (const dirent* entry = readdir(proc)) {
        const pid_t pid = static_cast<pid_t>(std::atoi(entry->d_name));
        if (pid <= 0)
            continue;
        // "pid (comm) state ppid ..."; the name holds no ')' here.
        const std::string stat = readFile("/proc/" + std::to_string(pid) + "/stat");
        const auto close = stat.rfind(')');
        if (close == std::string::npos || stat.find("(screen-host)") == std::string::npos)
            continue;
        std::istringstream rest(stat.substr(close + 1));
        char state = 0;
        pid_t parent = 0;
        if (rest >> state >> parent && parent == getpid())
            found = pid;
    }
    closedir(proc);
    return found;
}

} // namespace

TEST(VideoProviderRemoteWithScreenHost, HandshakeLogsAndRightPixelsAcrossRestarts)
{
    plog::init<0>(plog::debug,
                  std::make_shared<plog::RollingFileAppender<plog::TxtFormatter2>>(
                      getLogPath("VelmorLink", "velmor-log.txt"), 0, 0));
    ASSERT_TRUE(x11test::setRootPattern());

    const auto start = Clock::now();
    auto provider = std::make_unique<VideoProviderRemote>(realHelper());
    const auto constructionMs = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
    std::printf("construction took %lld ms\n", static_cast<long long>(constructionMs));
    EXPECT_LT(constructionMs, 5000);  // well under 2 s without sanitizers

    const auto formats = provider->getFormats();
    ASSERT_EQ(formats.size(), 6u);
    const VideoFormat current = provider->getFormat();
    EXPECT_EQ(current.width, 1920u);
    EXPECT_EQ(current.height, 1080u);
    EXPECT_EQ(current.fps, 60u);

    LatestFrame sink(*provider);
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        provider->start();
        const auto frame = sink.next(2);
        ASSERT_EQ(frame.size(), current.frameSize());
        EXPECT_EQ(x11test::patternMismatch(frame, 1920, 1080), "");
        provider->stop();
    }
    EXPECT_EQ(sink.changes(), 0);
    provider.reset();

    EXPECT_NE(readFile(getLogPath("VelmorLink", "velmor-log.txt")).find("Logger synchronized (local)"),
              std::string::npos);
    EXPECT_NE(readFile(getLogPath("VelmorLink", "velmor-vp-log.txt")).find("Logger synchronized (remote)"),
              std::string::npos);
}

TEST(VideoProviderRemoteWithScreenHost, OnceAskedItCapturesOnlyWhenAskedAndTellsOfChanges)
{
    ASSERT_TRUE(x11test::setRootPattern());
    VideoProviderRemote provider(realHelper());
    LatestFrame sink(provider);
    std::mutex mutex;
    std::condition_variable changed;
    int changes = 0;
    provider.setChangeHandler([&] {
        std::lock_guard<std::mutex> lock(mutex);
        ++changes;
        changed.notify_all();
    });
    EXPECT_FALSE(provider.requestFrame()) << "not started";

    provider.start();
    // Its own pace until somebody asks.
    ASSERT_EQ(sink.next(3).size(), provider.getFormat().frameSize());
    // Counted before asking: the frame asked for may come before the call returns.
    int seen = sink.count();
    ASSERT_TRUE(provider.requestFrame());
    ASSERT_FALSE(sink.after(seen).empty());
    // Driven now: a frame in flight may still come, then none until asked.
    std::this_thread::sleep_for(200ms);
    const int settled = sink.count();
    std::this_thread::sleep_for(500ms);
    EXPECT_EQ(sink.count(), settled) << "nothing captured while nobody asks";

    // Drawing on the screen is reported; asking then brings the new picture.
    ASSERT_TRUE(x11test::setRootPattern());
    {
        std::unique_lock<std::mutex> lock(mutex);
        ASSERT_TRUE(changed.wait_for(lock, 10s, [&] { return changes > 0; }));
    }
    seen = sink.count();
    ASSERT_TRUE(provider.requestFrame());
    const auto frame = sink.after(seen);
    EXPECT_EQ(x11test::patternMismatch(frame, 1920, 1080), "");
    provider.stop();
}

TEST(VideoProviderRemoteWithScreenHost, ModeChangeIsReportedOnceThenFramesHaveTheNewSize)
{
    ASSERT_TRUE(x11test::setRootPattern());
    auto owned = std::make_unique<VideoProviderRemote>(realHelper());
    VideoProviderRemote& provider = *owned;
    LatestFrame sink(provider);
    // Its receive thread ends before the sink goes, on every way out of the test.
    struct ProviderFirst {
        std::unique_ptr<VideoProviderRemote>& provider;
        ~ProviderFirst() { provider.reset(); }
    } providerFirst{owned};
    provider.start();
    ASSERT_EQ(sink.next().size(), 1920u * 1080u * 4u);

    ASSERT_TRUE(x11test::setMode(1024, 768));
    ASSERT_TRUE(sink.waitFormatChange());
    provider.stop();  // as the stream owner does on a change
    const VideoFormat changed = provider.getFormat();
    EXPECT_EQ(changed.width, 1024u);
    EXPECT_EQ(changed.height, 768u);
    ASSERT_TRUE(x11test::setRootPattern());

    provider.start();
    auto frame = sink.next(3);
    ASSERT_EQ(frame.size(), 1024u * 768u * 4u);
    EXPECT_EQ(x11test::patternMismatch(frame, 1024, 768), "");
    provider.stop();
    provider.start();
    frame = sink.next(2);
    EXPECT_EQ(frame.size(), 1024u * 768u * 4u);
    provider.stop();
    EXPECT_EQ(sink.changes(), 1);
    EXPECT_FALSE(provider.isLost());
}

TEST(VideoProviderRemoteWithScreenHost, AnotherUsersObjectUnderAForeseeableNameBlocksNothing)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "only root can act as a second user";
    // The frames are checked at the display's full size, whatever mode an earlier case left.
    ASSERT_TRUE(x11test::setMode(1920, 1080));
    ASSERT_TRUE(x11test::setRootPattern());
    // What a hostile user would squat: the channel's name without its random part.
    const std::string squatted = "/dev/shm" + fc::objectName(helper::kChannelNamePrefix);
    struct Removal {
        std::string path;
        ~Removal() { unlink(path.c_str()); }
    } removal{squatted};
    ASSERT_EQ(std::system(("setpriv --reuid=65534 --regid=65534 --clear-groups sh -c 'umask 077; : > " + squatted
                           + "'")
                              .c_str()),
              0);

    auto provider = std::make_unique<VideoProviderRemote>(realHelper());
    LatestFrame sink(*provider);
    provider->start();
    EXPECT_EQ(sink.next().size(), 1920u * 1080u * 4u);
    provider.reset();  // its receive thread ends before the sink goes
}

TEST(VideoProviderRemoteWithScreenHost, AQuietScreenNeverLooksHungButAStoppedHelperDoes)
{
    // As the stream runs it: the adapter asks for frames, now and then while nothing moves.
    ASSERT_TRUE(x11test::setRootPattern());
    auto provider = std::make_shared<VideoProviderRemote>(realHelper());
    std::mutex mutex;
    std::condition_variable reported;
    int lostReports = 0;
    provider->setFormatChangedHandler([&] {
        std::lock_guard<std::mutex> lock(mutex);
        ++lostReports;
        reported.notify_all();
    });
    auto adapter = std::make_unique<VideoProviderFPSAdapter>();
    adapter->setProvider(provider);
    adapter->setFps(45);
    LatestFrame sink(*adapter);
    // Its thread ends before the sink goes, on every way out of the test.
    struct AdapterFirst {
        std::unique_ptr<VideoProviderFPSAdapter>& adapter;
        ~AdapterFirst() { adapter.reset(); }
    } adapterFirst{adapter};
    adapter->start();
    ASSERT_FALSE(sink.next().empty());

    std::this_thread::sleep_for(4 * helper::kFrameAnswerTimeout);
    EXPECT_FALSE(provider->isLost()) << "a quiet screen with a live helper was taken for a hang";
    {
        std::lock_guard<std::mutex> lock(mutex);
        EXPECT_EQ(lostReports, 0);
    }

    const pid_t pid = helperPid();
    ASSERT_GT(pid, 0);
    kill(pid, SIGSTOP);
    const auto stoppedAt = Clock::now();
    {
        std::unique_lock<std::mutex> lock(mutex);
        EXPECT_TRUE(reported.wait_for(lock, helper::kFrameAnswerTimeout + 20s, [&] { return lostReports > 0; }));
    }
    const auto reportMs = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - stoppedAt).count();
    std::printf("stopped helper reported after %lld ms\n", static_cast<long long>(reportMs));
    // Asked at least once a second, owing a frame for 3 s: given up within 5 s.
    EXPECT_LE(reportMs, 5000);
    EXPECT_TRUE(provider->isLost());
    adapter->stop();
    adapter.reset();
    provider.reset();
    EXPECT_EQ(helperPid(), -1) << "the stopped helper was killed and reaped";
}
