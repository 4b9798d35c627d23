#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include <QCoreApplication>
#include <QHostAddress>
#include <QJsonObject>
#include <QProcess>
#include <QSignalSpy>
#include <QTcpSocket>
#include <QUdpSocket>

#include "test-support.h"
#include "vestreamer.h"
#include "x11-test-support.h"

// The program's own pipeline under a private X server and sound server: the real
// screen-host helper, loopback capture of the default sink, FFmpeg and the streamers on
// the default ports, read by ffprobe and ffmpeg as a device would receive them.

namespace {

using namespace std::chrono_literals;
using testsupport::decodeErrors;
using testsupport::firstStream;
using testsupport::probe;
using testsupport::pumpFor;
using testsupport::pumpUntil;
using testsupport::run;
using testsupport::writeTemp;

// The helper that this process started (there is at most one).
QString helperPid()
{
    return run("pgrep", {"-P", QString::number(QCoreApplication::applicationPid()), "-x", "screen-host"}).trimmed();
}

// The loudest sample of an audio file in dB below full scale (-91 for digital silence).
double maxVolumeDb(const QString& path)
{
    QProcess ffmpeg;
    ffmpeg.start("ffmpeg", {"-nostdin", "-hide_banner", "-i", path, "-af", "volumedetect", "-f", "null", "-"});
    ffmpeg.waitForFinished(60000);
    const QString log = QString::fromLocal8Bit(ffmpeg.readAllStandardError());
    const int at = log.indexOf("max_volume: ");
    return at < 0 ? -1000.0 : log.mid(at + 12).section(' ', 0, 0).toDouble();
}

// Reads the TCP streams of the ports it was given for a while.
struct TcpReceiver {
    explicit TcpReceiver(std::initializer_list<int> ports)
    {
        for (int port : ports) {
            auto& client = clients.emplace_back(std::make_unique<QTcpSocket>());
            client->connectToHost(QHostAddress::LocalHost, quint16(port));
            received.emplace_back();
        }
    }
    void drain()
    {
        for (size_t i = 0; i < clients.size(); ++i)
            received[i] += clients[i]->readAll().toStdString();
    }
    // Reads until `enough` holds (false after the generous bound), then one second more.
    bool readUntil(const std::function<bool()>& enough, std::chrono::milliseconds bound = 60s)
    {
        const bool ok = pumpUntil(
            [&] {
                drain();
                return enough();
            },
            bound);
        pumpFor(1000ms);
        drain();
        return ok;
    }
    std::vector<std::unique_ptr<QTcpSocket>> clients;
    std::vector<std::string> received;
};

class VeStreamerSystemTest : public ::testing::Test {
protected:
    void SetUp() override { testsupport::ensureApp(); }

    // The display is the test program's when its cases run in one process: the next case
    // expects the 1920x1080 mode it started with.
    void TearDown() override
    {
        ve.reset();
        x11test::setMode(1920, 1080);
    }

    void make()
    {
        ve = std::make_unique<VeStreamer>();
        ve->setUseTcp(true);
    }

    // The stream of the real screen from a key frame on, as ffprobe sees it.
    QJsonObject probeVideo(const QString& name)
    {
        TcpReceiver rx({ve->streamPortV()});
        // A late client waits for the next key frame (every 90 frames).
        EXPECT_TRUE(rx.readUntil([&] { return !testsupport::h264FromFirstKeyFrame(rx.received[0]).empty(); }));
        return firstStream(probe(writeTemp(name, testsupport::h264FromFirstKeyFrame(rx.received[0])), {"-f", "h264"}));
    }

    std::unique_ptr<VeStreamer> ve;
};

TEST_F(VeStreamerSystemTest, TcpClientsGetTheScreenTheSoundAndTheMultiplexOnTheDefaultPorts)
{
    // A default output at another rate than the usual 48000, to see the sound follow it.
    ASSERT_FALSE(run("pactl", {"load-module", "module-null-sink", "sink_name=cd", "rate=44100"}).isEmpty());
    run("pactl", {"set-default-sink", "cd"});
    make();
    ve->setStreamMultiplex(true);
    ve->setStreamEnabled(true);
    ASSERT_TRUE(ve->streamEnabled());
    ASSERT_EQ(ve->streamPortA(), 5001);
    ASSERT_EQ(ve->streamPortV(), 5002);
    ASSERT_EQ(ve->streamPortM(), 5003);

    // Something to hear in the sink while the stream runs.
    const QString toneFile = writeTemp("tone.wav", "");
    run("sox", {"-n", "-r", "44100", "-c", "2", toneFile, "synth", "6", "sine", "1000"});
    QProcess tone;
    tone.start("paplay", {toneFile});
    TcpReceiver rx({5001, 5002, 5003});
    // A late client waits for the next key frame (every 90 frames) before it can decode,
    // and for enough of the multiplex that ffprobe can tell what it is.
    ASSERT_TRUE(rx.readUntil([&] {
        return !testsupport::h264FromFirstKeyFrame(rx.received[1]).empty() &&
               testsupport::tsToProbe(rx.received[2]).size() >= testsupport::kEnoughTsToProbe &&
               rx.received[0].size() > 64000; // 2 s of MP3
    }));
    ve->setStreamEnabled(false);
    tone.kill();
    tone.waitForFinished();

    const QString videoPath = writeTemp("screen.h264", testsupport::h264FromFirstKeyFrame(rx.received[1]));
    const QJsonObject video = firstStream(probe(videoPath, {"-f", "h264"}));
    EXPECT_EQ(video["codec_name"].toString(), "h264");
    EXPECT_EQ(video["width"].toInt(), 1920);
    EXPECT_EQ(video["height"].toInt(), 1080);
    EXPECT_EQ(video["r_frame_rate"].toString(), "45/1");
    EXPECT_GT(video["nb_read_frames"].toString().toInt(), 0);

    const QString soundPath = writeTemp("sound.mp3", rx.received[0]);
    const QJsonObject audio = firstStream(probe(soundPath, {"-f", "mp3"}));
    EXPECT_EQ(audio["codec_name"].toString(), "mp3");
    EXPECT_EQ(audio["sample_rate"].toString(), "44100");
    EXPECT_GT(audio["nb_read_frames"].toString().toInt(), 0);
    EXPECT_GT(maxVolumeDb(soundPath), -20.0) << "the tone played into the sink is in the stream";

    EXPECT_EQ(testsupport::tsJoinProblem(rx.received[2]), "");
    const std::string ts = testsupport::tsToProbe(rx.received[2]);
    ASSERT_FALSE(ts.empty());
    const QString tsPath = writeTemp("screen.ts", ts);
    const QJsonObject muxed = probe(tsPath);
    EXPECT_EQ(muxed["format"].toObject()["format_name"].toString(), "mpegts");
    EXPECT_EQ(firstStream(muxed)["width"].toInt(), 1920);
    EXPECT_EQ(decodeErrors(tsPath), "");
}

TEST_F(VeStreamerSystemTest, UdpDatagramsToTheTargetConcatenateToTheSameStreams)
{
    make();
    ve->setUseTcp(false);
    ve->setStreamAudio(false);
    ve->setStreamMultiplex(true);
    QUdpSocket videoRx, muxRx;
    for (auto [socket, port] : {std::pair{&videoRx, 5002}, std::pair{&muxRx, 5003}}) {
        ASSERT_TRUE(socket->bind(QHostAddress(QHostAddress::LocalHost), quint16(port)));
        socket->setSocketOption(QAbstractSocket::ReceiveBufferSizeSocketOption, 16 * 1024 * 1024);
    }
    ve->setStreamEnabled(true);
    ASSERT_TRUE(ve->streamEnabled());
    std::string gotV, gotM;
    const auto end = std::chrono::steady_clock::now() + 3s;
    while (std::chrono::steady_clock::now() < end) {
        pumpFor(5ms);
        testsupport::drainDatagrams(videoRx, gotV);
        testsupport::drainDatagrams(muxRx, gotM);
    }
    ve->setStreamEnabled(false);
    pumpFor(300ms);
    testsupport::drainDatagrams(videoRx, gotV);
    testsupport::drainDatagrams(muxRx, gotM);

    const QString videoPath = writeTemp("udp.h264", testsupport::h264BeforeTrailingDelimiter(gotV));
    const QJsonObject video = firstStream(probe(videoPath, {"-f", "h264"}));
    EXPECT_EQ(video["width"].toInt(), 1920);
    EXPECT_EQ(video["r_frame_rate"].toString(), "45/1");
    EXPECT_EQ(decodeErrors(videoPath, {"-f", "h264"}), "");
    const QString tsPath = writeTemp("udp.ts", gotM);
    EXPECT_EQ(probe(tsPath)["format"].toObject()["format_name"].toString(), "mpegts");
    EXPECT_EQ(decodeErrors(tsPath), "");
}

TEST_F(VeStreamerSystemTest, AModeChangeEndsTheStreamAndTheNextStartCarriesTheNewSize)
{
    make();
    ve->setStreamAudio(false);
    ve->setStreamEnabled(true);
    ASSERT_TRUE(ve->streamEnabled());
    QSignalSpy changed(ve.get(), &VeStreamer::videoChanged);
    QSignalSpy enabled(ve.get(), &VeStreamer::streamEnabledChanged);
    ASSERT_TRUE(x11test::setMode(1280, 720));
    ASSERT_TRUE(pumpUntil([&] { return changed.count() >= 1; }, 15s));
    EXPECT_FALSE(ve->streamEnabled());
    ASSERT_GE(enabled.count(), 1);
    EXPECT_FALSE(enabled.at(0).at(0).toBool());

    ve->setStreamEnabled(true);
    ASSERT_TRUE(ve->streamEnabled());
    const QJsonObject video = probeVideo("resized.h264");
    EXPECT_EQ(video["width"].toInt(), 1280);
    EXPECT_EQ(video["height"].toInt(), 720);
}

TEST_F(VeStreamerSystemTest, ALostHelperEndsTheStreamAndTheNextStartBringsANewOne)
{
    make();
    ve->setStreamAudio(false);
    ve->setStreamEnabled(true);
    ASSERT_TRUE(ve->streamEnabled());
    const QString first = helperPid();
    ASSERT_FALSE(first.isEmpty());

    QSignalSpy changed(ve.get(), &VeStreamer::videoChanged);
    run("kill", {"-KILL", first});
    ASSERT_TRUE(pumpUntil([&] { return changed.count() >= 1; }, 15s));
    EXPECT_FALSE(ve->streamEnabled());

    ve->setStreamEnabled(true);
    ASSERT_TRUE(ve->streamEnabled());
    const QString second = helperPid();
    EXPECT_FALSE(second.isEmpty());
    EXPECT_NE(second, first);
    const QJsonObject video = probeVideo("again.h264");
    EXPECT_EQ(video["codec_name"].toString(), "h264");
    EXPECT_EQ(video["width"].toInt(), 1920);
}

TEST_F(VeStreamerSystemTest, AHelperStoppedDuringAStartCostsThatStartOnly)
{
    // Resumed afterwards, the helper would serve the abandoned "start" late; killed, it is
    // simply gone. Either way the next start streams.
    for (const char* afterwards : {"-CONT", "-KILL"}) {
        SCOPED_TRACE(afterwards);
        make();
        ve->setStreamAudio(false);
        ve->setStreamEnabled(true); // the helper is up
        ASSERT_TRUE(ve->streamEnabled());
        ve->setStreamEnabled(false);
        const QString first = helperPid();
        ASSERT_FALSE(first.isEmpty());

        run("kill", {"-STOP", first});
        ve->setStreamEnabled(true); // waits for the answer to "start", then gives up
        EXPECT_FALSE(ve->streamEnabled());
        run("kill", {afterwards, first});
        pumpFor(500ms);

        ve->setStreamEnabled(true);
        ASSERT_TRUE(ve->streamEnabled());
        EXPECT_NE(helperPid(), first);
        const QJsonObject video = probeVideo("after-stop.h264");
        EXPECT_EQ(video["codec_name"].toString(), "h264");
        EXPECT_EQ(video["width"].toInt(), 1920);
        ve.reset();
    }
}

} // namespace
