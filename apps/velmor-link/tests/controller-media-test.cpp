// The Controller with the real encoder and TCP streamer: who may watch the media streams.
// Runs in a private network namespace (fixed ports 2000-2002 and the stream port).
#include <gtest/gtest.h>

#include <memory>

#include <QHostAddress>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTcpSocket>

#include "av-encoder-ffmpeg.h"
#include "controller-fixture.h"
#include "test-pattern-video-provider.h"

namespace {

using testsupport::ControllerClients;
using testsupport::pumpUntil;

// The port that set-stream-settings assigns to video and that every MediaClient dials, so the two
// must stay equal.
constexpr int kVideoPort = 6002;

// A media client that connects from its own loopback address and collects what it gets.
struct MediaClient {
    QTcpSocket socket;
    QByteArray received;

    // Binding to the given loopback address with port 0 (any free port) before connecting makes
    // the Controller see the connection as coming from that host.
    explicit MediaClient(const char* from)
    {
        // Bytes only accumulate; the test clears them itself when it wants to see fresh data.
        QObject::connect(&socket, &QTcpSocket::readyRead, [this] { received += socket.readAll(); });
        EXPECT_TRUE(socket.bind(QHostAddress(from), 0));
        socket.connectToHost(QHostAddress::LocalHost, kVideoPort);
    }

    // True once more than 1000 bytes have arrived, waiting up to 30 seconds rather than
    // pumpUntil's default.
    bool gets() { return pumpUntil([&] { return received.size() > 1000; }, std::chrono::seconds(30)); }
    // A refused connection and a closed one both end in UnconnectedState, so this covers both.
    bool isCut() { return pumpUntil([&] { return socket.state() == QAbstractSocket::UnconnectedState; }); }
};

// The expected answer as indented JSON text, echoing the request under src-request; it is compared
// as a string against the answer.
std::string ok(const QJsonObject& request)
{
    return QJsonDocument(QJsonObject{{"status", "OK"}, {"src-request", request}})
        .toJson(QJsonDocument::Indented)
        .toStdString();
}

TEST(ControllerMediaTest, TcpMediaServesTheTargetAndTheControlHostsOnly)
{
    testsupport::ensureApp();
    testsupport::ControllerParts parts;
    Controller::Services services = parts.services();
    services.streamer.video = [] {
        return VeStreamer::VideoSource{std::make_shared<TestPatternVideoProvider>(VideoFormat{160, 120, 30, 4, 1}), {}};
    };
    services.streamer.encoder = [] { return std::make_unique<VeStreamer::EncoderOf<AVEncoderFFmpeg>>(); };
    services.streamer.streamer = &VeStreamer::makeStreamer;
    Controller c(services);
    // TCP is chosen before the stream starts, so video is served on kVideoPort to clients that
    // connect.
    c.setUseTcpStream(true);
    ControllerClients net(c);
    auto& holder = net.connect("2");
    auto& other = net.connect("3");

    const QJsonObject settings{{"cmd", "set-stream-settings"},
                               {"params", QJsonObject{{"audio-port", 0}, {"video-port", kVideoPort}}}};
    EXPECT_EQ(net.ask(holder, settings), ok(settings));
    const QJsonObject start{{"cmd", "stream-start-1"}};
    EXPECT_EQ(net.ask(holder, start), ok(start));
    ASSERT_TRUE(c.streamEnabled());

    MediaClient target("127.0.0.2"), client("127.0.0.3"), stranger("127.0.0.4");
    EXPECT_TRUE(stranger.isCut()) << "a host without a control connection is turned away";
    EXPECT_TRUE(target.gets());
    EXPECT_TRUE(client.gets());

    // A client that leaves takes its media connections with it.
    net.disconnect(other);
    EXPECT_TRUE(client.isCut());
    // A new connection from the departed client's address is refused too.
    MediaClient again("127.0.0.3");
    EXPECT_TRUE(again.isCut());
    // Clearing first proves that the target keeps receiving new data after the other client left.
    target.received.clear();
    EXPECT_TRUE(target.gets());
    EXPECT_EQ(target.socket.state(), QAbstractSocket::ConnectedState);
}

} // namespace
