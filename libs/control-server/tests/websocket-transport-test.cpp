// How many frames a control message may take, as a device meets the rule: its library may
// split every message into a few frames and ping between them, and is never cut off for
// it however many messages it sends; a message of more frames is refused, whatever
// control frames come between them.
#include <algorithm>
#include <functional>
#include <iterator>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <QByteArray>
#include <QTextCodec>
#include <QWebSocket>
#include <QWebSocketServer>

#include "control-server.h"
#include "control-server-context.h"
#include "qt-test-loop.h"
#include "raw-websocket-client.h"
#include "websocket-transport.h"

namespace {

using QtTestLoop::app;
using QtTestLoop::settle;
using QtTestLoop::waitFor;
using Ws = RawWebSocketClient;

constexpr int kMaxFrames = ControlServerContext::maxFramesPerMessage;

// A ping request with `context`, padded so that it splits into `frames` frames, with
// `control` (a ping or pong of the device's) after every `controlEvery`th of them.
QByteArray message(int context, int frames, int controlEvery = 0, Ws::Opcode control = Ws::Ping)
{
    QByteArray text = R"({"cmd":"ping","context":)" + QByteArray::number(context) + "}";
    text += QByteArray(std::max(0, frames - int(text.size())), ' ');
    QByteArray bytes;
    const int step = int(text.size()) / frames;
    for (int i = 0; i < frames; ++i) {
        const bool last = i == frames - 1;
        bytes += Ws::frame(i == 0 ? Ws::Text : Ws::Continuation, last, last ? text.mid(i * step) : text.mid(i * step, step));
        if (controlEvery > 0 && !last && (i + 1) % controlEvery == 0)
            bytes += Ws::frame(control, true, "c");
    }
    return bytes;
}

// The server, on a port of the system's choice.
bool listenForWebSockets(ControlServer& server)
{
    app();
    server.setUseWebSockets(true);
    server.setPort(0);
    server.setEnabled(true);
    return server.enabled();
}

int answersIn(const QByteArray& received)
{
    return int(received.count(R"("status": "OK")"));
}

} // namespace

TEST(WebSocketFrameCount, ADeviceThatSplitsItsMessagesIsNeverCutOffAndALongMessageAlwaysIs)
{
    ControlServer server;
    ASSERT_TRUE(listenForWebSockets(server));

    // A device's messages carry contexts below 1000; the one to refuse, when there is one,
    // comes last with context 7777.
    struct Case {
        const char* what;
        QByteArray bytes;
        int answers;
        bool refused;
    };
    const auto repeated = [](int count, int frames, int controlEvery = 0, Ws::Opcode control = Ws::Ping) {
        QByteArray bytes;
        for (int i = 0; i < count; ++i)
            bytes += message(i, frames, controlEvery, control) + (controlEvery > 0 ? Ws::frame(control, true, "b") : "");
        return bytes;
    };
    const int many = 3 * kMaxFrames;
    const std::vector<Case> cases = {
        {"many messages of two frames", repeated(many, 2), many, false},
        {"many messages of one frame, a ping between each", repeated(many, 1, 1), many, false},
        {"many messages of three frames, pongs inside and between", repeated(many, 3, 1, Ws::Pong), many, false},
        {"the most frames a message may have, pings inside", message(1, kMaxFrames, 10), 1, false},
        {"one frame more", message(7777, kMaxFrames + 1), 0, true},
        {"a long message with a ping in its middle", message(7777, 102, 51), 0, true},
        {"a long message with a ping after each frame", message(7777, 102, 1), 0, true},
        {"a long message after many short ones", repeated(many, 2) + message(7777, 102, 51), many, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Ws device(server.listeningPort());
        device.send(c.bytes);
        const auto done = [&] { return c.refused ? !device.open() : answersIn(device.received) >= c.answers; };
        if (!waitFor(done, 30000)) {
            ADD_FAILURE() << answersIn(device.received) << " answers, " << (device.open() ? "open" : "closed");
            continue;
        }
        if (c.refused) {
            // What came before the long message may or may not have been answered.
            EXPECT_LE(answersIn(device.received), c.answers);
            EXPECT_FALSE(device.received.contains(R"("context": 7777)"));
            continue;
        }
        // Whatever was to close the connection would have come before the last answer.
        EXPECT_TRUE(device.open());
        EXPECT_EQ(answersIn(device.received), c.answers);
        device.send(message(999, 2));
        EXPECT_TRUE(waitFor([&] { return device.received.contains(R"("context": 999)"); }));
    }
    server.setEnabled(false);
}

namespace {

// Qt's judgement of text: UTF-8 as QTextCodec decodes a message frame by frame.
bool qtTakesAsText(const std::vector<QByteArray>& frames)
{
    QTextCodec::ConverterState state(QTextCodec::ConvertInvalidToNull | QTextCodec::IgnoreHeader);
    QTextCodec* codec = QTextCodec::codecForName("UTF-8");
    for (const QByteArray& frame : frames) {
        codec->toUnicode(frame.constData(), frame.size(), &state);
        if (state.invalidChars != 0)
            return false;
    }
    return state.remainingChars == 0;
}

// By the same judgement, whether `frames` can still go on as text: some continuation of
// at most three bytes makes them text.
bool qtMayGoOnAsText(std::vector<QByteArray> frames)
{
    frames.emplace_back();
    const char continuations[] = {char(0x80), char(0x90), char(0xA0)};
    for (int n = 0; n < 1 + 3 + 9 + 27; ++n) {
        QByteArray& tail = frames.back();
        tail.clear();
        for (int k = n, width = n == 0 ? 0 : n < 4 ? 1 : n < 13 ? 2 : 3; width > 0; --width, k /= 3)
            tail += continuations[k % 3];
        if (qtTakesAsText(frames))
            return true;
    }
    return false;
}

// A masked frame, as a device's library writes it (RawWebSocketClient's key is zero).
QByteArray maskedFrame(Ws::Opcode opcode, bool final, const QByteArray& payload, quint32 key)
{
    QByteArray bytes = Ws::frame(opcode, final, payload);
    const int header = int(bytes.size() - payload.size());
    for (int i = 0; i < 4; ++i)
        bytes[header - 4 + i] = char(key >> (24 - 8 * i));
    for (int i = 0; i < payload.size(); ++i)
        bytes[header + i] = char(bytes[header + i] ^ bytes[header - 4 + (i & 3)]);
    return bytes;
}

// A transport under the server side of Qt's WebSocket, its raw peer connected and upgraded.
struct Upgraded {
    explicit Upgraded(const std::function<void(WebSocketTransport*)>& prepare = {})
    {
        app();
        EXPECT_TRUE(tcp.listen(QHostAddress::LocalHost, 0));
        QObject::connect(&tcp, &QTcpServer::newConnection, [this, prepare] {
            transport = qobject_cast<WebSocketTransport*>(tcp.nextPendingConnection());
            if (prepare)
                prepare(transport);
            webSockets.handleConnection(transport);
        });
        QObject::connect(&webSockets, &QWebSocketServer::newConnection,
                         [this] { socket = webSockets.nextPendingConnection(); });
        peer = std::make_unique<Ws>(tcp.serverPort());
        EXPECT_TRUE(waitFor([this] { return socket != nullptr; }));
    }
    // The WebSocket is the test's, and the transport under it the WebSocket's.
    ~Upgraded() { delete socket; }

    ControlTcpServer tcp{true, kMaxFrames, 1 << 20};
    QWebSocketServer webSockets{QString(), QWebSocketServer::NonSecureMode};
    WebSocketTransport* transport = nullptr;
    QWebSocket* socket = nullptr;
    std::unique_ptr<Ws> peer;
};

} // namespace

TEST(WebSocketText, IsJudgedAsUtf8AsQtJudgedIt)
{
    // Text a device sends in frames that may cut a character in two: valid text is handled
    // and answered; anything else closes the connection with 1007, as Qt's reader did. A
    // message is judged frame by frame, and what a frame completes is handled once all of it
    // up to there is judged sound: a request is never handled unless all of it is text. The
    // verdicts are Qt's own, over chosen and random text.
    ControlServer server;
    ASSERT_TRUE(listenForWebSockets(server));

    std::vector<QByteArray> texts = {
        "\xC3\xA9",          "\xE4\xB8\xAD",      "\xF0\x9F\x98\x80", "\xF4\x8F\xBF\xBF", "\xEF\xBF\xBE",
        "\xEF\xBB\xBF",      "\xED\x9F\xBF",      "\xC0\x80",         "\xC1\xBF",         "\xE0\x9F\xBF",
        "\xED\xA0\x80",      "\xF0\x8F\xBF\xBF",  "\xF4\x90\x80\x80", "\xF5\x80\x80\x80", "\xFE",
        "\x80",              "\xC3",              "\xE4\xB8",         "\xC3\xA9\xA9",     "a\xF0\x9F\x98",
        "\xE4\xB8\xADxxxxxxx\xC3",
    };
    // Random text: characters of every width and about every bound, some of it then broken
    // by a byte that decides UTF-8; cut anywhere.
    std::mt19937 random(20261214);
    const char32_t characters[] = {'a', 0x7F, 0x80, 0x7FF, 0x800, 0xD7FF, 0xE000, 0xFFFD, 0xFFFF, 0x10000, 0x10FFFF};
    const unsigned char breakers[] = {0x80, 0x8F, 0x90, 0x9F, 0xA0, 0xBF, 0xC0, 0xC2, 0xDF, 0xE0, 0xED, 0xF0, 0xF4, 0xF5, 0xFF};
    for (int i = 0; i < 150; ++i) {
        std::u32string text;
        for (int k = 1 + int(random() % 5); k > 0; --k)
            text += characters[random() % std::size(characters)];
        QByteArray bytes = QString::fromUcs4(text.data(), int(text.size())).toUtf8();
        if (random() % 2)
            bytes[int(random() % bytes.size())] = char(breakers[random() % std::size(breakers)]);
        texts.push_back(bytes);
    }
    int context = 0;
    int refused = 0;
    for (int i = 0; i < 3 * int(texts.size()); ++i) {
        const QByteArray& text = texts[size_t(i / 3)];
        ++context;
        const QByteArray request = R"({"cmd":"ping","context":)" + QByteArray::number(context) + R"(,"x":")";
        // The text inside a request cut in three frames (the last one empty at times), or
        // after a whole request, in one frame or before an empty final one.
        const int cut = 30 + int(random() % (text.size() + 1));
        const QByteArray inside = request + text + "\"}";
        const QByteArray after = request + "\"}" + text;
        const std::vector<QByteArray> frames =
            context % 3 == 0   ? std::vector<QByteArray>{inside.left(cut), inside.mid(cut), random() % 2 ? "" : " "}
            : context % 3 == 1 ? std::vector<QByteArray>{after}
                               : std::vector<QByteArray>{after, ""};
        const bool within = frames.size() == 3;
        // Handled once the frame that ends the request is judged.
        const std::vector<QByteArray> upToRequest(frames.begin(), frames.begin() + (within ? 2 : 1));
        const bool isText = qtTakesAsText(frames);
        const bool handled = isText || (upToRequest.size() < frames.size() && qtMayGoOnAsText(upToRequest));
        SCOPED_TRACE(text.toHex().toStdString() + (within ? " cut at " + std::to_string(cut) : " after a request") +
                     " in " + std::to_string(frames.size()) + " frames");
        Ws device(server.listeningPort());
        QByteArray wire;
        for (size_t i = 0; i < frames.size(); ++i)
            wire += maskedFrame(i == 0 ? Ws::Text : Ws::Continuation, i + 1 == frames.size(), frames[i],
                                0x1234567u * quint32(context + int(i)));
        device.send(wire);
        if (isText) {
            ASSERT_TRUE(waitFor([&] { return answersIn(device.received) == 1; })) << device.received.constData();
            EXPECT_TRUE(device.open());
            continue;
        }
        ++refused;
        ASSERT_TRUE(waitFor([&] { return !device.open(); }));
        EXPECT_EQ(answersIn(device.received), handled ? 1 : 0);
        // The close frame: code 1007, with Qt's reason.
        EXPECT_TRUE(device.received.endsWith(QByteArray::fromHex("882103ef") + "Invalid UTF-8 code encountered."))
            << device.received.toHex().constData();
    }
    EXPECT_GT(refused, 60);
    EXPECT_LT(refused, 3 * int(texts.size()) - 60);
    server.setEnabled(false);
}

TEST(WebSocketTransport, AnswersAndPongsAreTheFramesQtWrites)
{
    Upgraded upgraded;
    WebSocketTransport* transport = upgraded.transport;
    QWebSocket* socket = upgraded.socket;
    ASSERT_NE(socket, nullptr);
    Ws& peer = *upgraded.peer;

    const auto wrote = [&](const std::function<void()>& write, qint64 size) {
        peer.received.clear();
        write();
        EXPECT_TRUE(waitFor([&] { return peer.received.size() >= size; }));
        settle(20);
        return peer.received;
    };
    // Sizes about every bound of the length field and of Qt's frame.
    const qint64 frameBytes = qint64(socket->outgoingFrameSize());
    for (const qint64 size : {0LL, 1LL, 125LL, 126LL, 65535LL, 65536LL, frameBytes - 1, frameBytes, frameBytes + 1,
                              2 * frameBytes, 1LL << 20}) {
        for (const bool binary : {false, true}) {
            SCOPED_TRACE(std::to_string(size) + (binary ? " binary" : " text"));
            const QByteArray payload(int(size), binary ? '\x01' : 'a');
            const QByteArray qt = wrote([&] {
                if (binary)
                    socket->sendBinaryMessage(payload);
                else
                    socket->sendTextMessage(QString::fromLatin1(payload));
            }, size + 2);
            const QByteArray ours = wrote([&] { transport->sendMessage(payload, binary, socket->outgoingFrameSize()); },
                                          size + 2);
            EXPECT_EQ(ours.size(), qt.size());
            EXPECT_TRUE(ours == qt) << ours.left(16).toHex().constData() << " " << qt.left(16).toHex().constData();
        }
    }

    // A masked ping: Qt's pong, and the transport's once it reads frames itself.
    for (const QByteArray& payload : {QByteArray(), QByteArray("p"), QByteArray(125, 'q')}) {
        const QByteArray ping = maskedFrame(Ws::Ping, true, payload, 0xA1B2C3D4u);
        transport->setReceiver(nullptr);
        const QByteArray qt = wrote([&] { peer.send(ping); }, payload.size() + 2);
        transport->setReceiver([](bool, qint64) {});
        const QByteArray ours = wrote([&] { peer.send(ping); }, payload.size() + 2);
        EXPECT_EQ(qt, QByteArray::fromHex("8a") + char(payload.size()) + payload);
        EXPECT_EQ(ours, qt);
    }
}

TEST(WebSocketTransport, APayloadReadInPiecesComesOutAsItWasMasked)
{
    // The receiver reads each frame's payload a few bytes at a time and leaves the rest,
    // which is dropped: the pieces come out unmasked, and the next frame is read whole.
    std::vector<QByteArray> pieces;
    Upgraded upgraded([&pieces](WebSocketTransport* transport) {
        transport->setReceiver([&pieces, transport](bool binary, qint64 size) {
            EXPECT_TRUE(binary);
            QByteArray piece;
            for (const qint64 step : {3, 1, 13, 9}) {
                char bytes[16];
                const qint64 got = transport->readPayload(bytes, std::min(step, size - piece.size()));
                piece.append(bytes, int(std::max<qint64>(got, 0)));
            }
            pieces.push_back(piece);
        });
    });
    Ws& peer = *upgraded.peer;
    const QByteArray first = "0123456789abcdefghijklmnopqrstuvwxyz";
    const QByteArray second = "ghij";
    peer.send(maskedFrame(Ws::Binary, false, first, 0x01020304u) + maskedFrame(Ws::Continuation, true, second, 0xF0E0D0C0u));
    ASSERT_TRUE(waitFor([&] { return pieces.size() == 2; }));
    EXPECT_EQ(pieces[0], first.left(26));
    EXPECT_EQ(pieces[1], second);
}
