#include <algorithm>
#include <functional>
#include <map>
#include <memory>
#include <stdexcept>
#include <vector>

#include <gtest/gtest.h>
#include <QElapsedTimer>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QStringList>
#include <QTcpServer>
#include <QTcpSocket>
#include <QThread>
#include <QWebSocket>
#include <QWebSocketServer>

#include "control-server.h"
#include "control-server-json-filter.h"
#include "host-shares.h"
#include "control-test-client.h"
#include "log-lines.h"
#include "qt-test-loop.h"
#include "verbose-log.h"
#include "websocket-transport.h"

namespace {

using QtTestLoop::app;
using QtTestLoop::settle;
using QtTestLoop::waitFor;

QJsonObject parse(const QByteArray& bytes)
{
    return QJsonDocument::fromJson(bytes).object();
}

struct WsClient {
    QWebSocket socket;
    struct Message {
        bool binary;
        QByteArray bytes;
    };
    std::vector<Message> messages;
    bool disconnected = false;

    explicit WsClient(int port)
    {
        QObject::connect(&socket, &QWebSocket::textMessageReceived,
                         [this](const QString& text) { messages.push_back({false, text.toUtf8()}); });
        QObject::connect(&socket, &QWebSocket::binaryMessageReceived,
                         [this](const QByteArray& data) { messages.push_back({true, data}); });
        QObject::connect(&socket, &QWebSocket::disconnected, [this] { disconnected = true; });
        socket.open(QUrl(QStringLiteral("ws://127.0.0.1:%1").arg(port)));
        EXPECT_TRUE(waitFor([this] { return socket.state() == QAbstractSocket::ConnectedState; }));
    }

    bool waitMessages(size_t n)
    {
        return waitFor([&] { return messages.size() >= n; });
    }
};

// A server on a port of the system's choosing, with every connection and disconnection
// recorded. Like the program's controller, the fixture holds a context only from its
// connection to its disconnection, so the server's reference is the last one after that.
struct ControlServerFixture : ::testing::Test {
    ControlServer server;
    std::map<int, CSContextPtr> open;
    std::vector<int> connected;
    std::vector<int> disconnected;
    std::vector<int> counts;

    ControlServerFixture()
    {
        app();
        QObject::connect(&server, &ControlServer::handle_connected, [this](CSContextPtr c) {
            connected.push_back(c->id());
            open[c->id()] = c;
        });
        QObject::connect(&server, &ControlServer::handle_disconnected, [this](CSContextPtr c) {
            disconnected.push_back(c->id());
            EXPECT_EQ(open.erase(c->id()), 1u);
        });
        QObject::connect(&server, &ControlServer::connectionsCntChanged, [this](int n) {
            counts.push_back(n);
            EXPECT_EQ(n, server.connectionsCnt());
        });
    }

    ~ControlServerFixture() override
    {
        server.setEnabled(false);
        open.clear();
        settle(50);
    }

    // Appends the connection id of every answer the server sends from now on, until
    // `scope` goes.
    void recordAnswerOrder(std::vector<int>& answered, QObject& scope)
    {
        QObject::connect(&server, &ControlServer::handle_connected, &scope, [&answered, &scope](CSContextPtr c) {
            const int id = c->id();
            QObject::connect(c->protocol(), &ControlServerProtocol::response, &scope,
                             [&answered, id] { answered.push_back(id); });
        });
    }

    int start(bool webSockets = false)
    {
        server.setUseWebSockets(webSockets);
        server.setPort(0);
        server.setEnabled(true);
        EXPECT_TRUE(server.enabled());
        return server.listeningPort();
    }
};

const QByteArray pingAnswer1 = "{\n    \"context\": 1,\n    \"src-request\": {\n        \"cmd\": \"ping\",\n"
                               "        \"context\": 1\n    },\n    \"status\": \"OK\"\n}\n";

// A WebSocket peer that writes its frames by hand (masked with a zero key, so the payload
// reads as sent): what a device's library never sends, an attacker can.
struct RawWsClient : ControlTestClient {
    explicit RawWsClient(int port, const QHostAddress& from = QHostAddress())
        : ControlTestClient(port, QHostAddress(QHostAddress::LocalHost), from)
    {
        send("GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
             "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n");
        EXPECT_TRUE(waitFor([this] { return received.contains("\r\n\r\n"); }));
        received.clear();
    }

    static QByteArray frame(int opcode, bool final, const QByteArray& payload)
    {
        QByteArray bytes;
        bytes += char((final ? 0x80 : 0) | opcode);
        if (payload.size() < 126) {
            bytes += char(0x80 | payload.size());
        } else if (payload.size() < 65536) {
            bytes += char(0x80 | 126);
            bytes += char(payload.size() >> 8);
            bytes += char(payload.size() & 0xFF);
        } else {
            bytes += char(0x80 | 127);
            for (int shift = 56; shift >= 0; shift -= 8)
                bytes += char((quint64(payload.size()) >> shift) & 0xFF);
        }
        return bytes + QByteArray(4, '\0') + payload;
    }

    bool open() const { return socket.state() == QAbstractSocket::ConnectedState; }
};

QHostAddress loopback(int last)
{
    return QHostAddress(QStringLiteral("127.0.0.%1").arg(last));
}

} // namespace

TEST_F(ControlServerFixture, TcpRequestsInOneWriteAndSplitAcrossWrites)
{
    ControlTestClient client(start());
    client.send(R"({"cmd":"ping","context":1}  {"cmd":"get-protocol-versions","context":2})"
                "\r\n{\"cmd\":\"get-protocol-");
    settle(300);
    client.send("version\",\"context\":3}");
    const auto answers = client.waitAnswers(3);
    ASSERT_EQ(answers.size(), 3);
    EXPECT_EQ(client.received.left(pingAnswer1.size()), pingAnswer1);
    EXPECT_EQ(answers[1].value("response").toArray(), QJsonArray{1});
    EXPECT_EQ(answers[1].value("context").toInt(), 2);
    EXPECT_EQ(answers[2].value("response").toInt(), 1);
    EXPECT_EQ(answers[2].value("context").toInt(), 3);
    settle(1300);  // past both parse time-outs: nothing was left over
    EXPECT_EQ(client.answers().size(), 3);
}

TEST_F(ControlServerFixture, TcpNullTermination)
{
    ControlTestClient client(start());
    client.send(R"({"cmd":"ping","context":1})");
    ASSERT_EQ(client.waitAnswers(1).size(), 1);
    EXPECT_EQ(client.received, pingAnswer1);

    client.received.clear();
    server.setNullTermination(true);  // applies to the open connection at once
    const QByteArray ping = R"({"cmd":"ping","context":1})";
    client.send(ping + '\0' + ping + '\0');  // requests ended by NUL, as some devices send them
    ASSERT_TRUE(waitFor([&] { return client.received.size() >= 2 * (pingAnswer1.size() + 1); }));
    EXPECT_EQ(client.received, pingAnswer1 + '\0' + pingAnswer1 + '\0');

    ControlTestClient later(server.listeningPort());
    later.send(R"({"cmd":"ping","context":1})");
    ASSERT_TRUE(waitFor([&] { return later.received.size() >= pingAnswer1.size() + 1; }));
    EXPECT_EQ(later.received, pingAnswer1 + '\0');
}

TEST_F(ControlServerFixture, TcpParseTimeouts)
{
    ControlTestClient client(start());
    // A pause inside a document: answered one second after the last chunk.
    QElapsedTimer timer;
    timer.start();
    client.send("{\"cmd\":\n");
    ASSERT_EQ(client.waitAnswers(1).size(), 1);
    EXPECT_GE(timer.elapsed(), 900);
    EXPECT_EQ(client.received, "{\n    \"error-description\": {\n        \"msg\": \"Can't parse request\"\n    },\n"
                               "    \"src-request\": \"{\\\"cmd\\\":0x0A\",\n    \"status\": \"REQ_WR\"\n}\n");

    // A document that never ends, fed every 300 ms: the two-second guard answers.
    client.received.clear();
    timer.restart();
    QString sent = "{\"a\":\"";
    client.send(sent.toUtf8());
    while (client.answers().isEmpty() && timer.elapsed() < 6000) {
        settle(300);
        client.send("xxxx");
        sent += "xxxx";
    }
    const auto answers = client.answers();
    ASSERT_EQ(answers.size(), 1);
    EXPECT_GE(timer.elapsed(), 1900);
    EXPECT_EQ(answers[0].value("status").toString(), "REQ_WR");
    EXPECT_EQ(answers[0].value("error-description").toObject(), (QJsonObject{{"msg", "Can't parse request"}}));
    const QString echoed = answers[0].value("src-request").toString();
    EXPECT_TRUE(sent.startsWith(echoed) && echoed.startsWith("{\"a\":\"xxxxxxxx")) << echoed.toStdString();

    // Blank leftovers are never answered and do not hold up the next request.
    client.received.clear();
    settle(1100);
    client.received.clear();
    client.send("\r\n");
    settle(2200);
    EXPECT_TRUE(client.received.isEmpty());
    client.send(R"({"cmd":"ping","context":1})");
    ASSERT_EQ(client.waitAnswers(1).size(), 1);
}

TEST_F(ControlServerFixture, ProtocolVersionAnswers)
{
    ControlTestClient client(start());
    const struct {
        const char* version;
        const char* status;
    } cases[] = {
        {"1", "OK"},          {"1.0000000000001", "OK"}, {"0.99999999999999", "OK"},
        {"0.5", "PRV_WR_LOW"}, {"1.5", "PRV_WR_HIGH"},    {"2", "PRV_WR_HIGH"},
    };
    for (const auto& c : cases)
        client.send(QByteArray(R"({"cmd":"set-protocol-version","params":{"protocol-set-version":)") + c.version +
                    "}}");
    const auto answers = client.waitAnswers(6);
    ASSERT_EQ(answers.size(), 6);
    for (int i = 0; i < 6; ++i) {
        EXPECT_EQ(answers[i].value("status").toString(), cases[i].status) << cases[i].version;
        const bool ok = QString(cases[i].status) == "OK";
        EXPECT_EQ(answers[i].contains("response"), false);
        EXPECT_EQ(answers[i].value("error-description").toObject(), (ok ? QJsonObject() : QJsonObject{{"msg", ""}}));
    }
}

TEST_F(ControlServerFixture, OversizedInputAnsweredOnceAndConnectionKept)
{
    ControlTestClient client(start());
    // One document twice the bound, in one write: one short answer, and its rest is not
    // taken as a request of its own.
    QByteArray big = R"({"cmd":"ping","context":")";
    big += QByteArray(2 * ControlServerJsonFilter::maxBufferedBytes, 'x');
    big += R"("})";
    client.send(big);
    ASSERT_EQ(client.waitAnswers(1, 30000).size(), 1);
    settle(2500);  // past both parse time-outs
    const auto answers = client.answers();
    ASSERT_EQ(answers.size(), 1);
    EXPECT_EQ(answers[0].value("status").toString(), "REQ_WR");
    const QString echoed = answers[0].value("src-request").toString();
    EXPECT_EQ(echoed.size(), ControlServerJsonFilter::maxEchoedChars);
    EXPECT_TRUE(echoed.startsWith(R"({"cmd":"ping","context":"xxx)"));

    client.received.clear();
    client.send(R"({"cmd":"ping","context":1})");
    ASSERT_EQ(client.waitAnswers(1).size(), 1);
    EXPECT_EQ(client.received, pingAnswer1);
}

TEST_F(ControlServerFixture, ARequestAsLongAsADeviceMaySendIsHandledAndALongerOneRefused)
{
    // Input mappings of 300 KB, a multiple of a device's largest, are handled, whatever
    // the transport; a whole document past the bound is refused, also when one WebSocket
    // message brings it at once.
    QJsonArray mappings;
    for (int i = 0; i < 1500; ++i)  // some 240 bytes each
        mappings.append(QJsonObject{{"button", i % 19},
                                    {"reaction", QJsonArray{116, 117, 224}},
                                    {"label", QString(200, QLatin1Char('m'))}});
    const QJsonObject valid{{"cmd", "set-user-input-mappings"}, {"params", QJsonObject{{"mappings", mappings}}}};
    const QByteArray validText = QJsonDocument(valid).toJson(QJsonDocument::Compact);
    ASSERT_GT(validText.size(), 300 * 1000);
    const QByteArray tooLong = R"({"cmd":"ping","context":")" +
                               QByteArray(ControlServerJsonFilter::maxBufferedBytes, 'x') + R"("})";
    ASSERT_LT(tooLong.size(), ControlServerContext::maxIncomingWsBytes);
    QObject::connect(&server, &ControlServer::handle_setUserInputMappings, [](CSContextPtr ctx, QJsonValue params) {
        ctx->protocol()->answer("OK", params.toObject()["mappings"].toArray().size());
    });
    const QByteArray validAnswer =
        QJsonDocument(QJsonObject{{"response", mappings.size()}, {"src-request", valid}, {"status", "OK"}}).toJson();
    for (const bool webSocket : {false, true}) {
        const int port = start(webSocket);
        for (const bool allowed : {true, false}) {
            const QByteArray& request = allowed ? validText : tooLong;
            QByteArray received;
            std::unique_ptr<WsClient> ws;
            std::unique_ptr<ControlTestClient> tcp;
            if (webSocket) {
                ws = std::make_unique<WsClient>(port);
                ws->socket.sendBinaryMessage(request);
                ASSERT_TRUE(ws->waitMessages(1)) << webSocket << allowed;
                received = ws->messages[0].bytes;
            } else {
                tcp = std::make_unique<ControlTestClient>(port);
                tcp->send(request);
                ASSERT_TRUE(waitFor([&] { return tcp->received.endsWith("\n}\n"); }, 30000)) << webSocket << allowed;
                received = tcp->received;
            }
            if (allowed) {
                EXPECT_TRUE(received == validAnswer) << webSocket << " " << received.size() << " bytes";
                continue;
            }
            const QJsonObject answer = parse(received);
            EXPECT_EQ(answer["status"], "REQ_WR") << webSocket;
            EXPECT_EQ(answer["error-description"], (QJsonObject{{"msg", "Can't parse request"}})) << webSocket;
            EXPECT_EQ(answer["src-request"].toString(), QString::fromLatin1(tooLong.left(ControlServerJsonFilter::maxEchoedChars)));
        }
        server.setEnabled(false);
    }
}

TEST_F(ControlServerFixture, EchoedInputStaysWithinOneKiB)
{
    const int port = start();
    // Bytes that are shown as 0xNN, over the bound and below it (answered at the time-out).
    for (const int size : {ControlServerJsonFilter::maxBufferedBytes + 1, 300 * 1000}) {
        ControlTestClient client(port);
        client.send("{\"a\":\"" + QByteArray(size, '\x01'));
        ASSERT_EQ(client.waitAnswers(1, 30000).size(), 1) << size;
        settle(2500);
        const auto answers = client.answers();
        ASSERT_EQ(answers.size(), 1) << size;
        const QString echoed = answers[0].value("src-request").toString();
        EXPECT_LE(echoed.size(), ControlServerJsonFilter::maxEchoedChars) << size;
        EXPECT_TRUE(echoed.startsWith("{\"a\":\"0x010x01")) << size;
    }
}

TEST_F(ControlServerFixture, LongRequestsAndAnswersAreCutInTheLog)
{
    // At the highest verbosity too, where every answer is logged whole.
    auto& logs = LogLines<1>::instance();
    VerboseControlLog verbose;
    logs.clear();
    WsClient client(start(true));
    const QString name(400000, QLatin1Char('n'));
    client.socket.sendTextMessage(QJsonDocument(QJsonObject{{"cmd", name}}).toJson(QJsonDocument::Compact));
    ASSERT_TRUE(client.waitMessages(1));
    verbose.off();
    EXPECT_EQ(parse(client.messages[0].bytes).value("error-description")["msg"].toString(), "Command not found: " + name);
    size_t bytes = 0;
    for (const auto& line : logs.lines()) {
        EXPECT_LT(line.size(), 1100u) << line.substr(0, 100);
        bytes += line.size();
    }
    EXPECT_LT(bytes, 4000u);
    EXPECT_EQ(logs.matching("... (799").size(), 1u);  // the answer, with the name twice
}

TEST_F(ControlServerFixture, AnswerNearItsBoundReachesAReaderWhole)
{
    ControlTestClient client(start());
    // 8,000 short strings come back twice in the indented answer: just under the answer's
    // bound, from a request well within the bounds of a request.
    QJsonArray zeros;
    for (int i = 0; i < 8000; ++i)
        zeros.append(QString(49, QChar('z')));
    const QJsonObject request{{"cmd", "ping"}, {"context", zeros}};
    client.send(QJsonDocument(request).toJson(QJsonDocument::Compact));
    const QByteArray expected =
        QJsonDocument(QJsonObject{{"context", zeros}, {"src-request", request}, {"status", "OK"}}).toJson();
    ASSERT_GT(expected.size(), 1000000);
    ASSERT_LE(expected.size(), ControlServerProtocol::maxAnswerBytes);
    ASSERT_TRUE(waitFor([&] { return client.received.size() >= expected.size(); }, 60000));
    EXPECT_TRUE(client.received == expected) << client.received.size() << " bytes, " << expected.size() << " expected";

    client.received.clear();
    client.send(R"({"cmd":"ping","context":1})");
    ASSERT_EQ(client.waitAnswers(1).size(), 1);
    EXPECT_EQ(client.received, pingAnswer1);

    // Ended by a NUL, as the answers of some devices are.
    client.received.clear();
    server.setNullTermination(true);
    client.send(QJsonDocument(request).toJson(QJsonDocument::Compact));
    ASSERT_TRUE(waitFor([&] { return client.received.size() > expected.size(); }, 60000));
    settle(100);
    EXPECT_TRUE(client.received == expected + '\0') << client.received.size() << " bytes, " << expected.size() + 1
                                                   << " expected";
    EXPECT_TRUE(disconnected.empty());

    // A WebSocket peer gets it as one message of the kind it sent.
    server.setEnabled(false);
    WsClient ws(start(true));
    ws.socket.sendTextMessage(QString::fromUtf8(QJsonDocument(request).toJson(QJsonDocument::Compact)));
    ws.socket.sendBinaryMessage(QJsonDocument(request).toJson(QJsonDocument::Compact));
    ASSERT_TRUE(waitFor([&] { return ws.messages.size() >= 2; }, 60000));
    for (size_t i = 0; i < 2; ++i) {
        EXPECT_EQ(ws.messages[i].binary, i == 1);
        EXPECT_TRUE(ws.messages[i].bytes == expected) << ws.messages[i].bytes.size() << " bytes";
    }
}

TEST_F(ControlServerFixture, CommandsReachTheServerSignalsWithTheirContext)
{
    CSContextPtr seen;
    QJsonValue params;
    QObject::connect(&server, &ControlServer::handle_streamStart2, [&](CSContextPtr ctx, QJsonValue p) {
        seen = ctx;
        params = p;
        ctx->protocol()->answer("OK", QJsonValue("started"));
    });
    ControlTestClient client(start());
    client.send(R"({"cmd":"stream-start-2","params":{"port":5},"context":"c"})");
    const auto answers = client.waitAnswers(1);
    ASSERT_EQ(answers.size(), 1);
    ASSERT_EQ(connected.size(), 1u);
    EXPECT_EQ(seen, open.at(1));
    EXPECT_EQ(params, QJsonValue(QJsonObject{{"port", 5}}));
    EXPECT_EQ(answers[0].value("response").toString(), "started");
    EXPECT_EQ(answers[0].value("context").toString(), "c");
    EXPECT_EQ(seen->peerAddress(), "127.0.0.1");
}

TEST_F(ControlServerFixture, PeerAddressOfBothFamiliesOutlivesTheConnection)
{
    const int port = start();
    QTcpServer probe;
    const bool ipv6 = probe.listen(QHostAddress::LocalHostIPv6, 0);
    probe.close();
    std::vector<CSContextPtr> gone;
    QObject scope;
    QObject::connect(&server, &ControlServer::handle_disconnected, &scope, [&](CSContextPtr c) { gone.push_back(c); });
    {
        ControlTestClient v4(port);
        std::unique_ptr<ControlTestClient> v6;
        if (ipv6)
            v6 = std::make_unique<ControlTestClient>(port, QHostAddress(QHostAddress::LocalHostIPv6));
        ASSERT_TRUE(waitFor([&] { return open.size() == (ipv6 ? 2u : 1u); }));
        EXPECT_EQ(open.at(1)->peerAddress(), "127.0.0.1");  // not the IPv4-mapped IPv6 form
        EXPECT_EQ(open.at(1)->peerHostAddress(), QHostAddress(QHostAddress::LocalHost));
        EXPECT_EQ(open.at(1)->peerHostAddress().protocol(), QAbstractSocket::IPv4Protocol);
        if (ipv6) {
            EXPECT_EQ(open.at(2)->peerAddress(), "::1");
            EXPECT_EQ(open.at(2)->peerHostAddress(), QHostAddress(QHostAddress::LocalHostIPv6));
        }
    }
    ASSERT_TRUE(waitFor([&] { return open.empty(); }));
    EXPECT_EQ(gone.at(0)->peerAddress(), "127.0.0.1");
    EXPECT_EQ(gone.at(0)->peerHostAddress(), QHostAddress(QHostAddress::LocalHost));
    if (!ipv6)
        GTEST_SKIP() << "no IPv6 loopback here";
    EXPECT_EQ(gone.at(1)->peerAddress(), "::1");
    EXPECT_EQ(gone.at(1)->peerHostAddress(), QHostAddress(QHostAddress::LocalHostIPv6));
}

TEST_F(ControlServerFixture, ConnectionsBeyondTheLimitAreRefused)
{
    const int port = start();
    std::vector<std::unique_ptr<ControlTestClient>> clients;
    for (int i = 0; i < ControlServer::maxConnections; ++i)
        clients.push_back(std::make_unique<ControlTestClient>(port));
    ASSERT_TRUE(waitFor([&] { return server.connectionsCnt() == ControlServer::maxConnections; }));

    ControlTestClient refused(port);
    ASSERT_TRUE(waitFor([&] { return refused.socket.state() == QAbstractSocket::UnconnectedState; }));
    EXPECT_EQ(server.connectionsCnt(), ControlServer::maxConnections);

    clients.front().reset();
    ASSERT_TRUE(waitFor([&] { return server.connectionsCnt() == ControlServer::maxConnections - 1; }));
    ControlTestClient next(port);
    next.send(R"({"cmd":"ping","context":1})");
    ASSERT_EQ(next.waitAnswers(1).size(), 1);
    EXPECT_EQ(connected.back(), ControlServer::maxConnections + 1);  // the refused one got no id
}

TEST_F(ControlServerFixture, ADeviceGetsInWhenOneHostHoldsEverySlot)
{
    for (const bool webSockets : {false, true}) {
        SCOPED_TRACE(webSockets);
        const int port = start(webSockets);
        std::vector<std::unique_ptr<ControlTestClient>> many;
        const QHostAddress host(QStringLiteral("127.0.0.5"));
        for (int i = 0; i < ControlServer::maxConnections; ++i) {
            if (webSockets)
                many.push_back(std::make_unique<RawWsClient>(port, host));
            else
                many.push_back(std::make_unique<ControlTestClient>(port, QHostAddress(QHostAddress::LocalHost), host));
        }
        ASSERT_TRUE(waitFor([&] { return server.connectionsCnt() == ControlServer::maxConnections; }));
        const int oldest = connected.at(connected.size() - size_t(ControlServer::maxConnections));

        // The full host gives up its oldest connection to a device of another host.
        const auto deviceAnswers = [&] {
            if (!webSockets) {
                ControlTestClient device(port, QHostAddress(QHostAddress::LocalHost),
                                         QHostAddress(QStringLiteral("127.0.0.6")));
                device.send(R"({"cmd":"ping","context":1})");
                return device.waitAnswers(1).size() == 1 && device.received == pingAnswer1;
            }
            RawWsClient device(port, QHostAddress(QStringLiteral("127.0.0.6")));
            device.send(RawWsClient::frame(0x1, true, R"({"cmd":"ping","context":1})"));
            return waitFor([&] { return device.received.contains(pingAnswer1); });
        };
        EXPECT_TRUE(deviceAnswers());
        EXPECT_EQ(std::count(disconnected.begin(), disconnected.end(), oldest), 1);
        // Its own next connection is refused, not served by closing another of its own.
        ControlTestClient more(port, QHostAddress(QHostAddress::LocalHost), QHostAddress(QStringLiteral("127.0.0.5")));
        ASSERT_TRUE(waitFor([&] { return more.socket.state() == QAbstractSocket::UnconnectedState; }));
        server.setEnabled(false);
        many.clear();
        ASSERT_TRUE(waitFor([&] { return open.empty(); }));
    }
}

TEST_F(ControlServerFixture, LinesAPeerCausesAreNotStartedAfreshByReconnecting)
{
    // Below the debug level a reconnecting peer gets each kind of line once per period;
    // from it on, where the user asked for that much, a line per request.
    for (const plog::Severity severity : {plog::info, plog::debug}) {
        SCOPED_TRACE(severity);
        auto& logs = LogLines<1>::instance();
        VerboseControlLog log(severity);
        logs.clear();
        ControlServer fresh;
        fresh.setPort(0);
        fresh.setEnabled(true);
        const auto once = [&](const QHostAddress& from) {
            ControlTestClient client(fresh.listeningPort(), QHostAddress(QHostAddress::LocalHost), from);
            client.send(R"({"cmd":"nope"})");
            ASSERT_EQ(client.waitAnswers(1).size(), 1);
        };
        for (int i = 0; i < 5; ++i)
            once(QHostAddress(QStringLiteral("127.0.0.1")));
        ASSERT_TRUE(waitFor([&] { return logs.has("Disconnected"); }));
        const size_t perRequest = severity == plog::debug ? 5u : 1u;
        EXPECT_EQ(logs.matching("Got some request").size(), perRequest);
        EXPECT_EQ(logs.matching("Connected: 127.0.0.1").size(), perRequest);
        EXPECT_EQ(logs.matching("Command not found: nope").size(), 1u);
        EXPECT_EQ(logs.matching("Error sent: CMD_WR").size(), 1u);

        // Another host's first line still comes at once, and tells what was left out.
        once(QHostAddress(QStringLiteral("127.0.0.2")));
        ASSERT_TRUE(waitFor([&] { return logs.matching("Command not found: nope").size() == 2; }));
        EXPECT_TRUE(logs.has("Command not found: nope (4 similar left out)"));
        fresh.setEnabled(false);
        settle(50);
    }
}

TEST_F(ControlServerFixture, UpgradeThatNeverComesIsCutAtItsTimeLimitAndUpgradedOnesStay)
{
    server.setHandshakeTimeout(500);
    const int port = start(true);
    WsClient upgraded(port);
    QTcpSocket halfOpen;
    bool cut = false;
    QObject::connect(&halfOpen, &QTcpSocket::disconnected, [&] { cut = true; });
    halfOpen.connectToHost(QHostAddress::LocalHost, quint16(port));
    ASSERT_TRUE(waitFor([&] { return halfOpen.state() == QAbstractSocket::ConnectedState; }));
    halfOpen.write("GET / HTTP/1.1\r\n");
    ASSERT_TRUE(waitFor([&] { return cut; }, 20000));

    // Long past the limit, the upgraded connection is served as before.
    settle(1000);
    upgraded.socket.sendTextMessage(R"({"cmd":"ping","context":1})");
    ASSERT_TRUE(upgraded.waitMessages(1));
    EXPECT_EQ(upgraded.messages[0].bytes, pingAnswer1);
    EXPECT_FALSE(upgraded.disconnected);
}

TEST_F(ControlServerFixture, UpgradesInProgressHoldTheirConnectionSlots)
{
    const int port = start(true);
    const auto connectRaw = [port](QTcpSocket& socket) {
        socket.connectToHost(QHostAddress::LocalHost, quint16(port));
        EXPECT_TRUE(waitFor([&] { return socket.state() == QAbstractSocket::ConnectedState; }));
        socket.write("GET / HTTP/1.1\r\n");
    };
    std::vector<std::unique_ptr<QTcpSocket>> halfOpen;
    for (int i = 0; i < ControlServer::maxConnections; ++i) {
        halfOpen.push_back(std::make_unique<QTcpSocket>());
        connectRaw(*halfOpen.back());
    }
    // One more is refused at once, not held until its upgrade's time limit.
    QTcpSocket beyond;
    connectRaw(beyond);
    ASSERT_TRUE(waitFor([&] { return beyond.state() == QAbstractSocket::UnconnectedState; }));
    EXPECT_TRUE(std::all_of(halfOpen.begin(), halfOpen.end(),
                            [](const auto& s) { return s->state() == QAbstractSocket::ConnectedState; }));

    // A slot that frees is there for the next device.
    halfOpen.front()->abort();
    halfOpen.erase(halfOpen.begin());
    settle(200);
    WsClient next(port);
    next.socket.sendTextMessage(R"({"cmd":"ping","context":1})");
    ASSERT_TRUE(next.waitMessages(1));
    EXPECT_EQ(next.messages[0].bytes, pingAnswer1);
}

TEST_F(ControlServerFixture, WebSocketMessageKindsAndNonAscii)
{
    WsClient client(start(true));
    ASSERT_TRUE(waitFor([&] { return connected.size() == 1; }));
    open.at(1)->protocol()->notify("SS_OVR", QJsonValue());  // before any request: text
    client.socket.sendBinaryMessage(R"({"cmd":"ping","context":1})");
    ASSERT_TRUE(client.waitMessages(2));
    open.at(1)->protocol()->notify("ST_STP", QJsonValue());  // follows the last request: binary
    client.socket.sendTextMessage(QStringLiteral("{\"cmd\":\"p\u00e9ng\u4e2d\",\"context\":\"\u00e9\"}"));
    ASSERT_TRUE(client.waitMessages(4));

    EXPECT_FALSE(client.messages[0].binary);
    EXPECT_EQ(parse(client.messages[0].bytes).value("notification").toString(), "SS_OVR");
    EXPECT_TRUE(client.messages[1].binary);
    EXPECT_EQ(client.messages[1].bytes, pingAnswer1);
    EXPECT_TRUE(client.messages[2].binary);
    EXPECT_FALSE(client.messages[3].binary);
    const QJsonObject answer = parse(client.messages[3].bytes);
    EXPECT_EQ(answer.value("status").toString(), "CMD_WR");
    EXPECT_EQ(answer.value("error-description").toObject().value("msg").toString(),
              QStringLiteral("Command not found: p\u00e9ng\u4e2d"));
    EXPECT_EQ(answer.value("context").toString(), QStringLiteral("\u00e9"));

    // Text whose every character is one byte wide in Latin-1, and ASCII text, come whole.
    for (const QString& context : {QStringLiteral("caf\u00e9 \u00ff"), QStringLiteral("plain")}) {
        client.messages.clear();
        client.socket.sendTextMessage(QStringLiteral("{\"cmd\":\"ping\",\"context\":\"%1\"}").arg(context));
        ASSERT_TRUE(client.waitMessages(1));
        EXPECT_EQ(parse(client.messages[0].bytes).value("context").toString(), context);
    }
}

TEST_F(ControlServerFixture, WebSocketMessageOverLimitIsRefused)
{
    WsClient client(start(true));
    client.socket.sendTextMessage(QString(int(ControlServerContext::maxIncomingWsBytes) + 1, QChar('x')));
    ASSERT_TRUE(waitFor([&] { return client.disconnected; }, 30000));
    EXPECT_EQ(client.socket.closeCode(), QWebSocketProtocol::CloseCodeTooMuchData);
    EXPECT_TRUE(client.messages.empty());
}

TEST_F(ControlServerFixture, SwitchingOffClosesEveryClient)
{
    {
        WsClient a(start(true)), b(server.listeningPort());
        ASSERT_TRUE(waitFor([&] { return server.connectionsCnt() == 2; }));
        server.setEnabled(false);
        ASSERT_TRUE(waitFor([&] { return a.disconnected && b.disconnected && disconnected.size() == 2; }));
        EXPECT_EQ(a.socket.closeCode(), QWebSocketProtocol::CloseCodeNormal);
        EXPECT_EQ(b.socket.closeCode(), QWebSocketProtocol::CloseCodeNormal);
        EXPECT_EQ(counts.back(), 0);
    }
    counts.clear();
    disconnected.clear();
    server.setUseWebSockets(false);
    server.setEnabled(true);
    ControlTestClient c(server.listeningPort()), d(server.listeningPort());
    ASSERT_TRUE(waitFor([&] { return server.connectionsCnt() == 2; }));
    server.setEnabled(false);
    ASSERT_TRUE(waitFor([&] {
        return disconnected.size() == 2 && c.socket.state() == QAbstractSocket::UnconnectedState &&
               d.socket.state() == QAbstractSocket::UnconnectedState;
    }));
    EXPECT_EQ(counts.back(), 0);
    EXPECT_EQ(server.connectionsCnt(), 0);
}

TEST_F(ControlServerFixture, IdsCountAcrossKindsAndCountsFollowTheKind)
{
    const int port = start();
    auto t1 = std::make_unique<ControlTestClient>(port);
    auto t2 = std::make_unique<ControlTestClient>(port);
    ASSERT_TRUE(waitFor([&] { return connected.size() == 2; }));
    server.setEnabled(false);
    server.setEnabled(true);
    server.setEnabled(true);  // no-op
    auto t3 = std::make_unique<ControlTestClient>(server.listeningPort());
    ASSERT_TRUE(waitFor([&] { return connected.size() == 3; }));
    EXPECT_EQ(server.connectionsCnt(), 1);

    server.setUseWebSockets(true);  // the TCP clients are closed; their ids are not reused
    EXPECT_TRUE(server.enabled());
    EXPECT_EQ(server.connectionsCnt(), 0);
    WsClient w(server.listeningPort());
    ASSERT_TRUE(waitFor([&] { return connected.size() == 4; }));
    EXPECT_EQ(connected, (std::vector<int>{1, 2, 3, 4}));
    EXPECT_EQ(server.connectionsCnt(), 1);
    ASSERT_TRUE(waitFor([&] { return disconnected.size() == 3; }));
    EXPECT_EQ(server.connectionsCnt(), 1);
}

TEST_F(ControlServerFixture, SwitchingKindWhileListeningRestartsAsTheNewKind)
{
    start();
    QStringList seen;
    QObject scope;  // ends the recording before `seen` goes
    const auto record = [&seen](const char* name) { return [&seen, name](auto v) { seen << name + QString::number(v); }; };
    QObject::connect(&server, &ControlServer::enabledChanged, &scope, record("enabled"));
    QObject::connect(&server, &ControlServer::useWebSocketsChanged, &scope, record("webSockets"));
    QObject::connect(&server, &ControlServer::connectionsCntChanged, &scope, record("count"));
    server.setUseWebSockets(true);
    EXPECT_EQ(seen, QStringList({"count0", "enabled0", "enabled1", "webSockets1", "count0"}));
    WsClient client(server.listeningPort());
    EXPECT_TRUE(waitFor([&] { return server.connectionsCnt() == 1; }));
}

TEST_F(ControlServerFixture, PortRulesAndFailedListen)
{
    QTcpServer occupier;
    ASSERT_TRUE(occupier.listen(QHostAddress::Any, 0));
    server.setPort(occupier.serverPort());
    std::vector<bool> enabledSeen;
    auto spy = QObject::connect(&server, &ControlServer::enabledChanged, [&](bool on) { enabledSeen.push_back(on); });
    server.setEnabled(true);
    QObject::disconnect(spy);
    EXPECT_FALSE(server.enabled());
    EXPECT_EQ(server.listeningPort(), 0);
    EXPECT_EQ(enabledSeen, std::vector<bool>{false});

    const int port = start();
    EXPECT_NO_THROW(server.setPort(0));  // unchanged: nothing happens
    try {
        server.setPort(port + 1);
        ADD_FAILURE() << "no exception";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Condition \"!impl().enabled\" failed!");
    }
    EXPECT_EQ(server.port(), 0);
}

TEST_F(ControlServerFixture, PeerThatNeverReadsIsClosed)
{
    auto& logs = LogLines<1>::instance();
    VerboseControlLog warnings(plog::warning);
    logs.clear();
    const int port = start();
    QTcpSocket client;
    client.setReadBufferSize(1024);  // stop reading: answers pile up at the server
    client.connectToHost(QHostAddress::LocalHost, quint16(port));
    ASSERT_TRUE(waitFor([&] { return client.state() == QAbstractSocket::ConnectedState; }));
    // Long answers, so that few of them fill the buffers between the two ends.
    const QByteArray ping = R"({"cmd":"ping","context":")" + QByteArray(4000, '.') + R"("})";
    QByteArray burst;
    for (int i = 0; i < 64; ++i)
        burst += ping;
    ASSERT_TRUE(waitFor([&] {
        if (client.state() != QAbstractSocket::ConnectedState || !disconnected.empty())
            return true;
        if (client.bytesToWrite() < (1 << 20))
            client.write(burst);
        return false;
    }, 150000));  // the server parses and answers megabytes first: minutes on a busy machine
    EXPECT_EQ(disconnected.size(), 1u);
    // The answer that would have passed the bound was never queued behind the unread ones.
    warnings.off();
    const auto closing = logs.matching("Peer does not read its answers");
    ASSERT_EQ(closing.size(), 1u);
    const auto open = closing[0].find(" (");
    ASSERT_NE(open, std::string::npos) << closing[0];
    EXPECT_LE(std::stoll(closing[0].substr(open + 2)), ControlServerContext::maxUnsentBytes) << closing[0];
}

TEST_F(ControlServerFixture, DeepRequestsAreRefusedAndShallowOnesAnsweredWhole)
{
    // Chains of arrays nested far beyond what a device sends: the echo of such a request,
    // four spaces more per level, would grow with the square of the depth.
    QByteArray deep = "[";
    for (int i = 0; i < 30; ++i)
        deep += (i ? "," : "") + QByteArray(1000, '[') + QByteArray(1000, ']');
    deep += "]";
    const int port = start(true);
    for (const bool binary : {false, true}) {
        WsClient client(port);
        if (binary)
            client.socket.sendBinaryMessage(deep);
        else
            client.socket.sendTextMessage(QString::fromLatin1(deep));
        ASSERT_TRUE(client.waitMessages(1)) << binary;
        const QJsonObject answer = parse(client.messages[0].bytes);
        EXPECT_EQ(answer["status"], "REQ_WR") << binary;
        EXPECT_EQ(answer["error-description"], (QJsonObject{{"msg", "Can't parse request"}})) << binary;
        EXPECT_EQ(answer["src-request"].toString(), QString::fromLatin1(deep.left(ControlServerJsonFilter::maxEchoedChars)));
        EXPECT_EQ(client.messages[0].binary, binary);

        client.socket.sendTextMessage(R"({"cmd":"ping","context":1})");
        ASSERT_TRUE(client.waitMessages(2)) << binary;
        EXPECT_EQ(client.messages[1].bytes, pingAnswer1);
    }

    // As deep as a request may be: answered byte for byte as ever.
    server.setUseWebSockets(false);
    ControlTestClient tcp(server.listeningPort());
    QJsonValue context(1);
    for (int i = 1; i < ControlServerJsonFilter::maxDepth; ++i)
        context = QJsonArray{context};
    const QJsonObject request{{"cmd", "ping"}, {"context", context}};
    tcp.send(QJsonDocument(request).toJson(QJsonDocument::Compact));
    const QByteArray expected =
        QJsonDocument(QJsonObject{{"context", context}, {"src-request", request}, {"status", "OK"}}).toJson();
    ASSERT_TRUE(waitFor([&] { return tcp.received.size() >= expected.size(); }));
    EXPECT_EQ(tcp.received, expected);
}

TEST_F(ControlServerFixture, ManyRequestsInOneWriteTakeTurnsWithOtherConnections)
{
    // The order in which the server answers, by connection.
    std::vector<int> answered;
    QObject scope;
    recordAnswerOrder(answered, scope);
    const int port = start();
    ControlTestClient flood(port);
    ControlTestClient other(port);
    ASSERT_TRUE(waitFor([&] { return open.size() == 2; }));

    const int requests = 20000;
    QByteArray many;
    for (int i = 0; i < requests; ++i)
        many += "[]";
    flood.send(many);
    ASSERT_TRUE(waitFor([&] { return !answered.empty(); }));
    other.send(R"({"cmd":"ping","context":1})");
    ASSERT_TRUE(waitFor([&] { return other.received.size() >= pingAnswer1.size(); }, 60000));
    EXPECT_EQ(other.received, pingAnswer1);
    const auto ping = std::find(answered.begin(), answered.end(), 2);
    ASSERT_NE(ping, answered.end());
    EXPECT_LT(ping - answered.begin(), requests / 2) << "the ping waited for most of the other connection's requests";

    // The flood is answered whole, in order, all the same.
    ASSERT_TRUE(waitFor([&] { return answered.size() == size_t(requests) + 1; }, 120000)) << answered.size();
    const QByteArray notObject = "{\n    \"error-description\": {\n        \"msg\": \"Received json message, but it "
                                 "is not Object\"\n    },\n    \"src-request\": [\n    ],\n    \"status\": \"REQ_WR\"\n}\n";
    ASSERT_TRUE(waitFor([&] { return flood.received.size() >= requests * notObject.size(); }, 60000));
    EXPECT_EQ(flood.received.count(notObject), requests);
}

TEST_F(ControlServerFixture, WhatAnsweringThrowsClosesThatConnectionOnly)
{
    QObject::connect(&server, &ControlServer::handle_streamStart2, [](CSContextPtr, QJsonValue) {
        throw std::runtime_error("no memory for this answer");
    });
    const int port = start();
    ControlTestClient thrower(port);
    ControlTestClient other(port);
    thrower.send(R"({"cmd":"stream-start-2","params":{}} {"cmd":"ping","context":1})");
    ASSERT_TRUE(waitFor([&] { return thrower.socket.state() == QAbstractSocket::UnconnectedState; }));
    EXPECT_TRUE(thrower.received.isEmpty());  // nothing more was answered on its way out
    other.send(R"({"cmd":"ping","context":1})");
    ASSERT_EQ(other.waitAnswers(1).size(), 1);
    EXPECT_EQ(other.received, pingAnswer1);
}

TEST_F(ControlServerFixture, WebSocketRequestsWaitingForTheirTurnAreBounded)
{
    // Messages keep coming while a message of many requests takes its turns: Qt reads them
    // only in the connection's turns, and what waits meanwhile counts against the host's
    // share, past which the connection goes; a device on another host is served meanwhile.
    auto& logs = LogLines<1>::instance();
    VerboseControlLog warnings(plog::warning);
    logs.clear();
    const int port = start(true);
    WsClient client(port);
    QByteArray many;
    for (int i = 0; i < 20000; ++i)
        many += "[]";
    client.socket.sendBinaryMessage(many);
    const QByteArray big = R"({"cmd":"ping","x":")" + QByteArray(1000000, 'x') + R"("})";
    for (int i = 0; i < 12; ++i)
        client.socket.sendBinaryMessage(big);
    ASSERT_TRUE(waitFor([&] { return client.disconnected; }, 60000)) << client.messages.size();
    EXPECT_LT(client.messages.size(), 20000u);
    warnings.off();
    EXPECT_TRUE(logs.has("Connections of this host hold more than their share"));

    RawWsClient device(port, loopback(6));
    device.send(RawWsClient::frame(0x1, true, R"({"cmd":"ping","context":1})"));
    ASSERT_TRUE(waitFor([&] { return device.received.contains(pingAnswer1); }));
}


TEST_F(ControlServerFixture, APartialFrameNeverHoldsTheMainThread)
{
    // Half a frame, then silence: the frame is read when the rest comes, and meanwhile
    // the other connections are served (a reader that waited for the rest would hold
    // everything, then cut the connection).
    const int port = start(true);
    RawWsClient partial(port);
    const QByteArray ping = R"({"cmd":"ping","context":1})";
    const QByteArray whole = RawWsClient::frame(0x1, true, ping);
    partial.send(whole.left(10));
    settle(200);
    WsClient other(port);
    other.socket.sendTextMessage(ping);
    ASSERT_TRUE(other.waitMessages(1));
    EXPECT_EQ(other.messages[0].bytes, pingAnswer1);
    settle(200);
    EXPECT_TRUE(partial.open());
    EXPECT_TRUE(partial.received.isEmpty());
    partial.send(whole.mid(10));
    ASSERT_TRUE(waitFor([&] { return partial.received.contains(pingAnswer1); }));

    // A message in a few frames, with a control frame between them, is a device's right.
    partial.received.clear();
    partial.send(RawWsClient::frame(0x1, false, ping.left(5)) + RawWsClient::frame(0x9, true, "p") +
                 RawWsClient::frame(0x0, false, ping.mid(5, 5)) + RawWsClient::frame(0x0, true, ping.mid(10)));
    ASSERT_TRUE(waitFor([&] { return partial.received.contains(pingAnswer1); }));
    EXPECT_TRUE(partial.open());
}

TEST_F(ControlServerFixture, AMessageOfMoreFramesThanADeviceSendsClosesItsConnection)
{
    auto& logs = LogLines<1>::instance();
    VerboseControlLog warnings(plog::warning);
    logs.clear();
    const int port = start(true);
    RawWsClient fragments(port);
    QByteArray frames = RawWsClient::frame(0x1, false, "{");
    for (int i = 0; i < ControlServerContext::maxFramesPerMessage; ++i)
        frames += RawWsClient::frame(0x0, false, " ");
    fragments.send(frames);
    ASSERT_TRUE(waitFor([&] { return !fragments.open(); }));
    warnings.off();
    EXPECT_TRUE(logs.has("Message of more frames than 64; closing"));
}

TEST(WebSocketTransport, QtReadsWholeMessagesOnlyWhenTheGateLetsItAShareAtATime)
{
    app();
    ControlTcpServer tcp(true, ControlServerContext::maxFramesPerMessage, 1 << 20);
    ASSERT_TRUE(tcp.listen(QHostAddress::LocalHost, 0));
    QWebSocketServer webSockets(QString(), QWebSocketServer::NonSecureMode);
    WebSocketTransport* transport = nullptr;
    bool turn = false;
    int waitingReports = 0;
    std::vector<QByteArray> read;
    QObject::connect(&tcp, &QTcpServer::newConnection, [&] {
        transport = qobject_cast<WebSocketTransport*>(tcp.nextPendingConnection());
        ASSERT_NE(transport, nullptr);
        transport->setGate([&turn] { return turn; });
        QObject::connect(transport, &WebSocketTransport::wholeWaiting, [&waitingReports] { ++waitingReports; });
        webSockets.handleConnection(transport);
    });
    QObject::connect(&webSockets, &QWebSocketServer::newConnection, [&] {
        QWebSocket* socket = webSockets.nextPendingConnection();
        QObject::connect(socket, &QWebSocket::textMessageReceived,
                         [&read](const QString& text) { read.push_back(text.toUtf8()); });
    });
    RawWsClient peer(tcp.serverPort());
    ASSERT_NE(transport, nullptr);

    // Not its turn: whole messages and the start of another wait where Qt can't see them.
    peer.send(RawWsClient::frame(0x1, true, "a") + RawWsClient::frame(0x1, true, "b") +
              RawWsClient::frame(0x1, false, "c"));
    ASSERT_TRUE(waitFor([&] { return waitingReports > 0; }));
    settle(200);
    EXPECT_TRUE(read.empty());
    EXPECT_TRUE(transport->hasWholeWaiting());
    transport->showReady();
    ASSERT_TRUE(waitFor([&] { return read.size() == 2; }));
    EXPECT_EQ(read, (std::vector<QByteArray>{"a", "b"}));
    EXPECT_FALSE(transport->hasWholeWaiting());

    // The rest of that message and three of 40 KiB: a turn shows one share, the whole
    // messages that pass a share's size and no more; the next turn the rest.
    read.clear();
    QByteArray large = RawWsClient::frame(0x0, true, "d");
    for (char c : {'x', 'y', 'z'})
        large += RawWsClient::frame(0x1, true, QByteArray(40 << 10, c));
    peer.send(large);
    ASSERT_TRUE(waitFor([&] { return transport->receivedBytes() >= large.size(); }));
    settle(100);
    EXPECT_TRUE(read.empty());
    transport->showReady();
    ASSERT_TRUE(waitFor([&] { return read.size() >= 2; }));
    settle(100);
    ASSERT_EQ(read.size(), 3u);  // "cd", x, y
    EXPECT_EQ(read[0], "cd");
    EXPECT_TRUE(transport->hasWholeWaiting());
    transport->showReady();
    ASSERT_TRUE(waitFor([&] { return read.size() == 4; }));
    EXPECT_EQ(read[3], QByteArray(40 << 10, 'z'));

    // In its turn, whatever arrives whole is read at once.
    turn = true;
    peer.send(RawWsClient::frame(0x1, true, "e"));
    ASSERT_TRUE(waitFor([&] { return read.size() == 5; }));
    EXPECT_EQ(read[4], "e");
}

TEST_F(ControlServerFixture, PongsToAPeerThatNeverReadsAreBoundedLikeAnswers)
{
    // Qt answers every ping by itself; a peer that pings and never reads is closed once
    // the pongs pass the unsent bound, not when the next answer comes (none does).
    const int port = start(true);
    RawWsClient flood(port);
    flood.socket.setReadBufferSize(1024);
    const QByteArray ping = RawWsClient::frame(0x9, true, QByteArray(125, 'p'));
    QByteArray burst;
    for (int i = 0; i < 1000; ++i)
        burst += ping;
    auto& logs = LogLines<1>::instance();
    VerboseControlLog warnings(plog::warning);
    logs.clear();
    ASSERT_TRUE(waitFor([&] {
        if (!flood.open() || !disconnected.empty())
            return true;
        if (flood.socket.bytesToWrite() < (1 << 20))
            flood.socket.write(burst);
        return false;
    }, 120000));
    ASSERT_TRUE(waitFor([&] { return disconnected.size() == 1; }));
    warnings.off();
    EXPECT_TRUE(logs.has("Peer does not read its answers")) << ::testing::PrintToString(logs.lines());
}

TEST(HostTurns, ManyConnectionsOfOneHostTakeOneSlicePerTurn)
{
    QtTestLoop::app();
    HostTurns turns;
    const QByteArray busy = hostKey(QHostAddress(QStringLiteral("127.0.0.7")));
    const QByteArray device = hostKey(QHostAddress(QStringLiteral("::ffff:127.0.0.8")));
    EXPECT_EQ(device, hostKey(QHostAddress(QStringLiteral("127.0.0.8"))));  // one host, either form
    // Sixteen connections of one host with input in the same pass, each of which always has
    // more to do: one runs at once, the others wait; the device's first request runs at once.
    std::vector<int> ran;
    std::function<void(int)> slice = [&](int connection) {
        ran.push_back(connection);
        turns.wait(connection, busy, [&slice, connection] { slice(connection); });
    };
    for (int connection = 1; connection <= 16; ++connection) {
        if (turns.takeTurn(busy, connection))
            slice(connection);
        else
            turns.wait(connection, busy, [&slice, connection] { slice(connection); });
    }
    EXPECT_EQ(ran, std::vector<int>{1});
    // The device, busy too from now on, runs at once (its host's turn is free) and then
    // takes turns with the busy host: one slice each, whatever the count of connections.
    const int deviceConnection = 100;
    std::function<void()> deviceSlice = [&] {
        ran.push_back(deviceConnection);
        turns.wait(deviceConnection, device, deviceSlice);
    };
    ASSERT_TRUE(turns.takeTurn(device, deviceConnection));
    deviceSlice();
    EXPECT_TRUE(turns.takeTurn(device, deviceConnection));  // its own
    EXPECT_FALSE(turns.takeTurn(device, deviceConnection + 1));
    ASSERT_TRUE(waitFor([&] { return ran.size() >= 60; }));
    for (size_t i = 2; i + 1 < 60; ++i)
        EXPECT_TRUE(ran[i] == deviceConnection || ran[i + 1] == deviceConnection) << "two busy slices in a row at " << i;
    std::vector<int> busyOrder;
    for (const int connection : ran) {
        if (connection != deviceConnection)
            busyOrder.push_back(connection);
    }
    // The first ran at once and queued again before the others arrived.
    EXPECT_EQ(std::vector<int>(busyOrder.begin(), busyOrder.begin() + 18),
              (std::vector<int>{1, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 1}));
    turns.forget(deviceConnection);
    for (int connection = 1; connection <= 16; ++connection)
        turns.forget(connection);
    EXPECT_FALSE(turns.isWaiting(1));
}

TEST_F(ControlServerFixture, AHostsConnectionsShareOneBudget)
{
    auto& logs = LogLines<1>::instance();
    VerboseControlLog warnings(plog::warning);
    logs.clear();
    const int port = start(true);
    // A device from another host, holding a few bytes.
    RawWsClient device(port, loopback(6));
    // Twenty connections of one host, each holding most of a request's bound of an
    // unfinished request: more than the host's share together, within each connection's.
    std::vector<std::unique_ptr<RawWsClient>> greedy;
    const int holding = 500 * 1000;
    ASSERT_LT(holding + 100, ControlServerJsonFilter::maxBufferedBytes);
    const QByteArray unfinished =
        RawWsClient::frame(0x2, true, R"({"cmd":"ping","context":")" + QByteArray(holding, 'x'));
    const size_t connections = 20;
    for (size_t i = 0; i < connections; ++i)
        greedy.push_back(std::make_unique<RawWsClient>(port, loopback(5)));
    for (auto& client : greedy)  // all at once, well within the parse time-out
        client->send(unfinished);
    ASSERT_TRUE(waitFor([&] { return disconnected.size() >= 3; }));
    const size_t shed = disconnected.size();
    EXPECT_LE(shed, connections - size_t(HostShares::maxHostBytes / holding) + 1)
        << "more went than the share needs";
    EXPECT_EQ(std::count(disconnected.begin(), disconnected.end(), 1), 0);  // the device stays
    device.send(RawWsClient::frame(0x1, true, R"({"cmd":"ping","context":1})"));
    ASSERT_TRUE(waitFor([&] { return device.received.contains(pingAnswer1); }));
    warnings.off();
    EXPECT_TRUE(logs.has("Connections of this host hold more than their share"));
}

TEST_F(ControlServerFixture, AHostsBusyConnectionsTakeOneTurnTogether)
{
    // The order in which the server answers, by connection.
    std::vector<int> answered;
    QObject scope;
    recordAnswerOrder(answered, scope);
    const int port = start();
    ControlTestClient device(port, QHostAddress(QHostAddress::LocalHost), loopback(8));
    const int connections = 16;
    const int requests = 5000;
    std::vector<std::unique_ptr<ControlTestClient>> busy;
    for (int i = 0; i < connections; ++i)
        busy.push_back(std::make_unique<ControlTestClient>(port, QHostAddress(QHostAddress::LocalHost), loopback(7)));
    ASSERT_TRUE(waitFor([&] { return open.size() == size_t(connections) + 1; }));
    QByteArray many;
    for (int i = 0; i < requests; ++i)
        many += "[]";
    for (auto& client : busy)
        client->send(many);
    ASSERT_TRUE(waitFor([&] { return !answered.empty(); }));
    device.send(R"({"cmd":"ping","context":1})");
    ASSERT_TRUE(waitFor([&] { return device.received.size() >= pingAnswer1.size(); }, 60000));
    EXPECT_EQ(device.received, pingAnswer1);
    const auto ping = std::find(answered.begin(), answered.end(), 1);
    ASSERT_NE(ping, answered.end());
    // A turn gives the busy host one slice (at most maxRequestsPerPass answers), whatever
    // its number of connections; one slice each would be sixteen times that.
    EXPECT_LT(ping - answered.begin(), 8 * ControlServerContext::maxRequestsPerPass)
        << "the device waited behind one slice per connection";
    ASSERT_TRUE(waitFor([&] { return answered.size() == size_t(connections * requests) + 1; }, 180000))
        << answered.size();
    busy.clear();  // their connections end while answers are still on their way
    ASSERT_TRUE(waitFor([&] { return open.size() == 1; }));
}

TEST_F(ControlServerFixture, AHostsSliceIsOneSliceWhateverMessagesCarryIt)
{
    // One burst of small WebSocket messages, each of many requests, reaches Qt as one share:
    // a device on another host waits for a slice of them, not for all that Qt hands on.
    std::vector<int> answered;
    QObject scope;
    recordAnswerOrder(answered, scope);
    const int port = start(true);
    RawWsClient busy(port, loopback(7));
    RawWsClient device(port, loopback(8));
    ASSERT_TRUE(waitFor([&] { return open.size() == 2; }));
    const int messages = 126;
    const int perMessage = 256;
    QByteArray burst;
    for (int i = 0; i < messages; ++i)
        burst += RawWsClient::frame(0x1, true, QByteArray(perMessage, '\0').replace('\0', "[]"));
    busy.send(burst);
    ASSERT_TRUE(waitFor([&] { return !answered.empty(); }));
    device.send(RawWsClient::frame(0x1, true, R"({"cmd":"ping","context":1})"));
    ASSERT_TRUE(waitFor([&] { return device.received.contains(pingAnswer1); }, 60000));
    const auto ping = std::find(answered.begin(), answered.end(), 2);
    ASSERT_NE(ping, answered.end());
    EXPECT_LT(ping - answered.begin(), messages * perMessage / 4)
        << "the device waited behind all that Qt handed on in one pass";
    ASSERT_TRUE(waitFor([&] { return answered.size() == size_t(messages * perMessage) + 1; }, 120000))
        << answered.size();
}

TEST_F(ControlServerFixture, TheFramesOfAnUnfinishedMessageAreTakenAsTheyCome)
{
    // A message's first frame, then a ping, then nothing: the frame is read into the
    // connection's own input and judged there (here: a request over its bound), not kept
    // until a final frame that never comes. Six of them fit in their host's share while they
    // arrive; kept as well (Qt kept them as text, at twice their size) they would not.
    const int port = start(true);
    RawWsClient device(port, loopback(6));
    const QByteArray unfinished = RawWsClient::frame(0x1, false, QByteArray(900 * 1000, 'x')) +
                                  RawWsClient::frame(0x9, true, "p");
    std::vector<std::unique_ptr<RawWsClient>> greedy;
    for (int i = 0; i < 6; ++i)
        greedy.push_back(std::make_unique<RawWsClient>(port, loopback(5)));
    for (auto& client : greedy)
        client->send(unfinished);
    const QByteArray pong = QByteArray::fromHex("8a0170");  // the ping's payload, "p"
    for (auto& client : greedy) {
        ASSERT_TRUE(waitFor([&] { return client->received.contains("REQ_WR") && client->received.contains(pong); }))
            << client->received.left(200).constData();
    }
    // Nothing of them is held, so none had to go.
    settle(HostShares::returnDelayMs);
    EXPECT_TRUE(disconnected.empty());
    EXPECT_TRUE(std::all_of(greedy.begin(), greedy.end(), [](const auto& c) { return c->open(); }));
    // A device beside them is served as ever.
    device.send(RawWsClient::frame(0x1, true, R"({"cmd":"ping","context":1})"));
    ASSERT_TRUE(waitFor([&] { return device.received.contains(pingAnswer1); }));
}

TEST_F(ControlServerFixture, AnOverSizeDocumentInSeveralMessagesIsAnsweredOnce)
{
    // Three messages of one document, sent in a row: the rest that follows the answer is
    // dropped however the transport hands it on, and the request after a pause is answered.
    const int port = start(true);
    RawWsClient client(port);
    const int third = 700 * 1000;
    QByteArray numbers;
    while (numbers.size() < third)
        numbers += "1,";
    client.send(RawWsClient::frame(0x2, true, "[" + numbers) + RawWsClient::frame(0x2, true, numbers) +
                RawWsClient::frame(0x2, true, numbers + "1]"));
    ASSERT_TRUE(waitFor([&] { return client.received.contains("REQ_WR"); }));
    settle(ControlServerContext::chunkTimeoutMs + 500);
    client.send(RawWsClient::frame(0x1, true, R"({"cmd":"ping","context":1})"));
    ASSERT_TRUE(waitFor([&] { return client.received.contains(pingAnswer1); }));
    EXPECT_EQ(client.received.count("REQ_WR"), 1) << client.received.left(2000).constData();
    EXPECT_TRUE(client.open());
}

TEST_F(ControlServerFixture, APauseIsMeasuredOnTheWireNotWhenTheBusyMainThreadTakesTheBytes)
{
    // The main thread is busy while the first frames of a message arrive at gaps shorter
    // than a pause, until the pause's time-out is due: those bytes arrived before it, so
    // there was no pause. The rest of an over-size document goes on until the wire pauses
    // (a request inside it is not answered), and a document split over two messages is
    // still one request.
    auto& logs = LogLines<1>::instance();
    VerboseControlLog info(plog::info);
    const int port = start(true);
    const QByteArray continued = R"("context":2})" + QByteArray(3000, ' ');
    const struct {
        const char* what;
        QByteArray first;  // answered before the busy spell
        QByteArray next;   // the message that arrives during it
        bool restDropped;
    } cases[] = {
        {"the rest of an over-size document",
         R"({"cmd":"ping","context":")" + QByteArray(ControlServerJsonFilter::maxBufferedBytes + 1000, 'x'),
         R"({"cmd":"ping",)" + continued, true},
        {"a document split over two messages", R"({"cmd":"ping","context":1}{"cmd":"ping",)", continued, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        logs.clear();
        RawWsClient client(port);
        client.send(RawWsClient::frame(0x1, true, c.first));
        ASSERT_TRUE(waitFor([&] { return client.received.contains(R"("status")"); }));
        const QByteArray next = RawWsClient::frame(0x1, true, c.next);
        const int gapMs = ControlServerContext::chunkTimeoutMs * 55 / 100;
        // The server shares this thread: it reads nothing while the test sleeps.
        client.send(next.left(1000));
        QThread::msleep(gapMs);
        client.send(next.mid(1000, 1000));
        QThread::msleep(gapMs);
        settle(100);  // the due time-out comes while the message is not whole yet
        client.send(next.mid(2000));
        if (c.restDropped)
            ASSERT_TRUE(waitFor([&] { return logs.has("Rest of the over-size request dropped"); }));
        client.send(RawWsClient::frame(0x1, true, R"({"cmd":"ping","context":3})"));
        ASSERT_TRUE(waitFor([&] { return client.received.contains(R"("context": 3)"); })) << client.received.constData();
        EXPECT_EQ(client.received.contains(R"("context": 2)"), !c.restDropped) << client.received.constData();
        EXPECT_EQ(client.received.count("REQ_WR"), c.restDropped ? 1 : 0) << client.received.constData();
    }
}

// A full server: which connection makes room for a newcomer. Each case fills the slots,
// then a newcomer of another host connects; it says who goes.
TEST_F(ControlServerFixture, AFullServerMakesRoomButNeverAtTheDevicesCost)
{
    // The connection that holds control, as the program's rule tells it.
    int holder = 0;
    server.setControlRule([&holder](int id) { return id == holder; });
    const int port = start();
    std::vector<std::unique_ptr<ControlTestClient>> clients;
    const auto connectFrom = [&](const QString& from) {
        clients.push_back(std::make_unique<ControlTestClient>(port, QHostAddress(QHostAddress::LocalHost),
                                                              QHostAddress(from)));
        EXPECT_TRUE(waitFor([&] { return open.size() == clients.size(); }));
        return connected.back();
    };
    // Each newcomer a host of its own, and it stays.
    int newcomers = 0;
    const auto newcomerGetsIn = [&] {
        clients.push_back(std::make_unique<ControlTestClient>(
            port, QHostAddress(QHostAddress::LocalHost), QHostAddress(QStringLiteral("127.0.0.%1").arg(200 + newcomers++))));
        clients.back()->send(R"({"cmd":"ping","context":1})");
        return clients.back()->waitAnswers(1).size() == 1;
    };

    // A device that came first, then one host takes every other slot.
    const int device = connectFrom(QStringLiteral("127.0.0.6"));
    for (int i = 1; i < ControlServer::maxConnections; ++i)
        connectFrom(QStringLiteral("127.0.0.5"));
    EXPECT_TRUE(newcomerGetsIn());
    EXPECT_EQ(std::count(disconnected.begin(), disconnected.end(), device), 0) << "the device that came first went";
    EXPECT_EQ(disconnected.size(), 1u);
    clients.clear();
    ASSERT_TRUE(waitFor([&] { return open.empty(); }));
    disconnected.clear();

    // Every slot a host of its own; the device's session holds control and is the one idle
    // the longest: the next idlest goes, then the one after.
    holder = connectFrom(QStringLiteral("127.0.0.6"));
    std::vector<int> others;
    for (int i = 1; i < ControlServer::maxConnections; ++i)
        others.push_back(connectFrom(QStringLiteral("127.0.1.%1").arg(i)));
    settle(50);
    // The later ones spoke since: they are not idle.
    for (size_t i = 2; i < clients.size(); ++i)
        clients[i]->send(R"({"cmd":"ping","context":1})");
    ASSERT_TRUE(waitFor([&] { return clients.back()->answers().size() == 1; }));
    EXPECT_TRUE(newcomerGetsIn());
    EXPECT_EQ(disconnected, std::vector<int>{others.front()});
    clients.clear();
    ASSERT_TRUE(waitFor([&] { return open.empty(); }));
    disconnected.clear();

    // The device has its session (holding control) and one more connection; 62 hosts
    // beside it: its other connection goes, never the session.
    holder = connectFrom(QStringLiteral("127.0.0.6"));
    const int second = connectFrom(QStringLiteral("127.0.0.6"));
    for (int i = 2; i < ControlServer::maxConnections; ++i)
        connectFrom(QStringLiteral("127.0.1.%1").arg(i));
    EXPECT_TRUE(newcomerGetsIn());
    EXPECT_EQ(disconnected, std::vector<int>{second});
    // And with that gone, a next newcomer never takes the session either.
    EXPECT_TRUE(newcomerGetsIn());
    EXPECT_EQ(std::count(disconnected.begin(), disconnected.end(), holder), 0);
    server.setControlRule(nullptr);
}

TEST_F(ControlServerFixture, UpgradesInProgressGoBeforeAnUpgradedDevice)
{
    server.setHandshakeTimeout(60000);
    const int port = start(true);
    for (const bool oneHost : {true, false}) {
        SCOPED_TRACE(oneHost ? "the upgrades of one host" : "an upgrade of each host");
        ASSERT_TRUE(waitFor([&] { return open.empty(); }));
        settle(200);
        RawWsClient device(port, loopback(6));
        ASSERT_TRUE(waitFor([&] { return open.size() == 1; }));
        const int deviceId = connected.back();
        std::vector<std::unique_ptr<QTcpSocket>> halfOpen;
        for (int i = 1; i < ControlServer::maxConnections; ++i) {
            halfOpen.push_back(std::make_unique<QTcpSocket>());
            EXPECT_TRUE(halfOpen.back()->bind(oneHost ? loopback(5) : QHostAddress(QStringLiteral("127.0.2.%1").arg(i))));
            halfOpen.back()->connectToHost(QHostAddress::LocalHost, quint16(port));
            ASSERT_TRUE(waitFor([&] { return halfOpen.back()->state() == QAbstractSocket::ConnectedState; }));
            halfOpen.back()->write("GET / HTTP/1.1\r\n");
        }
        settle(100);
        // A newcomer of another host: an upgrade in progress makes room, the device stays.
        RawWsClient newcomer(port, loopback(7));
        newcomer.send(RawWsClient::frame(0x1, true, R"({"cmd":"ping","context":1})"));
        ASSERT_TRUE(waitFor([&] { return newcomer.received.contains(pingAnswer1); }));
        EXPECT_EQ(std::count(disconnected.begin(), disconnected.end(), deviceId), 0);
        EXPECT_EQ(std::count_if(halfOpen.begin(), halfOpen.end(),
                                [](const auto& s) { return s->state() != QAbstractSocket::ConnectedState; }),
                  1);
        device.send(RawWsClient::frame(0x1, true, R"({"cmd":"ping","context":1})"));
        ASSERT_TRUE(waitFor([&] { return device.received.contains(pingAnswer1); }));
        halfOpen.clear();
    }
}

TEST_F(ControlServerFixture, PastTheWholeBudgetAPeerReadingItsAnswerStays)
{
    // Many hosts each hold most of a megabyte, together just under the whole program's
    // bound; a device of its own host then asks for a large answer, and for a moment
    // holds more than any of them (its request, and its answer on the way): one of them
    // goes, not the device that reads.
    const int port = start(true);
    const qint64 each = 900 * 1000;
    const int hosts = int(HostShares::maxTotalBytes / each);
    std::vector<std::unique_ptr<RawWsClient>> holders;
    const QByteArray unfinished = RawWsClient::frame(0x2, true, R"({"cmd":"ping","context":")" + QByteArray(int(each), 'x'))
                                      .left(int(each));
    for (int i = 0; i < hosts; ++i) {
        holders.push_back(std::make_unique<RawWsClient>(port, QHostAddress(QStringLiteral("127.0.3.%1").arg(i + 1))));
        holders.back()->send(unfinished);
    }
    ASSERT_TRUE(waitFor([&] { return open.size() == size_t(hosts); }));
    settle(300);
    ASSERT_TRUE(disconnected.empty()) << "the holders alone are within the bound";
    RawWsClient device(port, loopback(6));
    ASSERT_TRUE(waitFor([&] { return open.size() == size_t(hosts) + 1; }));
    const int deviceId = connected.back();
    const QByteArray request = R"({"cmd":"ping","context":")" + QByteArray(400 * 1000, 'c') + R"("})";
    device.send(RawWsClient::frame(0x1, true, request));
    ASSERT_TRUE(waitFor([&] { return device.received.size() > 800 * 1000; }, 30000)) << device.received.size();
    ASSERT_TRUE(waitFor([&] { return !disconnected.empty(); }));
    EXPECT_EQ(std::count(disconnected.begin(), disconnected.end(), deviceId), 0) << "the device reading its answer went";
    device.send(RawWsClient::frame(0x1, true, R"({"cmd":"ping","context":1})"));
    ASSERT_TRUE(waitFor([&] { return device.received.contains(pingAnswer1); }));
}
