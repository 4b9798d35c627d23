/*
 * Tests VeStreamer against fake audio, video, encoder and streamer factories, so each test can
 * make builds fail, hold a video build, and read logs of what was started, sent and closed. The
 * fixture's factories() lambdas share state with the fixture: switches that are read inside each
 * build, atomic build counters, the newest video provider held weakly under a mutex, and a pointer
 * to the newest fake encoder with its log. A test builds the streamer with make() or with a
 * changed Factories, toggles streamEnabled and the other properties, then checks logs, counters
 * and signal order. Reports that come from other threads reach the main thread only while the Qt
 * event loop is pumped. TearDown releases any held video build before it destroys the streamer.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QHostAddress>
#include <QMetaProperty>
#include <QSignalSpy>
#include <QStringList>
#include <QVariant>

#include "log-lines.h"
#include "audio-provider-null.h"
#include "platform/heap-in-use.h"
#include "platform/memory.h"
#include "test-support.h"
#include "vestreamer-fakes.h"
#include "vestreamer.h"

namespace {

using DataType = AVEncoderInterface::DataType;
using namespace std::chrono_literals;
using testsupport::pumpUntil;

// Gives queued events a fixed five rounds of processEvents. This is not a wait: a test that needs
// a condition to become true uses pumpUntil, and calls pump only to let late or stray events
// arrive.
void pump()
{
    for (int i = 0; i < 5; ++i)
        QCoreApplication::processEvents();
}

// Returns the shared LogLines singleton. SetUp clears it, so each test reads only the lines its
// own run wrote.
LogLines<>& logs()
{
    return LogLines<>::instance();
}

// Anonymous memory resident now, in KiB.
long residentAnonKiB()
{
    // Reads the RssAnon field through the platform test helper. Only differences between two
    // readings are used, never an absolute value.
    return platform::testing::statusKiB("RssAnon");
}

// An encoder whose run leaves what a real one does: a thread of its own that made and
// freed many small blocks, the last one still held above them, so that its arena cannot
// shrink by itself.
class ArenaLitteringEncoder : public FakeEncoder {
public:
    // 32 << 20 is 32 MiB of litter. The final test asks for more than 24 MiB of it back, which
    // leaves slack for pages that stay resident for other reasons.
    static constexpr std::size_t kLitterBytes = 32u << 20;

protected:
    // The base start runs first. The join then makes doStart return only after the littering
    // thread has finished, so a reading taken right after setStreamEnabled(true) already sees the
    // litter resident.
    void doStart() override
    {
        FakeEncoder::doStart();
        std::thread([this] {
            // With 4000-byte blocks the loop runs 8389 times: at 8388 blocks made is 33552000,
            // still below 33554432. The reserve of 33554432 / 4000 + 1 = 8389 fits exactly, so
            // push_back never reallocates.
            constexpr std::size_t kBlock = 4000;
            std::vector<char*> blocks;
            blocks.reserve(kLitterBytes / kBlock + 1);
            for (std::size_t made = 0; made < kLitterBytes; made += kBlock) {
                blocks.push_back(static_cast<char*>(std::malloc(kBlock)));
                // Writing every byte touches every page, so the litter counts as resident memory
                // and not just as reserved address space.
                std::memset(blocks.back(), 1, kBlock);
            }
            // The last one came from the arena's top, whatever free room the arena had.
            m_held.reset(blocks.back());
            // The held block leaves the vector so the loop below does not free it. m_held frees it
            // when the encoder is destroyed.
            blocks.pop_back();
            for (char* block : blocks)
                std::free(block);
        }).join();
    }

private:
    struct Free {
        void operator()(char* p) const { std::free(p); }
    };
    // Keeps the top block alive, so the freed blocks below it cannot be trimmed from the arena's
    // top on their own.
    std::unique_ptr<char, Free> m_held;
};

class VeStreamerTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        testsupport::ensureApp();
        logs().clear();
    }

    void TearDown() override
    {
        release(); // a video task held by a test must end before the object
        ve.reset();
    }

    // The lambdas run on whatever thread VeStreamer calls them from. For that reason the build
    // counters are atomic and lastVideo is guarded by videoMutex. The other switches are plain
    // bools that tests set only before a build starts.
    VeStreamer::Factories factories()
    {
        VeStreamer::Factories f;
        // The switches are read before the count goes up, so a test that has seen the
        // count may flip them.
        f.audio = [this] {
            const bool fails = audioFails;
            ++audioBuilds;
            if (fails)
                throw std::runtime_error("no sound server");
            return audioProvider;
        };
        // Order of one build: wait if a test holds builds, take the fail switch, count a build
        // started while the previous provider still lives, sleep if this is not the first build,
        // count the build, then throw or hand out a new provider.
        f.video = [this] {
            // Blocks until release() sets the promise. Every build waits on the same shared
            // future, so one release frees them all.
            if (holdVideo)
                videoReleased.wait();
            const bool fails = videoFails;
            {
                // A real helper binds fixed ports: the one it replaces must be gone.
                std::lock_guard<std::mutex> lock(videoMutex);
                // A live weak pointer here means the provider being replaced has not been
                // destroyed yet. One test requires this count to stay 0.
                if (!lastVideo.expired())
                    ++videoBuiltBesideAnother;
            }
            // Only builds after the first sleep. Construction therefore stays quick while
            // replacements can be made slow through laterVideoBuildTime.
            if (videoBuilds > 0)
                std::this_thread::sleep_for(laterVideoBuildTime);
            ++videoBuilds;
            if (fails)
                throw std::runtime_error("Error: Failed to start remote video provider!. Failed condition:startResult");
            auto provider = std::make_shared<FakeVideoProvider>();
            {
                std::lock_guard<std::mutex> lock(videoMutex);
                lastVideo = provider;
            }
            // The second element is the source's loss check. It reads the provider's atomic lost
            // flag, which loseHelper sets before the provider reports its format change.
            return VeStreamer::VideoSource{provider, [provider] { return provider->lost.load(); }};
        };
        // The fixture keeps a raw pointer to the fake inside the returned wrapper. That pointer is
        // valid only while the streamer that owns the wrapper lives. encoderLog is shared, so it
        // stays readable after the encoder is gone.
        f.encoder = [this] {
            auto encoder = std::make_unique<VeStreamer::EncoderOf<FakeEncoder>>();
            this->encoder = &encoder->encoder();
            encoderLog = this->encoder->log;
            return encoder;
        };
        // Records the allow rule each streamer is given. The TCP fake is built with 1024 and 1,
        // the UDP one with 2048 and 10. These are the packet sizes and retry counts the tests
        // later read back as streamPktSz and streamRetryCnt.
        f.streamer = [this](bool tcp, VeStreamer::AllowRule allow) {
            allowRule = std::move(allow);
            ++streamersMade;
            return tcp ? std::make_unique<FakeStreamer>(streamerLog, 1024, 1, true)
                       : std::make_unique<FakeStreamer>(streamerLog, 2048, 10, false);
        };
        // Short delays keep the retry tests fast. A rebuild interval of 0 lets any start rebuild a
        // failed provider at once, and the tests that need otherwise override it.
        f.videoRetryDelay = 1ms;
        f.rebuildInterval = 0ms;
        f.memoryReturnDelay = 10ms;
        return f;
    }

    // A promise can be set only once; a second set_value would throw. The flag lets both a test
    // and TearDown call this.
    void release()
    {
        if (!released)
            releaseVideo.set_value();
        released = true;
    }

    // Replaces any earlier streamer, which destroys it first.
    VeStreamer& make()
    {
        ve = std::make_unique<VeStreamer>(factories());
        return *ve;
    }

    // The helper dies: the provider reports it from a thread of its own.
    void loseHelper()
    {
        // The flag is set before the change is reported. The join returns only once the report has
        // been made from the other thread.
        std::thread([p = video()] {
            p->lost = true;
            p->changeFormat();
        }).join();
    }

    // Returns null once the slot no longer owns a provider.
    std::shared_ptr<FakeVideoProvider> video()
    {
        std::lock_guard<std::mutex> lock(videoMutex);
        return lastVideo.lock();
    }

    std::shared_ptr<AudioProviderInterface> audioProvider = std::make_shared<AudioProviderNull>();
    bool audioFails = false;
    bool videoFails = false;
    bool holdVideo = false;
    std::promise<void> releaseVideo;
    bool released = false;
    // The future is taken at construction, before any build can wait on it.
    std::shared_future<void> videoReleased = releaseVideo.get_future().share();
    std::atomic<int> audioBuilds{0};
    std::atomic<int> videoBuilds{0};
    std::mutex videoMutex;
    std::weak_ptr<FakeVideoProvider> lastVideo; // the slot owns it
    // How long each build after the first takes: a helper slow to start.
    std::chrono::milliseconds laterVideoBuildTime{0};
    // Counts builds that began while an older provider was still alive.
    std::atomic<int> videoBuiltBesideAnother{0};
    FakeEncoder* encoder = nullptr;
    std::shared_ptr<FakeEncoder::Log> encoderLog;
    std::shared_ptr<FakeStreamer::Log> streamerLog = std::make_shared<FakeStreamer::Log>();
    // Holds the rule most recently handed to the streamer factory, so TCP admission can be tested
    // without opening a listener.
    VeStreamer::AllowRule allowRule;
    int streamersMade = 0;
    std::unique_ptr<VeStreamer> ve;
};

// Fixes the defaults of a freshly built streamer: UDP, ports 5001 to 5003, and the UDP streamer's
// packet size and retry count.
TEST_F(VeStreamerTest, StartsWithTheDefaultsOfAUdpStream)
{
    auto& v = make();
    EXPECT_FALSE(v.streamEnabled());
    EXPECT_EQ(v.streamTarget(), "127.0.0.1");
    EXPECT_EQ(v.streamPortA(), 5001);
    EXPECT_EQ(v.streamPortV(), 5002);
    EXPECT_EQ(v.streamPortM(), 5003);
    EXPECT_TRUE(v.streamAudio());
    EXPECT_TRUE(v.streamVideo());
    EXPECT_FALSE(v.streamMultiplex());
    EXPECT_EQ(v.streamSent(), 0);
    EXPECT_EQ(v.streamDropped(), 0);
    EXPECT_FALSE(v.useTcp());
    EXPECT_EQ(v.streamPktSz(), 2048);
    EXPECT_EQ(v.streamRetryCnt(), 10);
    EXPECT_EQ(v.videoBitrate(), 4000000);
    EXPECT_EQ(v.videoResolutionFactor(), 100);
}

TEST_F(VeStreamerTest, GuardedSettersChangeOnlyWhileStopped)
{
    struct Case {
        const char* property;
        QVariant other;
        std::function<void(VeStreamer&, const QVariant&)> set;
    };
    const std::vector<Case> cases = {
        {"streamTarget", "10.1.2.3", [](VeStreamer& v, const QVariant& x) { v.setStreamTarget(x.toString()); }},
        {"streamPortA", 6001, [](VeStreamer& v, const QVariant& x) { v.setStreamPortA(x.toInt()); }},
        {"streamPortV", 6002, [](VeStreamer& v, const QVariant& x) { v.setStreamPortV(x.toInt()); }},
        {"streamPortM", 6003, [](VeStreamer& v, const QVariant& x) { v.setStreamPortM(x.toInt()); }},
        {"streamAudio", false, [](VeStreamer& v, const QVariant& x) { v.setStreamAudio(x.toBool()); }},
        {"streamVideo", false, [](VeStreamer& v, const QVariant& x) { v.setStreamVideo(x.toBool()); }},
        {"streamMultiplex", true, [](VeStreamer& v, const QVariant& x) { v.setStreamMultiplex(x.toBool()); }},
    };
    auto& v = make();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.property);
        // The property's notify signal is looked up through the meta-object, so one spy works for
        // every row of the table.
        const QMetaProperty property = v.metaObject()->property(v.metaObject()->indexOfProperty(c.property));
        QSignalSpy spy(&v, property.notifySignal());
        const QVariant initial = v.property(c.property);

        // While streaming: the same value is accepted silently, another one is refused.
        ASSERT_NO_THROW(v.setStreamEnabled(true));
        ASSERT_TRUE(v.streamEnabled());
        // Setting the value the property already has must not throw while the stream is on. Only a
        // different value is refused.
        EXPECT_NO_THROW(c.set(v, initial));
        try {
            c.set(v, c.other);
            ADD_FAILURE() << "no exception";
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), "Condition \"!impl().streamEnabled\" failed!");
        }
        EXPECT_EQ(v.property(c.property), initial);
        EXPECT_EQ(spy.count(), 0);

        v.setStreamEnabled(false);
        // The second identical set must emit nothing, so exactly one notification is expected
        // below.
        c.set(v, c.other);
        c.set(v, c.other);
        EXPECT_EQ(v.property(c.property), c.other);
        ASSERT_EQ(spy.count(), 1);
        EXPECT_EQ(spy.at(0).at(0), c.other);
        // Restores the value while stopped, so the next row starts from the defaults.
        c.set(v, initial);
    }
}

TEST_F(VeStreamerTest, EachStreamChoiceOpensItsPortsTakesItsProvidersAndRoutesItsChunks)
{
    struct Case {
        bool audio, video, mux;
        int portA;
        std::vector<int> ports;
        bool realAudio, realVideo;
    };
    // Each row gives the ports expected to open and which real providers the encoder should
    // receive. For example, a multiplexed stream alone opens only 5003 but still takes the real
    // screen. A row with nothing chosen opens no ports.
    const std::vector<Case> cases = {
        {true, true, false, 5001, {5001, 5002}, true, true},
        {true, false, false, 5001, {5001}, true, false},
        {false, false, true, 5001, {5003}, false, true},
        {false, true, true, 5001, {5002, 5003}, false, true},
        {true, true, true, 0, {5002, 5003}, true, true}, // a port of 0 is never opened nor sent to
        {false, false, false, 5001, {}, false, false},
    };
    auto& v = make();
    v.setStreamTarget("127.0.0.7");
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.audio << c.video << c.mux << " portA " << c.portA);
        v.setStreamAudio(c.audio);
        v.setStreamVideo(c.video);
        v.setStreamMultiplex(c.mux);
        v.setStreamPortA(c.portA);
        streamerLog->starts.clear();
        streamerLog->takeSends();

        v.setStreamEnabled(true);
        ASSERT_TRUE(v.streamEnabled());
        ASSERT_EQ(streamerLog->starts.size(), 1u);
        EXPECT_EQ(streamerLog->starts[0], c.ports);
        EXPECT_EQ(encoderLog->startedAudio.lock() == audioProvider, c.realAudio);
        // The real screen reaches the encoder through the 45 fps adapter.
        const VideoFormat expected = c.realVideo ? VideoFormat{64, 48, 45, 4, 1} : VideoFormat{640, 480, 30, 4, 1};
        EXPECT_EQ(encoderLog->startedVideo.lock()->getFormat(), expected);

        // Chunks come from a thread other than the main one, as a real encoder's do. With UDP no
        // pump is needed: the sends are already logged once the thread has joined.
        std::thread producer([&] {
            encoder->produce("mp3", DataType::Audio);
            encoder->produce("h264", DataType::Video);
            encoder->produce("ts", DataType::Muxed);
        });
        producer.join();
        std::vector<int> sentPorts;
        for (const auto& sent : streamerLog->takeSends()) {
            sentPorts.push_back(sent.port);
            EXPECT_EQ(sent.host, "127.0.0.7");
        }
        // Only ports of the chosen streams receive data. Chunks of the other types are not sent
        // anywhere.
        EXPECT_EQ(sentPorts, c.ports);
        v.setStreamEnabled(false);
    }
}

TEST_F(VeStreamerTest, StartAndStopRepeatHandProvidersBackEachTime)
{
    auto& v = make();
    QSignalSpy spy(&v, &VeStreamer::streamEnabledChanged);
    // Enabling or disabling twice in a row acts once, so three rounds give 3 starts, 3 stops, 3
    // closes and 6 signals.
    for (int i = 0; i < 3; ++i) {
        v.setStreamEnabled(true);
        v.setStreamEnabled(true);
        EXPECT_TRUE(encoder->isRunning());
        v.setStreamEnabled(false);
        v.setStreamEnabled(false);
        EXPECT_FALSE(encoder->isRunning());
        EXPECT_FALSE(encoder->getAudioProvider());
        EXPECT_FALSE(encoder->getVideoProvider());
    }
    EXPECT_EQ(encoderLog->starts, 3);
    EXPECT_EQ(encoderLog->stops, 3);
    EXPECT_EQ(streamerLog->closes, 3);
    EXPECT_EQ(spy.count(), 6);
    EXPECT_EQ(videoBuilds, 1); // every start reuses the providers built at construction
}

TEST_F(VeStreamerTest, AFailedStartUndoesItselfAndTheNextOneWorks)
{
    struct Case {
        const char* name;
        std::function<void(bool)> failing;
        const char* text;
    };
    const std::vector<Case> cases = {
        {"streamer", [this](bool on) { streamerLog->failStart = on; },
         "Error: Can't initialize server on requested port. Failed condition:ok"},
        {"encoder", [this](bool on) { encoderLog->failStart = on; }, "Condition \"status\" failed!"},
    };
    auto& v = make();
    QSignalSpy spy(&v, &VeStreamer::streamEnabledChanged);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        logs().clear();
        // Taken before the failing start, so the close done by the undo can be counted on its own.
        const int closes = streamerLog->closes;
        c.failing(true);
        v.setStreamEnabled(true);
        EXPECT_FALSE(v.streamEnabled());
        EXPECT_EQ(spy.count(), 0);
        EXPECT_TRUE(logs().has("FFmpeg or Streamer start error!"));
        EXPECT_TRUE(logs().has(c.text));
        EXPECT_FALSE(encoder->isRunning());
        EXPECT_FALSE(encoder->getAudioProvider());
        EXPECT_FALSE(encoder->getVideoProvider());
        EXPECT_EQ(streamerLog->closes, closes + 1);

        // With the switch cleared the same streamer starts at once, which shows the failed attempt
        // left nothing behind.
        c.failing(false);
        v.setStreamEnabled(true);
        EXPECT_TRUE(v.streamEnabled());
        v.setStreamEnabled(false);
        spy.clear();
    }
}

TEST_F(VeStreamerTest, TcpSendsOfAnEarlierRunNeverReachALaterOne)
{
    auto& v = make();
    v.setUseTcp(true);
    v.setStreamEnabled(true);
    // Produced on the main thread while TCP is on. The stop and restart happen before any pump, so
    // this chunk is still waiting when its run ends.
    encoder->produce("old-run", DataType::Video);
    v.setStreamEnabled(false);
    v.setStreamEnabled(true);
    encoder->produce("new-run", DataType::Video);
    pump();
    auto sends = streamerLog->takeSends();
    ASSERT_EQ(sends.size(), 1u);
    EXPECT_EQ(sends[0].bytes, "new-run");
    EXPECT_EQ(sends[0].port, 5002);

    // Nor does the tail of a TCP run go out over UDP after a switch.
    encoder->produce("tcp-tail", DataType::Video);
    // Switching transport while streaming restarts the stream. The queued TCP chunk must be
    // dropped, not resent over the new UDP run.
    v.setUseTcp(false);
    ASSERT_TRUE(v.streamEnabled());
    pump();
    EXPECT_TRUE(streamerLog->takeSends().empty());
}

TEST_F(VeStreamerTest, CountersFollowTheStreamerStatisticsIn64Bits)
{
    auto& v = make();
    QSignalSpy sentSpy(&v, &VeStreamer::streamSentChanged);
    v.setStreamEnabled(true);
    // The counter follows the streamer's statistics only once the main thread handles them, hence
    // the pumpUntil.
    std::thread([&] { encoder->produce(std::string(1000, 'x'), DataType::Video); }).join();
    ASSERT_TRUE(pumpUntil([&] { return v.streamSent() == 1000; }));

    v.addStreamSent(INT_MAX);
    v.addStreamSent(INT_MAX);
    // 1000 + 2 * 2147483647 = 4294968294, which no 32-bit counter could hold.
    EXPECT_EQ(v.streamSent(), 1000 + 2 * qint64(INT_MAX));
    v.addStreamDropped(INT_MAX);
    v.addStreamDropped(INT_MAX);
    EXPECT_EQ(v.streamDropped(), 2 * qint64(INT_MAX));

    sentSpy.clear();
    v.addStreamSent(0); // a batch with nothing sent still refreshes the view
    EXPECT_EQ(sentSpy.count(), 1);
    // The first call changes the value from nonzero to 0 and emits. The second finds 0 already and
    // stays silent, so the count goes from 1 to 2.
    v.setStreamSent(0);
    v.setStreamSent(0);
    EXPECT_EQ(sentSpy.count(), 2);
}

TEST_F(VeStreamerTest, SwitchingToTcpWhileStreamingRestartsAndSignalsInOrder)
{
    auto& v = make();
    v.setStreamPktSz(1500);
    EXPECT_EQ(v.streamPktSz(), 1500);
    v.setStreamEnabled(true);

    QStringList order;
    QObject::connect(&v, &VeStreamer::streamEnabledChanged, [&](bool x) { order << QString("enabled %1").arg(x); });
    QObject::connect(&v, &VeStreamer::useTcpChanged, [&](bool x) { order << QString("tcp %1").arg(x); });
    QObject::connect(&v, &VeStreamer::streamRetryCntChanged, [&](int x) { order << QString("retry %1").arg(x); });
    QObject::connect(&v, &VeStreamer::streamPktSzChanged, [&](int x) { order << QString("pkt %1").arg(x); });
    v.setUseTcp(true);
    // The switch stops and starts the stream first, then reports the new transport and the TCP
    // streamer's retry count and packet size.
    EXPECT_EQ(order, QStringList({"enabled 0", "enabled 1", "tcp 1", "retry 1", "pkt 1024"}));
    EXPECT_TRUE(v.useTcp());
    EXPECT_EQ(streamersMade, 2);
    // Swapping the streamer under a running encoder is refused.
    EXPECT_THROW(v.setUseTcpForce(false), std::runtime_error);
    EXPECT_EQ(streamersMade, 2);
    // The restart reopens the default audio and video ports.
    EXPECT_EQ(streamerLog->starts.back(), std::vector<int>({5001, 5002}));

    // The TCP streamer has no packet size of its own; the request is still echoed.
    QSignalSpy pktSpy(&v, &VeStreamer::streamPktSzChanged);
    v.setStreamPktSz(1500);
    ASSERT_EQ(pktSpy.count(), 1);
    EXPECT_EQ(pktSpy.at(0).at(0).toInt(), 1500);
    // The echoed 1500 is what was asked for. The property itself still reads the TCP streamer's
    // 1024.
    EXPECT_EQ(v.streamPktSz(), 1024);
}

TEST_F(VeStreamerTest, VideoChangeLostHelperAndEncoderFailureAllEndTheStream)
{
    struct Case {
        const char* name;
        std::function<void()> trigger;
    };
    const std::vector<Case> cases = {
        {"format change", [this] { std::thread([p = video()] { p->changeFormat(); }).join(); }},
        {"encoder failure", [this] { std::thread([e = encoder] { e->fail(); }).join(); }},
    };
    auto& v = make();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        v.setStreamEnabled(true);
        ASSERT_TRUE(v.streamEnabled());
        QStringList order;
        auto a = QObject::connect(&v, &VeStreamer::streamEnabledChanged, [&](bool x) { order << QString("enabled %1").arg(x); });
        auto b = QObject::connect(&v, &VeStreamer::videoChanged, [&] { order << "videoChanged"; });
        c.trigger();
        // Waits for both signals, then pumps once more so any duplicate that arrives late would
        // still break the comparison below.
        ASSERT_TRUE(pumpUntil([&] { return order.size() == 2; }));
        pump();
        EXPECT_EQ(order, QStringList({"enabled 0", "videoChanged"}));
        EXPECT_FALSE(v.streamEnabled());
        EXPECT_FALSE(encoder->isRunning());
        QObject::disconnect(a);
        QObject::disconnect(b);
    }
}

TEST_F(VeStreamerTest, AStopReportOfARunThatTheMainThreadAlreadyRestartedLeavesTheNewRunAlone)
{
    struct Case {
        const char* name;
        std::function<void()> report; // from another thread, as the real ones come
        bool stopsTheNewRun;
    };
    const std::vector<Case> cases = {
        {"encoder failure", [this] { std::thread([e = encoder] { e->fail(); }).join(); }, false},
        {"lost helper",
         [this] {
             auto p = video();
             p->lost = true;
             std::thread([p] { p->changeFormat(); }).join();
         },
         false},
        {"format change", [this] { std::thread([p = video()] { p->changeFormat(); }).join(); }, true},
    };
    auto& v = make();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        v.setStreamEnabled(true);
        ASSERT_TRUE(v.streamEnabled());
        QSignalSpy changed(&v, &VeStreamer::videoChanged);
        // The report is made on another thread and stays queued until the next pump, which comes
        // only after the restart below.
        c.report();
        // The settings command's stop-apply-start, before the report reaches the main thread.
        v.setStreamEnabled(false);
        v.setStreamEnabled(true);
        ASSERT_TRUE(v.streamEnabled());
        pump();
        // Encoder failure and helper loss reported by the old run leave the new run alone. A
        // format change stops the new run as well.
        EXPECT_EQ(v.streamEnabled(), !c.stopsTheNewRun);
        EXPECT_EQ(changed.count(), c.stopsTheNewRun ? 1 : 0);
        v.setStreamEnabled(false);
    }
}

TEST_F(VeStreamerTest, AProviderWhoseBuildFailedIsBuiltAgainByALaterStartThatNeedsIt)
{
    struct Case {
        const char* name;
        std::chrono::milliseconds interval;
        bool builtAgain;
    };
    // With a rebuild interval of 0 the next start rebuilds both failed providers. With an hour it
    // does not, and the start fails.
    for (const auto& c : {Case{"at once", 0ms, true}, Case{"not within the interval", 1h, false}}) {
        SCOPED_TRACE(c.name);
        ve.reset();
        audioBuilds = 0;
        videoBuilds = 0;
        audioFails = true; // no sound server yet
        videoFails = true; // no display yet
        auto f = factories();
        f.rebuildInterval = c.interval;
        ve = std::make_unique<VeStreamer>(f);
        auto& v = *ve;
        v.setStreamEnabled(true);
        EXPECT_FALSE(v.streamEnabled());
        // Six video attempts: the construction's first try and its five retries.
        ASSERT_TRUE(pumpUntil([&] { return videoBuilds == 6; })); // all its attempts
        const int audioBefore = audioBuilds; // 2 when this start found the first build failed

        audioFails = false; // both come up
        videoFails = false;
        v.setStreamEnabled(true);
        EXPECT_EQ(v.streamEnabled(), c.builtAgain);
        EXPECT_EQ(audioBuilds, audioBefore + (c.builtAgain ? 1 : 0));
        // A later start makes exactly one video attempt and no retries of its own.
        EXPECT_EQ(videoBuilds, c.builtAgain ? 7 : 6); // one attempt per start
        v.setStreamEnabled(false);
        v.setStreamEnabled(true);
        EXPECT_EQ(audioBuilds, audioBefore + (c.builtAgain ? 1 : 0));
    }
}

TEST_F(VeStreamerTest, ALostHelperIsReplacedAsSoonAsItsLossIsReportedSoTheNextStartFindsItReady)
{
    // Replacements sleep 2 s while the first build is instant, so a start that waited for a
    // replacement would show in the timer.
    laterVideoBuildTime = 2s; // the replacement is slow to come up
    struct Case {
        const char* name;
        bool startsBeforeItIsUp;
    };
    auto& v = make();
    int builds = 1;
    for (const auto& c : {Case{"start after the replacement came up", false}, Case{"start while it comes up", true}}) {
        SCOPED_TRACE(c.name);
        v.setStreamEnabled(true);
        ASSERT_TRUE(v.streamEnabled());
        ASSERT_EQ(videoBuilds, builds);
        const std::weak_ptr<FakeVideoProvider> lost = video(); // the test must not keep it
        QSignalSpy changed(&v, &VeStreamer::videoChanged);
        loseHelper();
        // The stop reaches the main thread through the event loop.
        ASSERT_TRUE(pumpUntil([&] { return !v.streamEnabled(); }));
        EXPECT_EQ(changed.count(), 1); // the device is told
        ++builds;
        if (!c.startsBeforeItIsUp)
            ASSERT_TRUE(pumpUntil([&] { return videoBuilds == builds; })) << "not replaced without a start";

        QElapsedTimer timer;
        timer.start();
        v.setStreamEnabled(true);
        // Only a start that came too early waits, and then only for the one build under way.
        EXPECT_TRUE(v.streamEnabled());
        if (!c.startsBeforeItIsUp)
            EXPECT_LT(timer.elapsed(), 1000);
        EXPECT_EQ(videoBuilds, builds);
        // The lost provider has been destroyed. With videoBuiltBesideAnother checked below, this
        // means it was gone before its replacement started building.
        EXPECT_TRUE(lost.expired());
        v.setStreamEnabled(false);
    }
    EXPECT_EQ(videoBuiltBesideAnother, 0);
    EXPECT_TRUE(logs().has("Video provider lost, creating a new one"));

    // Lost while no stream runs: replaced all the same, and nobody is told of a stop.
    QSignalSpy changed(&v, &VeStreamer::videoChanged);
    loseHelper();
    EXPECT_TRUE(pumpUntil([&] { return videoBuilds == builds + 1; }));
    EXPECT_EQ(changed.count(), 0);
}

TEST_F(VeStreamerTest, AVideoProviderThatNeverComesUpIsRetriedFiveTimesThenFailsOnlyVideoStarts)
{
    videoFails = true;
    auto f = factories();
    f.rebuildInterval = 1h; // only the attempts of the construction
    ve = std::make_unique<VeStreamer>(f);
    auto& v = *ve;
    v.setStreamEnabled(true);
    EXPECT_FALSE(v.streamEnabled());
    // One first attempt plus five retries. The retry log counts the remaining limit down from 5 to
    // 1.
    EXPECT_EQ(videoBuilds, 6);
    const auto retries = logs().matching("Retrying to initialize video provider... Retry limit: ");
    ASSERT_EQ(retries.size(), 5u);
    EXPECT_EQ(retries.front(), "Retrying to initialize video provider... Retry limit: 5");
    EXPECT_EQ(retries.back(), "Retrying to initialize video provider... Retry limit: 1");
    EXPECT_TRUE(logs().has("All retries failed"));
    EXPECT_TRUE(logs().has("Some media providers failed to initialize!"));
    EXPECT_TRUE(logs().has("Failed condition:startResult"));

    // Only video starts fail: an audio-only start still works.
    v.setStreamVideo(false);
    v.setStreamEnabled(true);
    EXPECT_TRUE(v.streamEnabled());
}

TEST_F(VeStreamerTest, DestructionStopsRetryingTheVideoProvider)
{
    videoFails = true;
    auto f = factories();
    // Five retries at 300 ms each take at least 1.5 s, which leaves time to destroy the streamer
    // partway through.
    f.videoRetryDelay = 300ms; // six attempts would take 1.5 s at least
    ve = std::make_unique<VeStreamer>(f);
    ASSERT_TRUE(pumpUntil([&] { return videoBuilds >= 1; }));
    ve.reset();
    // Destruction cut the retries short, yet the end of the retrying is still logged.
    EXPECT_LT(videoBuilds, 6);
    EXPECT_TRUE(logs().has("All retries failed"));
}

TEST_F(VeStreamerTest, AStartGivesUpOnAProviderThatIsNotReadyInTime)
{
    // Video builds block until release(), and the first audio build fails.
    holdVideo = true;
    audioFails = true;
    auto& v = make();
    v.setProviderWaitLimit(300ms);

    // Audio is off, so this start waits only on the held video provider, until the 300 ms limit
    // runs out.
    v.setStreamAudio(false);
    QElapsedTimer timer;
    timer.start();
    v.setStreamEnabled(true);
    EXPECT_FALSE(v.streamEnabled());
    EXPECT_LT(timer.elapsed(), 5000);
    EXPECT_TRUE(logs().has("Some media providers failed to initialize!"));
    EXPECT_TRUE(logs().has("Error: Media provider not ready in time."));

    v.setStreamVideo(false);
    v.setStreamMultiplex(true);
    // Turning video off is not enough: the multiplexed stream still waits on the held video
    // provider.
    v.setStreamEnabled(true); // the multiplexed stream needs the screen too
    EXPECT_FALSE(v.streamEnabled());

    v.setStreamMultiplex(false);
    // With every stream off, the start uses null providers and waits on no build.
    v.setStreamEnabled(true); // null providers only
    EXPECT_TRUE(v.streamEnabled());
    v.setStreamEnabled(false);

    // The held build may now finish, and the longer limit leaves it time to do so.
    release();
    v.setStreamVideo(true);
    v.setProviderWaitLimit(10s);
    v.setStreamEnabled(true);
    EXPECT_TRUE(v.streamEnabled());

    v.setStreamEnabled(false);
    v.setStreamAudio(true); // the sound server was missing: audio starts fail, with the reason
    logs().clear();
    v.setStreamEnabled(true);
    EXPECT_FALSE(v.streamEnabled());
    // The failure reason is logged with the start that needed audio.
    EXPECT_TRUE(logs().has("no sound server"));
}

TEST_F(VeStreamerTest, TcpListenersAdmitTheStreamTargetAndWhatTheControllerAllows)
{
    auto& v = make();
    v.setStreamTarget("10.0.0.5");
    ASSERT_TRUE(allowRule);
    EXPECT_TRUE(allowRule(QHostAddress("10.0.0.5")));
    // The IPv4-mapped IPv6 form of the target is admitted too.
    EXPECT_TRUE(allowRule(QHostAddress("::ffff:10.0.0.5")));
    EXPECT_FALSE(allowRule(QHostAddress("10.0.0.6")));
    // The extra rule is asked for peers that are not the target, and it admits only what it
    // returns true for.
    v.setExtraAllowRule([](const QHostAddress& peer) { return peer == QHostAddress("10.0.0.6"); });
    EXPECT_TRUE(allowRule(QHostAddress("10.0.0.6")));
    EXPECT_FALSE(allowRule(QHostAddress("10.0.0.7")));
}

TEST_F(VeStreamerTest, EncoderSettingsChangeWhileStreamingAndReportWhatTheEncoderKept)
{
    struct Case {
        const char* property;
        QVariant same, requested, kept;
        std::function<void(VeStreamer&, const QVariant&)> set;
    };
    const std::vector<Case> cases = {
        {"videoBitrate", 4000000, 2000000, 2000000, [](VeStreamer& v, const QVariant& x) { v.setVideoBitrate(x.toInt()); }},
        {"videoResolutionFactor", 100, 5, 20, // clamped by the encoder
         [](VeStreamer& v, const QVariant& x) { v.setVideoResolutionFactor(x.toInt()); }},
        {"allowSliceThreading", false, true, true,
         [](VeStreamer& v, const QVariant& x) { v.setAllowSliceThreading(x.toBool()); }},
    };
    auto& v = make();
    v.setStreamEnabled(true);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.property);
        const QMetaProperty property = v.metaObject()->property(v.metaObject()->indexOfProperty(c.property));
        QSignalSpy spy(&v, property.notifySignal());
        c.set(v, c.same);
        EXPECT_EQ(spy.count(), 0);
        c.set(v, c.requested);
        ASSERT_EQ(spy.count(), 1);
        EXPECT_EQ(spy.at(0).at(0), c.kept);
        EXPECT_EQ(v.property(c.property), c.kept);
    }
    EXPECT_TRUE(v.streamEnabled());
}

TEST_F(VeStreamerTest, TcpChunksWaitingForTheMainThreadAreBoundedAndTheRestCountedAsDropped)
{
    constexpr qint64 kChunk = 1024 * 1024;
    constexpr qint64 kOver = 3;
    auto& v = make();
    v.setUseTcp(true);
    v.setStreamEnabled(true);
    // The main thread does not run while these arrive.
    std::thread([&] {
        const std::string chunk(size_t(kChunk), 'x');
        // About kMaxQueuedTcpBytes worth of 1 MiB chunks plus three more, all queued before the
        // main thread runs.
        for (qint64 i = 0; i < VeStreamer::kMaxQueuedTcpBytes / kChunk + kOver; ++i)
            encoder->produce(chunk, DataType::Video);
    }).join();
    ASSERT_TRUE(pumpUntil([&] { return v.streamSent() + v.streamDropped() >= VeStreamer::kMaxQueuedTcpBytes + kOver * kChunk; }));
    // Exactly the bound went out. The three chunks that went over it were counted as dropped, byte
    // for byte.
    EXPECT_EQ(v.streamSent(), VeStreamer::kMaxQueuedTcpBytes);
    EXPECT_EQ(v.streamDropped(), kOver * kChunk);

    // Once the queue has drained, chunks go through again.
    encoder->produce("after", DataType::Video);
    pump();
    // A chunk produced after the drain is sent again.
    EXPECT_EQ(streamerLog->takeSends().back().bytes, "after");
}

TEST_F(VeStreamerTest, AFailedEncoderSettingEndsTheStream)
{
    auto& v = make();
    v.setStreamEnabled(true);
    encoder->failSettings = true;
    QSignalSpy changed(&v, &VeStreamer::videoChanged);
    // The fake encoder fails to apply the setting, and the stream is then ended.
    v.setVideoBitrate(2000000);
    ASSERT_TRUE(pumpUntil([&] { return changed.count() == 1; }));
    EXPECT_FALSE(v.streamEnabled());
    EXPECT_TRUE(logs().has("Exception caught: Condition \"status\" failed!"));
}

} // namespace

// glibc's own allocator only: a sanitizer's keeps freed memory on purpose.
TEST_F(VeStreamerTest, AStoppedStreamHandsWhatItsThreadsFreedBackToTheSystem)
{
#if defined(__SANITIZE_ADDRESS__)
    // A sanitizer's allocator holds freed memory back on purpose, so the memory check below would
    // not hold under it.
    GTEST_SKIP() << "needs glibc's allocator (a Release build)";
#else
    // As velmor-link sets it at its start; left to glibc's own bounds, an arena's free top
    // could keep the litter out of anybody's reach.
    ASSERT_TRUE(platform::returnLargeBlocksWhenFreed());
    auto f = factories();
    // Only the encoder differs from the usual factories, so the stop runs the same path as in the
    // other tests.
    f.encoder = [] { return std::make_unique<VeStreamer::EncoderOf<ArenaLitteringEncoder>>(); };
    ve = std::make_unique<VeStreamer>(f);
    auto& v = *ve;
    v.setStreamEnabled(true);
    ASSERT_TRUE(v.streamEnabled());
    // The litter is resident now, in fresh pages or in free ones that an earlier user of
    // the same arena left; either way the stop must hand it back.
    const long littered = residentAnonKiB();
    v.setStreamEnabled(false);
    // Polled with events pumped, for up to 10 s, instead of read once right after the stop. More
    // than 24 MiB of the 32 MiB of litter must leave the resident set.
    EXPECT_TRUE(pumpUntil([&] { return littered - residentAnonKiB() > 24 * 1024; }, 10s))
        << "after the stop " << littered - residentAnonKiB() << " KiB of "
        << ArenaLitteringEncoder::kLitterBytes / 1024 << " KiB went back";
#endif
}
