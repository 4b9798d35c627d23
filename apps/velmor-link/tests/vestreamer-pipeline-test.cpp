/*
 * In each test, what loopback clients receive is written to temporary files, probed for codec,
 * size and rate, and decoded, and the decode must report no errors. make() keeps the test-pattern
 * provider in video, so a test can change its format while the stream runs. TCP clients join a
 * stream that is already running, so their video is cut to start at the first key frame. UDP
 * receivers are bound before the start and keep every byte. Each test stops streaming before the
 * final drain and the probes.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>

#include <QHostAddress>
#include <QJsonArray>
#include <QJsonObject>
#include <QSignalSpy>
#include <QTcpSocket>
#include <QUdpSocket>

#include "av-encoder-ffmpeg.h"
#include "test-pattern-video-provider.h"
#include "test-support.h"
#include "tone-audio-provider.h"
#include "vestreamer.h"

// The real encoder and streamers between the test-pattern and tone providers and
// loopback clients; what arrives is read back by ffprobe and ffmpeg.

namespace {

using namespace std::chrono_literals;
using testsupport::decodeErrors;
using testsupport::firstStream;
using testsupport::freeTcpPort;
using testsupport::h264BeforeTrailingDelimiter;
using testsupport::probe;
using testsupport::pumpFor;
using testsupport::pumpUntil;
using testsupport::writeTemp;

class VeStreamerPipelineTest : public ::testing::Test {
protected:
    void SetUp() override { testsupport::ensureApp(); }

    VeStreamer& make()
    {
        VeStreamer::Factories f;
        // 48000 Hz with two channels, which the MP3 assertions below expect to find.
        f.audio = [] {
            return std::shared_ptr<AudioProviderInterface>(
                std::make_shared<ToneAudioProvider>(AudioFormat{48000, 2, 4}, 1000.0));
        };
        // The provider is stored so a test can change its format; 320x240 is what the probes
        // compare against, and 60 is the source rate that the encoded stream does not keep.
        f.video = [this] {
            video = std::make_shared<TestPatternVideoProvider>(VideoFormat{320, 240, 60, 4, 1});
            return VeStreamer::VideoSource{video, {}};
        };
        f.encoder = [] { return std::make_unique<VeStreamer::EncoderOf<AVEncoderFFmpeg>>(); };
        f.streamer = &VeStreamer::makeStreamer;
        ve = std::make_unique<VeStreamer>(f);
        return *ve;
    }

    std::shared_ptr<TestPatternVideoProvider> video;
    std::unique_ptr<VeStreamer> ve;
};

TEST_F(VeStreamerPipelineTest, TcpClientsReceiveStreamsThatDecode)
{
    auto& v = make();
    v.setUseTcp(true);
    // All three ports are in use; each client below connects to its own listener.
    v.setStreamMultiplex(true);
    v.setStreamPortA(freeTcpPort());
    v.setStreamPortV(freeTcpPort());
    v.setStreamPortM(freeTcpPort());
    v.setStreamEnabled(true);
    ASSERT_TRUE(v.streamEnabled());

    QTcpSocket audio, videoClient, muxed;
    audio.connectToHost(QHostAddress::LocalHost, quint16(v.streamPortA()));
    videoClient.connectToHost(QHostAddress::LocalHost, quint16(v.streamPortV()));
    muxed.connectToHost(QHostAddress::LocalHost, quint16(v.streamPortM()));
    std::string gotA, gotV, gotM;
    auto drain = [&] {
        gotA += audio.readAll().toStdString();
        gotV += videoClient.readAll().toStdString();
        gotM += muxed.readAll().toStdString();
    };
    // A client joins mid-stream; the next key frame (every 90 frames) makes its stream
    // decodable.
    ASSERT_TRUE(pumpUntil(
        [&] {
            drain();
            // Waits, for at most 60 s, for video from a key frame on, enough multiplex for ffprobe
            // to identify, and more than 32000 bytes of MP3.
            return !testsupport::h264FromFirstKeyFrame(gotV).empty() &&
                   testsupport::tsToProbe(gotM).size() >= testsupport::kEnoughTsToProbe &&
                   gotA.size() > 32000;
        },
        60s));
    // One more second of reading, so the files hold frames beyond the minimum that met the
    // condition.
    pumpFor(1000ms);
    drain();
    v.setStreamEnabled(false);

    const std::string fromKey = testsupport::h264FromFirstKeyFrame(gotV);
    ASSERT_FALSE(fromKey.empty()) << "no SPS in " << gotV.size() << " bytes";
    // The key-frame-trimmed video passes through h264BeforeTrailingDelimiter before it is written
    // and probed.
    const QString videoPath = writeTemp("tcp.h264", h264BeforeTrailingDelimiter(fromKey));
    const QJsonObject videoStream = firstStream(probe(videoPath, {"-f", "h264"}));
    EXPECT_EQ(videoStream["codec_name"].toString(), "h264");
    EXPECT_EQ(videoStream["width"].toInt(), 320);
    EXPECT_EQ(videoStream["height"].toInt(), 240);
    EXPECT_EQ(videoStream["r_frame_rate"].toString(), "45/1"); // the frame-rate adapter's, not the source's 60
    EXPECT_GT(videoStream["nb_read_frames"].toString().toInt(), 0);
    EXPECT_EQ(decodeErrors(videoPath, {"-f", "h264"}), "");

    const QJsonObject audioStream = firstStream(probe(writeTemp("tcp.mp3", gotA), {"-f", "mp3"}));
    EXPECT_EQ(audioStream["codec_name"].toString(), "mp3");
    EXPECT_EQ(audioStream["sample_rate"].toString(), "48000");
    EXPECT_EQ(audioStream["channels"].toInt(), 2);

    // tsJoinProblem must find nothing wrong where the client joined the multiplex mid-stream.
    EXPECT_EQ(testsupport::tsJoinProblem(gotM), "");
    const std::string muxFromKey = testsupport::tsToProbe(gotM);
    ASSERT_FALSE(muxFromKey.empty());
    const QString muxPath = writeTemp("tcp.ts", muxFromKey);
    const QJsonObject muxProbe = probe(muxPath);
    EXPECT_EQ(muxProbe["format"].toObject()["format_name"].toString(), "mpegts");
    // Audio is streamed on its own port here, yet the multiplex is expected to hold a single
    // stream, the H.264 video.
    EXPECT_EQ(muxProbe["streams"].toArray().size(), 1);
    EXPECT_EQ(firstStream(muxProbe)["codec_name"].toString(), "h264");
    EXPECT_EQ(firstStream(muxProbe)["width"].toInt(), 320);
    EXPECT_EQ(decodeErrors(muxPath), "");
}

TEST_F(VeStreamerPipelineTest, UdpDatagramsConcatenateToStreamsThatDecode)
{
    QUdpSocket videoRx, muxRx;
    for (QUdpSocket* socket : {&videoRx, &muxRx}) {
        ASSERT_TRUE(socket->bind(QHostAddress(QHostAddress::LocalHost), 0));
        // Large receive buffers keep datagrams from being discarded between drains, since one lost
        // datagram would corrupt the concatenated stream.
        socket->setSocketOption(QAbstractSocket::ReceiveBufferSizeSocketOption, 8 * 1024 * 1024);
    }
    auto& v = make();
    v.setStreamAudio(false);
    v.setStreamMultiplex(true);
    v.setStreamPortV(videoRx.localPort());
    v.setStreamPortM(muxRx.localPort());
    v.setStreamEnabled(true);
    ASSERT_TRUE(v.streamEnabled());

    std::string gotV, gotM;
    // About 2.5 s of 10 ms pumps, with both sockets drained after each pump.
    for (int i = 0; i < 250; ++i) {
        pumpFor(10ms);
        testsupport::drainDatagrams(videoRx, gotV);
        testsupport::drainDatagrams(muxRx, gotM);
    }
    v.setStreamEnabled(false);
    // Collects datagrams still in flight after the stop.
    pumpFor(200ms);
    testsupport::drainDatagrams(videoRx, gotV);
    testsupport::drainDatagrams(muxRx, gotM);

    // The receivers were bound before the start, so the video is used from its first byte without
    // cutting to a key frame.
    const QString videoPath = writeTemp("udp.h264", h264BeforeTrailingDelimiter(gotV));
    const QJsonObject videoStream = firstStream(probe(videoPath, {"-f", "h264"}));
    EXPECT_EQ(videoStream["codec_name"].toString(), "h264");
    EXPECT_EQ(videoStream["width"].toInt(), 320);
    EXPECT_EQ(decodeErrors(videoPath, {"-f", "h264"}), "");
    const QString muxPath = writeTemp("udp.ts", gotM);
    EXPECT_EQ(probe(muxPath)["format"].toObject()["format_name"].toString(), "mpegts");
    EXPECT_EQ(decodeErrors(muxPath), "");
    // Every byte counted as sent must have arrived, so no datagram was lost on loopback.
    EXPECT_EQ(v.streamSent(), qint64(gotV.size() + gotM.size()));
}

TEST_F(VeStreamerPipelineTest, AScreenOfANewSizeEndsTheStreamAndTheNextStartCarriesIt)
{
    auto& v = make();
    v.setStreamAudio(false);
    v.setUseTcp(true);
    v.setStreamPortV(freeTcpPort());
    v.setStreamEnabled(true);
    ASSERT_TRUE(v.streamEnabled());
    QSignalSpy changed(&v, &VeStreamer::videoChanged);
    // A new size reaches VeStreamer as one videoChanged signal and ends the stream instead of
    // carrying on at the new size.
    video->changeFormat(VideoFormat{160, 120, 60, 4, 1});
    ASSERT_TRUE(pumpUntil([&] { return changed.count() == 1; }));
    EXPECT_FALSE(v.streamEnabled());

    // The restart must pick up the 160x120 size, which the probe of the new client's stream
    // checks.
    v.setStreamEnabled(true);
    ASSERT_TRUE(v.streamEnabled());
    QTcpSocket client;
    client.connectToHost(QHostAddress::LocalHost, quint16(v.streamPortV()));
    std::string got;
    ASSERT_TRUE(pumpUntil([&] {
        got += client.readAll().toStdString();
        // More than 20000 bytes from the first key frame gives ffprobe enough of the stream to
        // report its size.
        return testsupport::h264FromFirstKeyFrame(got).size() > 20000;
    }));
    v.setStreamEnabled(false);
    const QJsonObject stream =
        firstStream(probe(writeTemp("resized.h264", testsupport::h264FromFirstKeyFrame(got)), {"-f", "h264"}));
    EXPECT_EQ(stream["width"].toInt(), 160);
    EXPECT_EQ(stream["height"].toInt(), 120);
}

} // namespace
