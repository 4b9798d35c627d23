/*
 * Each test builds a VeStreamer from factories and sets ports, protocol and stream kinds before
 * setStreamEnabled(true). It then feeds chunks through the fake encoder and pumps the Qt event
 * loop until the receiving sockets and the sent and dropped counters have caught up. make() learns
 * which FakeEncoder to drive only when VeStreamer calls the encoder factory. produce() pushes each
 * chunk from a separate thread and joins that thread before returning, so pumping starts after
 * every push has happened.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <QCoreApplication>
#include <QHostAddress>
#include <QTcpServer>
#include <QTcpSocket>
#include <QUdpSocket>

#include "audio-provider-null.h"
#include "test-support.h"
#include "vestreamer-fakes.h"
#include "vestreamer.h"

// VeStreamer with the real UDP and TCP streamers on loopback; the encoder is a fake that
// produces chosen chunks, so every byte on the wire can be checked.

namespace {

using DataType = AVEncoderInterface::DataType;
using namespace std::chrono_literals;
using testsupport::freeTcpPort;
using testsupport::pumpFor;
using testsupport::pumpUntil;

// Byte i is seed + 7*i wrapped to char (seed 'a' gives 'a', 'h', 'o', ...), so loss, reordering or
// mixing of two chunks shows up in a string comparison; different seeds keep the chunks of each
// test apart.
std::string chunkOf(size_t size, char seed)
{
    std::string bytes(size, '\0');
    for (size_t i = 0; i < size; ++i)
        bytes[i] = char(seed + i * 7);
    return bytes;
}

class VeStreamerLoopbackTest : public ::testing::Test {
protected:
    void SetUp() override { testsupport::ensureApp(); }

    // Uses a null audio provider, a FakeVideoProvider, the fake encoder and the real streamer
    // factory.
    VeStreamer& make()
    {
        VeStreamer::Factories f;
        f.audio = [] { return std::shared_ptr<AudioProviderInterface>(std::make_shared<AudioProviderNull>()); };
        f.video = [] { return VeStreamer::VideoSource{std::make_shared<FakeVideoProvider>(), {}}; };
        // The factory records a raw pointer to the FakeEncoder inside the wrapper it hands over,
        // so encoder stays null until VeStreamer calls this factory.
        f.encoder = [this] {
            auto encoder = std::make_unique<VeStreamer::EncoderOf<FakeEncoder>>();
            this->encoder = &encoder->encoder();
            return encoder;
        };
        f.streamer = &VeStreamer::makeStreamer;
        ve = std::make_unique<VeStreamer>(f);
        return *ve;
    }

    // Chunks come from another thread, as they do from the encoder's.
    void produce(const std::vector<std::pair<std::string, DataType>>& chunks)
    {
        // The lambda captures chunks by reference; joining before returning keeps that reference
        // valid and finishes every push before the caller reads anything.
        std::thread([&] {
            for (const auto& [bytes, type] : chunks)
                encoder->produce(bytes, type);
        }).join();
    }

    // Filled in by the encoder factory in make(); not owned by the fixture.
    FakeEncoder* encoder = nullptr;
    std::unique_ptr<VeStreamer> ve;
};

TEST_F(VeStreamerLoopbackTest, UdpDatagramsRebuildEachStreamAndTheCountersMatch)
{
    QUdpSocket audioRx, videoRx;
    ASSERT_TRUE(audioRx.bind(QHostAddress(QHostAddress::LocalHost), 0));
    ASSERT_TRUE(videoRx.bind(QHostAddress(QHostAddress::LocalHost), 0));
    auto& v = make();
    v.setStreamPortA(audioRx.localPort());
    v.setStreamPortV(videoRx.localPort());
    // With packets of 1000 bytes, the 2500-byte video chunk leaves as 1000, 1000 and 500 and the
    // 1000-byte one as a single datagram, which is the videoSizes expected below.
    v.setStreamPktSz(1000);
    v.setStreamEnabled(true);
    ASSERT_TRUE(v.streamEnabled());

    const std::string audio = chunkOf(417, 'a');
    const std::string video1 = chunkOf(2500, 'v');
    const std::string video2 = chunkOf(1000, 'w');
    // Multiplexing is never switched on here, and the Muxed chunk appears neither in the expected
    // totals nor in the dropped count.
    produce({{audio, DataType::Audio}, {video1, DataType::Video}, {chunkOf(300, 'm'), DataType::Muxed},
             {video2, DataType::Video}});

    std::string audioGot, videoGot;
    std::vector<qint64> videoSizes;
    // 417 + 2500 + 1000 = 3917 bytes; the audio chunk reaches only the audio port and the two
    // video chunks only the video port.
    const size_t expected = audio.size() + video1.size() + video2.size();
    ASSERT_TRUE(pumpUntil([&] {
        testsupport::drainDatagrams(audioRx, audioGot);
        testsupport::drainDatagrams(videoRx, videoGot, &videoSizes);
        // The loop waits for the counter as well as the bytes, so the exact counter checks below
        // do not race the sends.
        return audioGot.size() + videoGot.size() >= expected && v.streamSent() >= qint64(expected);
    }));
    EXPECT_EQ(audioGot, audio);
    EXPECT_EQ(videoGot, video1 + video2);
    EXPECT_EQ(videoSizes, std::vector<qint64>({1000, 1000, 500, 1000}));
    EXPECT_EQ(v.streamSent(), qint64(expected));
    EXPECT_EQ(v.streamDropped(), 0);
}

TEST_F(VeStreamerLoopbackTest, TcpClientsOfEachPortGetTheirStreamAndTheCountersMatch)
{
    auto& v = make();
    v.setUseTcp(true);
    // Audio is off and multiplexing on, so listeners exist only for the video and multiplex ports;
    // the 400-byte audio chunk produced later is counted neither as sent nor as dropped.
    v.setStreamAudio(false);
    v.setStreamMultiplex(true);
    v.setStreamPortV(freeTcpPort());
    v.setStreamPortM(freeTcpPort());
    v.setStreamEnabled(true);
    ASSERT_TRUE(v.streamEnabled());

    // Before anyone listens, chunks are counted as dropped.
    const std::string early = chunkOf(123, 'e');
    produce({{early, DataType::Video}});
    ASSERT_TRUE(pumpUntil([&] { return v.streamDropped() == qint64(early.size()); }));

    QTcpSocket videoA, videoB, muxed;
    videoA.connectToHost(QHostAddress::LocalHost, quint16(v.streamPortV()));
    videoB.connectToHost(QHostAddress::LocalHost, quint16(v.streamPortV()));
    muxed.connectToHost(QHostAddress::LocalHost, quint16(v.streamPortM()));
    ASSERT_TRUE(pumpUntil([&] {
        return videoA.state() == QAbstractSocket::ConnectedState && videoB.state() == QAbstractSocket::ConnectedState &&
               muxed.state() == QAbstractSocket::ConnectedState;
    }));
    pumpFor(200ms); // the listeners accept on the main thread

    const std::string video = chunkOf(70000, 'v');
    // Seven 188-byte MPEG-TS packets, 1316 bytes.
    const std::string ts = chunkOf(188 * 7, 't');
    produce({{chunkOf(400, 'a'), DataType::Audio}, {video, DataType::Video}, {ts, DataType::Muxed}});
    QByteArray gotA, gotB, gotM;
    ASSERT_TRUE(pumpUntil([&] {
        gotA += videoA.readAll();
        gotB += videoB.readAll();
        gotM += muxed.readAll();
        return size_t(gotA.size()) >= video.size() && size_t(gotB.size()) >= video.size() &&
               size_t(gotM.size()) >= ts.size();
    }));
    EXPECT_EQ(gotA.toStdString(), video);
    EXPECT_EQ(gotB.toStdString(), video);
    EXPECT_EQ(gotM.toStdString(), ts);
    // A chunk counts once however many clients it reached.
    ASSERT_TRUE(pumpUntil([&] { return v.streamSent() == qint64(video.size() + ts.size()); }));
    // The early chunk stays the only drop once clients are attached.
    EXPECT_EQ(v.streamDropped(), qint64(early.size()));

    // Stopping closes the listeners and the clients.
    v.setStreamEnabled(false);
    // A client that drops to UnconnectedState shows the server side closed it; the late connection
    // below shows the listener is gone as well.
    ASSERT_TRUE(pumpUntil([&] { return videoA.state() == QAbstractSocket::UnconnectedState; }));
    QTcpSocket late;
    late.connectToHost(QHostAddress::LocalHost, quint16(v.streamPortV()));
    EXPECT_FALSE(late.waitForConnected(2000));
}

TEST_F(VeStreamerLoopbackTest, OnlyTheStreamTargetAndControllerApprovedHostsMayWatch)
{
    auto& v = make();
    v.setUseTcp(true);
    v.setStreamAudio(false);
    v.setStreamPortV(freeTcpPort());
    v.setStreamEnabled(true);
    ASSERT_TRUE(v.streamEnabled());

    // Binding first fixes the client's source address, which is the peer address the server sees
    // and judges.
    auto connectFrom = [&](QTcpSocket& socket, const char* local) {
        socket.bind(QHostAddress(local), 0);
        socket.connectToHost(QHostAddress::LocalHost, quint16(v.streamPortV()));
    };
    QTcpSocket target, stranger;
    connectFrom(target, "127.0.0.1");
    connectFrom(stranger, "127.0.0.2");
    // A turned-away client shows up as its socket falling back to UnconnectedState after the
    // server closes it.
    ASSERT_TRUE(pumpUntil([&] { return stranger.state() == QAbstractSocket::UnconnectedState; }))
        << "a host that is neither the target nor approved is turned away";

    v.setExtraAllowRule([](const QHostAddress& peer) { return peer == QHostAddress("127.0.0.2"); });
    QTcpSocket approved;
    connectFrom(approved, "127.0.0.2");
    ASSERT_TRUE(pumpUntil([&] { return approved.state() == QAbstractSocket::ConnectedState; }));
    // Extra pumping gives the server time to act on the accepted socket, so the check below
    // catches a late close.
    pumpFor(200ms);
    EXPECT_EQ(approved.state(), QAbstractSocket::ConnectedState);

    const std::string video = chunkOf(5000, 'v');
    produce({{video, DataType::Video}});
    QByteArray gotTarget, gotApproved;
    ASSERT_TRUE(pumpUntil([&] {
        gotTarget += target.readAll();
        gotApproved += approved.readAll();
        return size_t(gotTarget.size()) >= video.size() && size_t(gotApproved.size()) >= video.size();
    }));
    EXPECT_EQ(gotTarget.toStdString(), video);
    EXPECT_EQ(gotApproved.toStdString(), video);
}

TEST_F(VeStreamerLoopbackTest, AStartOnATakenPortLeavesNothingOpenAndTheNextStartWorks)
{
    QTcpServer squatter;
    // Port 0 lets the system pick a free port, which the squatter then holds.
    ASSERT_TRUE(squatter.listen(QHostAddress::Any, 0));
    auto& v = make();
    v.setUseTcp(true);
    const int freePort = freeTcpPort();
    // The audio port is free and the video port is taken, so one listener can open before the
    // start fails; the probe below checks that it was closed again.
    v.setStreamPortA(freePort);
    v.setStreamPortV(squatter.serverPort());
    v.setStreamEnabled(true);
    // A failed start leaves streaming off and the encoder not running.
    EXPECT_FALSE(v.streamEnabled());
    EXPECT_FALSE(encoder->isRunning());
    QTcpSocket probe;
    probe.connectToHost(QHostAddress::LocalHost, quint16(freePort));
    EXPECT_FALSE(probe.waitForConnected(2000)) << "the listener opened before the failure is closed again";

    // With the port released, the same settings start successfully without any other change.
    squatter.close();
    v.setStreamEnabled(true);
    EXPECT_TRUE(v.streamEnabled());
    QTcpSocket client;
    client.connectToHost(QHostAddress::LocalHost, quint16(v.streamPortV()));
    EXPECT_TRUE(client.waitForConnected(2000));
}

TEST_F(VeStreamerLoopbackTest, ATcpStartWithNoStreamFailsAndAUdpOneRuns)
{
    auto& v = make();
    v.setStreamAudio(false);
    v.setStreamVideo(false);
    v.setStreamEnabled(true); // UDP needs no port; every chunk is dropped by kind
    EXPECT_TRUE(v.streamEnabled());
    produce({{chunkOf(100, 'a'), DataType::Audio}, {chunkOf(100, 'v'), DataType::Video}});
    pumpFor(100ms);
    EXPECT_EQ(v.streamSent(), 0);
    // Zero dropped as well as zero sent: chunks of a kind that is switched off are counted in
    // neither counter.
    EXPECT_EQ(v.streamDropped(), 0);

    v.setUseTcp(true); // TCP refuses to run without a port, so the stream ends
    EXPECT_FALSE(v.streamEnabled());
    // The protocol setting keeps its new value even though the restart it caused failed.
    EXPECT_TRUE(v.useTcp());
}

} // namespace
