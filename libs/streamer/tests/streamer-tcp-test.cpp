/*
 * Tests StreamerTcp through a Qt event loop. Each test starts the streamer with the requested port
 * 0 and keys every later call and log line by that 0, while serverPort(0) returns the port
 * actually bound. Loopback Client sockets connect, and waitFor spins until the streamer's client
 * count or a client's received and closed state settle. The fixture keeps every stats callback as
 * a (sent, dropped) pair and admits only LocalHost unless a test installs its own peer filter. Log
 * checks read the shared LogLines<3> instance, which freshLogs clears so that a test sees only its
 * own lines.
 */
#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <QHostAddress>
#include <QTcpServer>
#include <QTcpSocket>

#include <gtest/gtest.h>

#include "log-lines.h"
#include "qt-test-loop.h"
#include "qt-test-ports.h"

#include "streamer-tcp.h"

namespace {

using QtTestLoop::freeTcpPort;
using QtTestLoop::waitFor;

// A stream client on loopback that collects everything it receives.
struct Client {
    // A readBuffer of 0 keeps Qt's unlimited read buffer. A small value stops the socket pulling
    // data from the kernel, so the backlog builds up on the streamer's side. Any source other than
    // LocalHost is bound first with port 0, so the streamer's filter sees a different host on an
    // OS-chosen port.
    explicit Client(quint16 port, const QHostAddress& from = QHostAddress::LocalHost, qint64 readBuffer = 0)
    {
        if (readBuffer)
            socket.setReadBufferSize(readBuffer);
        if (from != QHostAddress::LocalHost)
            socket.bind(from, quint16(0));
        QObject::connect(&socket, &QTcpSocket::readyRead, [this] {
            // With reading off, nothing is taken out of the socket, so together with a tiny read
            // buffer the client stops draining the stream.
            if (reading)
                received += socket.readAll();
        });
        // The disconnect signal is the only way a test sees a refusal or a cut.
        QObject::connect(&socket, &QTcpSocket::disconnected, [this] { closed = true; });
        socket.connectToHost(QHostAddress::LocalHost, port);
    }
    QTcpSocket socket;
    // Grows with every readyRead and is never cleared, so it holds the whole stream in arrival
    // order.
    QByteArray received;
    bool reading = true;
    bool closed = false;
};

// Log lines of the streamer's logger instance from this point of the test on.
LogLines<3>& freshLogs()
{
    // The instance is shared by every test and keeps growing, so without the clear a count would
    // include earlier tests' lines.
    auto& logs = LogLines<3>::instance();
    logs.clear();
    return logs;
}

struct StreamerTcpTest : ::testing::Test {
    // Runs once before the first test, ahead of any socket or server.
    static void SetUpTestSuite() { QtTestLoop::app(); }

    StreamerTcp streamer;
    std::vector<std::pair<int, int>> stats;

    void SetUp() override
    {
        // One call per send, carrying that chunk's bytes sent and dropped. Tests compare the whole
        // vector, so any extra call fails them.
        streamer.setStatsHandler([this](int sent, int dropped) { stats.emplace_back(sent, dropped); });
        streamer.setPeerFilter([](const QHostAddress& peer) { return peer == QHostAddress::LocalHost; });
    }
    void send(const QByteArray& chunk, int port = 0)
    {
        // Port 0 reaches the listener started with {0}. Another port number addresses that port's
        // own listener.
        streamer.send(chunk.constData(), static_cast<unsigned>(chunk.size()), "127.0.0.1", port);
    }
};

} // namespace

TEST_F(StreamerTcpTest, EveryClientGetsEveryChunk)
{
    streamer.start({0});
    const quint16 port = streamer.serverPort(0);
    ASSERT_NE(port, 0);
    Client a(port), b(port);
    ASSERT_TRUE(waitFor([&] { return streamer.clientsCount(0) == 2; }));

    QByteArray all;
    for (int i = 0; i < 3; ++i) {
        // The three chunks are 1000, 1001 and 1002 bytes, each with its own fill byte, so a lost
        // or reordered chunk shows in both size and content. all ends at 3003 bytes.
        const QByteArray chunk(1000 + i, static_cast<char>('a' + i));
        send(chunk);
        all += chunk;
    }
    ASSERT_TRUE(waitFor([&] { return a.received.size() == all.size() && b.received.size() == all.size(); }));
    EXPECT_EQ(a.received, all);
    EXPECT_EQ(b.received, all);
    // Counted once per chunk, however many clients.
    EXPECT_EQ(stats, (std::vector<std::pair<int, int>>{{1000, 0}, {1001, 0}, {1002, 0}}));
}

TEST_F(StreamerTcpTest, AClientThatNeverReadsIsCutOffWhileTheOtherKeepsUp)
{
    auto& logs = freshLogs();
    streamer.start({0});
    const quint16 port = streamer.serverPort(0);
    // A one-byte read buffer makes this client take almost nothing, so its share of the stream
    // piles up inside the streamer.
    Client stalled(port, QHostAddress::LocalHost, 1);
    stalled.reading = false;
    Client reader(port);
    ASSERT_TRUE(waitFor([&] { return streamer.clientsCount(0) == 2; }));

    QByteArray all;
    // Sends 64 KiB chunks until the streamer drops one of its two clients, at most 1024 of them.
    // The wait after each chunk keeps the reader fully drained, so only the stalled client builds
    // a backlog.
    for (int i = 0; i < 1024 && streamer.clientsCount(0) == 2; ++i) {
        const QByteArray chunk(64 * 1024, static_cast<char>(i % 251));
        send(chunk);
        all += chunk;
        ASSERT_TRUE(waitFor([&] { return reader.received.size() == all.size(); }));
    }
    EXPECT_EQ(streamer.clientsCount(0), 1);
    // The stalled client learns of the cut once it reads again.
    stalled.reading = true;
    // Lifting the limit lets the socket drain what was buffered and then reach the disconnect.
    stalled.socket.setReadBufferSize(0);
    ASSERT_TRUE(waitFor([&] { return stalled.closed; }));
    EXPECT_LT(stalled.received.size(), all.size());
    EXPECT_FALSE(reader.closed);
    EXPECT_EQ(reader.received, all);
    // The cut came only after more than kMaxClientBacklog bytes were sent in all.
    EXPECT_GT(all.size(), StreamerTcp::kMaxClientBacklog);
    EXPECT_TRUE(logs.has("does not keep up"));

    // The streamer keeps serving the remaining client after the cut.
    send(QByteArray(10, 'z'));
    ASSERT_TRUE(waitFor([&] { return reader.received.endsWith(QByteArray(10, 'z')); }));
}

TEST_F(StreamerTcpTest, PeersOutsideTheAllowRuleAreRefused)
{
    auto& logs = freshLogs();
    std::vector<QHostAddress> asked;
    // Records every peer the filter is asked about, so the test can check both how many times it
    // was asked and in which form.
    streamer.setPeerFilter([&](const QHostAddress& peer) {
        asked.push_back(peer);
        return peer == QHostAddress("127.0.0.1");
    });
    streamer.start({0});
    const quint16 port = streamer.serverPort(0);
    Client stranger(port, QHostAddress("127.0.0.2"));
    ASSERT_TRUE(waitFor([&] { return stranger.closed; }));
    EXPECT_EQ(streamer.clientsCount(0), 0);
    ASSERT_EQ(asked.size(), 1u);
    // Seen as plain IPv4 although the listener is dual-stack.
    EXPECT_EQ(asked[0].protocol(), QAbstractSocket::IPv4Protocol);
    EXPECT_EQ(asked[0], QHostAddress("127.0.0.2"));
    EXPECT_GE(logs.count("Refused stream client 127.0.0.2 on port 0"), 1u);

    streamer.setPeerFilter({}); // no rule: nobody
    // With no filter at all, even LocalHost is turned away.
    Client local(port);
    ASSERT_TRUE(waitFor([&] { return local.closed; }));
    EXPECT_EQ(streamer.clientsCount(0), 0);
}

TEST_F(StreamerTcpTest, ARecheckCutsOffClientsThatTheRuleNoLongerAdmits)
{
    auto& logs = freshLogs();
    bool secondAdmitted = true;
    streamer.setPeerFilter([&](const QHostAddress& peer) {
        // The flag is captured by reference, so flipping it changes the rule without installing a
        // new filter.
        return peer == QHostAddress::LocalHost || (secondAdmitted && peer == QHostAddress("127.0.0.2"));
    });
    streamer.start({0});
    const quint16 port = streamer.serverPort(0);
    Client kept(port), dropped(port, QHostAddress("127.0.0.2"));
    ASSERT_TRUE(waitFor([&] { return streamer.clientsCount(0) == 2; }));

    // Applies the current filter again to clients that are already connected.
    streamer.recheckPeers();
    EXPECT_EQ(streamer.clientsCount(0), 2) << "nothing changed, nobody goes";
    secondAdmitted = false;
    streamer.recheckPeers();
    // The count drops as soon as recheckPeers returns, while the client learns of the close only
    // through the event loop, hence the waitFor below.
    EXPECT_EQ(streamer.clientsCount(0), 1);
    ASSERT_TRUE(waitFor([&] { return dropped.closed; }));
    EXPECT_GE(logs.count("Stream client 127.0.0.2 is no longer admitted, disconnecting"), 1u);
    send("still here");
    ASSERT_TRUE(waitFor([&] { return kept.received == "still here"; }));
    EXPECT_FALSE(kept.closed);
}

TEST_F(StreamerTcpTest, AdmittedPeersHoldAtMostAFixedNumberOfConnectionsPerPort)
{
    auto& logs = freshLogs();
    streamer.start({0});
    const quint16 port = streamer.serverPort(0);
    // Each client sits behind a unique_ptr, so one can be destroyed by pop_back.
    std::vector<std::unique_ptr<Client>> admitted;
    for (int i = 0; i < StreamerTcp::kMaxClientsPerPort; ++i)
        admitted.push_back(std::make_unique<Client>(port));
    ASSERT_TRUE(waitFor([&] { return streamer.clientsCount(0) == StreamerTcp::kMaxClientsPerPort; }));

    // A host that keeps knocking costs a line per period, not one per knock.
    for (int i = 0; i < 5; ++i) {
        // Each pass connects a client and destroys it when the pass ends, giving five refused
        // knocks from the same host.
        Client oneTooMany(port);
        ASSERT_TRUE(waitFor([&] { return oneTooMany.closed; }));
    }
    EXPECT_EQ(streamer.clientsCount(0), StreamerTcp::kMaxClientsPerPort);
    // Five refusals produce exactly one line, and no other wording of it.
    EXPECT_EQ(logs.count("Too many stream clients on port 0, refused 127.0.0.1"), 1u);
    EXPECT_EQ(logs.matching("Too many stream clients").size(), 1u);

    // A place that frees up can be taken again.
    admitted.pop_back();
    // Destroying the last client closes its socket, and the streamer frees the place.
    ASSERT_TRUE(waitFor([&] { return streamer.clientsCount(0) == StreamerTcp::kMaxClientsPerPort - 1; }));
    Client late(port);
    ASSERT_TRUE(waitFor([&] { return streamer.clientsCount(0) == StreamerTcp::kMaxClientsPerPort; }));
    EXPECT_FALSE(late.closed);
}

TEST_F(StreamerTcpTest, FailedStartClosesWhatItOpened)
{
    auto& logs = freshLogs();
    try {
        // An empty port list throws a runtime_error carrying the failed condition.
        streamer.start({});
        FAIL();
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Condition \"ports.size() > 0\" failed!");
    }

    QTcpServer blocker;
    // blocker holds a port on all addresses, so the streamer cannot listen there.
    ASSERT_TRUE(blocker.listen(QHostAddress::Any, 0));
    const int busy = blocker.serverPort();
    const int free = freeTcpPort();
    try {
        // free comes first, so it is opened before busy fails. The checks below show that the
        // failed start released it again.
        streamer.start({free, busy});
        FAIL();
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Error: Can't initialize server on requested port. Failed condition:ok");
    }
    EXPECT_GE(logs.count("Can't listen on port " + std::to_string(busy)), 1u);
    EXPECT_GE(logs.count("Can't start TCP streamer"), 1u);
    // serverPort gives 0 for a port that has no listener.
    EXPECT_EQ(streamer.serverPort(free), 0);
    {
        QTcpServer again;
        // Listening on free succeeds only because the streamer released it. The block ends, and
        // with it `again` releases the port before the restart below.
        EXPECT_TRUE(again.listen(QHostAddress::Any, static_cast<quint16>(free))) << "our listener stayed open";
    }
    // Not started: sends do nothing.
    send("abc", free);
    EXPECT_TRUE(stats.empty());

    // A failed start leaves the streamer able to start again.
    streamer.start({free});
    EXPECT_EQ(streamer.serverPort(free), free);
}

TEST_F(StreamerTcpTest, CloseDisconnectsClientsAndStopsListening)
{
    auto& logs = freshLogs();
    streamer.start({0});
    const quint16 port = streamer.serverPort(0);
    Client a(port);
    ASSERT_TRUE(waitFor([&] { return streamer.clientsCount(0) == 1; }));

    streamer.close();
    // Closing logs how many clients it dropped.
    EXPECT_GE(logs.count("Clients: 1"), 1u);
    ASSERT_TRUE(waitFor([&] { return a.closed; }));
    QTcpServer again;
    // The port can be bound again, so the listener is really gone.
    EXPECT_TRUE(again.listen(QHostAddress::Any, port));

    send("abc");
    // After close, a send reports no stats at all.
    EXPECT_TRUE(stats.empty());
}

// A device that starts a stream and never reads it, or a host that keeps knocking, must not
// fill the log: the first warning of each kind, then at most one per ten seconds.
TEST_F(StreamerTcpTest, AStreamNobodyReadsAndARefusedHostWarnAFewTimes)
{
    auto& logs = freshLogs();
    const auto start = std::chrono::steady_clock::now();
    streamer.start({0});
    const quint16 port = streamer.serverPort(0);
    // With no client connected, each of the 200 sends is a dropped chunk.
    for (int i = 0; i < 200; ++i)
        send(QByteArray(100, 'x'));
    for (int i = 0; i < 10; ++i) {
        Client stranger(port, QHostAddress("127.0.0.2"));
        ASSERT_TRUE(waitFor([&] { return stranger.closed; }));
    }
    // Every chunk is still counted as dropped.
    EXPECT_EQ(stats.size(), 200u);
    EXPECT_EQ(stats.back(), std::make_pair(0, 100));

    // One line is allowed, plus one per full ten seconds elapsed: for example 3 s gives 1 and 12 s
    // gives 2, since the duration division truncates.
    const auto allowed = size_t(1 + (std::chrono::steady_clock::now() - start) / std::chrono::seconds(10));
    for (const char* text : {"No clients, can't send, port: 0", "Refused stream client 127.0.0.2 on port 0"}) {
        SCOPED_TRACE(text);
        const auto lines = logs.matching(text);
        ASSERT_GE(lines.size(), 1u);
        EXPECT_LE(lines.size(), allowed);
        // The first line must be the bare message, with nothing appended to it.
        EXPECT_EQ(lines.front(), text) << "the text itself is unchanged";
    }
}

TEST_F(StreamerTcpTest, ChunkWithoutClientsIsDroppedAndAnUnlistedPortIsOpened)
{
    auto& logs = freshLogs();
    streamer.start({0});
    // With no client the chunk is dropped, and stats get (0, 100).
    send(QByteArray(100, 'x'));
    EXPECT_GE(logs.count("No clients, can't send, port: 0"), 1u);

    const int other = freeTcpPort();
    // A send to a port that was never passed to start opens a listener on that port.
    send(QByteArray(50, 'y'), other);
    EXPECT_EQ(streamer.serverPort(other), other);
    EXPECT_EQ(stats, (std::vector<std::pair<int, int>>{{0, 100}, {0, 50}}));

    EXPECT_EQ(streamer.packetSize(), 1024);
    streamer.setPacketSize(4000);
    // TCP keeps a packet size of 1024 and ignores setPacketSize.
    EXPECT_EQ(streamer.packetSize(), 1024);
}

TEST_F(StreamerTcpTest, ClientsComingAndGoingCostALineOfEachKindPerPeriod)
{
    // At the info level; from the debug level on every line is written.
    for (const plog::Severity severity : {plog::info, plog::debug}) {
        SCOPED_TRACE(severity);
        auto& logs = freshLogs();
        // Only logger 3's threshold changes for this round.
        plog::get<3>()->setMaxSeverity(severity);
        // A new streamer for each round, so that the first round's rate-limit state cannot silence
        // the second.
        StreamerTcp fresh;
        fresh.setPeerFilter([](const QHostAddress& peer) { return peer == QHostAddress::LocalHost; });
        fresh.start({0});
        const quint16 port = fresh.serverPort(0);
        for (int i = 0; i < 5; ++i) {
            auto client = std::make_unique<Client>(port);
            ASSERT_TRUE(waitFor([&] { return fresh.clientsCount(0) == 1; }));
            // Destroying the client closes its socket, which the streamer sees as a departure.
            client.reset();
            ASSERT_TRUE(waitFor([&] { return fresh.clientsCount(0) == 0; }));
        }
        // Verbose again, so that later tests get every line.
        plog::get<3>()->setMaxSeverity(plog::verbose);
        // At debug level each of the 5 connections and departures is logged. At info level one of
        // each gets through, and the shared count line appears once rather than 10 times.
        const size_t each = severity == plog::debug ? 5u : 1u;
        EXPECT_EQ(logs.count("Client connected to stream server, port: 0"), each);
        EXPECT_EQ(logs.count("Client disconnected from stream server, port: 0"), each);
        // One kind for both counts, after a connection and after a departure.
        EXPECT_EQ(logs.matching("Clients count on port 0: ").size(), severity == plog::debug ? 10u : 1u);
    }
}
