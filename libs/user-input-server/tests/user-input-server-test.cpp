/*
 * Runs UserInputServer against a loopback client socket and checks what reaches the callback and
 * the log. Each case builds its own server. The callback runs on the worker thread, so results
 * reach the test thread under a mutex and are waited for with a 20-second limit, after which the
 * size checks report whatever arrived. Log lines come from a shared LogLines collector that SetUp
 * empties.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <QByteArray>
#include <QHostAddress>
#include <QUdpSocket>

#include "log-lines.h"
#include "qt-test-loop.h"
#include "user-input-server.h"
#include "plog/Log.h"

namespace {

struct Datagram {
    QByteArray bytes;
    QHostAddress sender;
    quint16 senderPort;
};

// Collects what the worker hands over, so that the test thread can wait for it.
class Inbox {
public:
    UserInputServer::Callback callback()
    {
        // Runs on the worker thread; the bytes are copied at once because the server lends them
        // only for this call.
        return [this](const void* data, size_t size, const QHostAddress& sender, quint16 port) {
            std::lock_guard<std::mutex> lock(mutex_);
            received_.push_back({QByteArray(static_cast<const char*>(data), static_cast<int>(size)), sender, port});
            changed_.notify_all();
        };
    }

    std::vector<Datagram> waitFor(size_t count)
    {
        std::unique_lock<std::mutex> lock(mutex_);
        // Returns after 20 seconds even if fewer have arrived, so a lost datagram fails the size
        // assertion instead of hanging the case.
        changed_.wait_for(lock, std::chrono::seconds(20), [&] { return received_.size() >= count; });
        return received_;
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<Datagram> received_;
};

std::vector<std::string> logLines()
{
    return LogLines<>::instance().lines();
}

class UserInputServerTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        QtTestLoop::app();
        LogLines<>::instance();
    }

    void SetUp() override
    {
        // Each case reads only its own lines, whether or not earlier cases ran in this process.
        LogLines<>::instance().clear();
        // Bound to a system-chosen localhost port, so the sender port the server reports can be
        // compared with client.localPort().
        ASSERT_TRUE(client.bind(QHostAddress(QHostAddress::LocalHost), 0));
    }

    void TearDown() override
    {
        // Restores the severity even when a case lowered it and then left early on a failed
        // assertion, so later cases still see their verbose lines.
        plog::get<0>()->setMaxSeverity(plog::verbose);
    }

    void send(const QByteArray& bytes, quint16 port)
    {
        // An empty datagram reports 0 bytes written, which matches its size.
        ASSERT_EQ(client.writeDatagram(bytes, QHostAddress::LocalHost, port), bytes.size());
    }

    static quint16 freePort()
    {
        QUdpSocket probe;
        // Returns 0 when no port can be bound, which callers assert against. The probe closes on
        // return, which frees the port for the server.
        if (!probe.bind(QHostAddress(QHostAddress::AnyIPv4), 0))
            return 0;
        return probe.localPort();
    }

    QUdpSocket client;
};

} // namespace

TEST_F(UserInputServerTest, DeliversDatagramsInOrderWithTheirSender)
{
    Inbox inbox;
    UserInputServer server;
    // Port 0 lets the system pick; boundPort() then gives the real one.
    server.setPort(0);
    server.setCallback(inbox.callback());
    server.start();
    server.start(); // already running: no second worker, same socket
    const quint16 port = server.boundPort();
    ASSERT_NE(port, 0);

    const QByteArray first("\x01\xAB\x7F", 3);
    // An empty datagram goes through the one-byte minimum buffer that onNewData keeps.
    const QByteArray empty;
    // Forty bytes make a 119-character dump, longer than the 100-char local buffer in deliver, so
    // the heap buffer is used.
    const QByteArray big(40, '\x10');
    send(first, port);
    send(empty, port);
    send(big, port);

    const auto got = inbox.waitFor(3);
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[0].bytes, first);
    EXPECT_EQ(got[1].bytes, empty);
    EXPECT_EQ(got[2].bytes, big);
    for (const auto& d : got) {
        EXPECT_EQ(d.sender, QHostAddress(QHostAddress::LocalHost));
        EXPECT_EQ(d.senderPort, client.localPort());
    }

    const auto lines = logLines();
    auto has = [&](const std::string& text) { return std::find(lines.begin(), lines.end(), text) != lines.end(); };
    EXPECT_TRUE(has("Got user input packet. Size: 3"));
    EXPECT_TRUE(has("Dump: 01 AB 7F"));
    EXPECT_TRUE(has("Got user input packet. Size: 0"));
    // The empty datagram logs a dump with nothing after the prefix.
    EXPECT_TRUE(has("Dump: "));
    std::string bigDump;
    // Builds "10 10 ... 10": forty pairs joined by single spaces.
    for (int i = 0; i < 40; ++i)
        bigDump += i ? " 10" : "10";
    EXPECT_TRUE(has("Dump: " + bigDump));
}

TEST_F(UserInputServerTest, StopsAndStartsAgainOnTheSamePort)
{
    Inbox inbox;
    UserInputServer server;
    const quint16 port = freePort();
    ASSERT_NE(port, 0);
    server.setPort(port);
    server.setCallback(inbox.callback());
    // A stop that follows the start at once must still end the worker; a lost quit request
    // shows here as a hang within a few hundred rounds.
    for (int i = 0; i < 300; ++i) {
        server.start();
        server.stop();
    }
    // A stop on a stopped server does nothing and leaves boundPort() at 0.
    server.stop();
    EXPECT_EQ(server.boundPort(), 0);

    server.start();
    EXPECT_EQ(server.boundPort(), port);
    send("again", port);
    const auto got = inbox.waitFor(1);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].bytes, QByteArray("again"));
}

TEST_F(UserInputServerTest, PortChangeWhileRunningRebinds)
{
    Inbox inbox;
    UserInputServer server;
    server.setPort(0);
    server.setCallback(inbox.callback());
    server.start();
    const quint16 oldPort = server.boundPort();

    const quint16 newPort = freePort();
    ASSERT_NE(newPort, 0);
    ASSERT_NE(newPort, oldPort);
    // setPort on a running server stops it and starts it on the new port before returning.
    server.setPort(newPort);
    EXPECT_EQ(server.port(), newPort);
    EXPECT_EQ(server.boundPort(), newPort);

    // The old port is no longer served, so the only datagram that arrives is the one sent to the
    // new port, though it was sent second.
    send("old", oldPort);
    send("new", newPort);
    const auto got = inbox.waitFor(1);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].bytes, QByteArray("new"));
}

TEST_F(UserInputServerTest, PortTakenThrowsAndLeavesTheServerStopped)
{
    QUdpSocket holder;
    // The holder takes a system-chosen IPv4 port; the server's bind to every address on that port
    // then fails with address in use.
    ASSERT_TRUE(holder.bind(QHostAddress(QHostAddress::AnyIPv4), 0));
    Inbox inbox;
    UserInputServer server;
    server.setCallback(inbox.callback());
    server.setPort(holder.localPort());
    try {
        server.start();
        FAIL() << "start on a taken port must throw";
    } catch (const UserInputServer::BindError& e) {
        EXPECT_STREQ(e.what(), "Error: Can't start. Failed condition:false");
        // The reason is the system's own text for EADDRINUSE, not Qt's error string.
        EXPECT_EQ(e.reason(), "Address already in use");
    }
    EXPECT_EQ(server.boundPort(), 0);
    EXPECT_EQ(server.port(), holder.localPort());

    // Setters on a stopped server do not start it.
    server.setPort(70000);
    EXPECT_EQ(server.boundPort(), 0);
    // 70000 does not fit 16 bits, so the worker refuses it with the EINVAL text; BindError is a
    // runtime_error.
    EXPECT_THROW(server.start(), std::runtime_error);

    const quint16 port = holder.localPort();
    // Closing the holder frees the port, so the same server can bind it now, after two failed
    // starts.
    holder.close();
    server.setPort(port);
    server.start();
    send("free", port);
    EXPECT_EQ(inbox.waitFor(1).size(), 1u);
}

TEST_F(UserInputServerTest, ThrowingCallbackDoesNotStopServing)
{
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<QByteArray> seen;
    UserInputServer server;
    server.setPort(0);
    server.setCallback([&](const void* data, size_t size, const QHostAddress&, quint16) {
        const QByteArray bytes(static_cast<const char*>(data), static_cast<int>(size));
        {
            std::lock_guard<std::mutex> lock(mutex);
            seen.push_back(bytes);
        }
        changed.notify_all();
        // The throw comes after the datagram is recorded; deliver catches and logs it, and the
        // worker goes on to the next datagram.
        if (bytes == "boom")
            throw std::runtime_error("callback failed");
    });
    server.start();
    send("boom", server.boundPort());
    send("after", server.boundPort());

    std::unique_lock<std::mutex> lock(mutex);
    changed.wait_for(lock, std::chrono::seconds(20), [&] { return seen.size() >= 2; });
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[1], QByteArray("after"));
    const auto lines = logLines();
    EXPECT_NE(std::find(lines.begin(), lines.end(), "Exception caught: callback failed"), lines.end());
}

TEST_F(UserInputServerTest, BelowVerboseDatagramsArriveWithoutSizeOrDump)
{
    // Debug is below verbose, so deliver neither logs the size line nor builds the dump.
    plog::get<0>()->setMaxSeverity(plog::debug);
    Inbox inbox;
    UserInputServer server;
    server.setPort(0);
    server.setCallback(inbox.callback());
    server.start();
    send(QByteArray(7, '\x5A'), server.boundPort());
    ASSERT_EQ(inbox.waitFor(1).size(), 1u);
    plog::get<0>()->setMaxSeverity(plog::verbose);

    for (const auto& line : logLines()) {
        EXPECT_EQ(line.rfind("Got user input packet", 0), std::string::npos) << line;
        EXPECT_EQ(line.rfind("Dump: ", 0), std::string::npos) << line;
    }
}

TEST_F(UserInputServerTest, StopReturnsWhileAPeerKeepsSending)
{
    std::atomic<int> delivered{0};
    UserInputServer server;
    server.setPort(0);
    // Slower than the sender, so that the socket never runs dry.
    server.setCallback([&](const void*, size_t, const QHostAddress&, quint16) {
        ++delivered;
        // One millisecond per datagram, against a sender loop with no pause.
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    });
    server.start();
    const quint16 port = server.boundPort();

    std::atomic<bool> sending{true};
    std::thread sender([&] {
        QUdpSocket socket;
        const QByteArray bytes(21, '\0');
        while (sending)
            socket.writeDatagram(bytes, QHostAddress::LocalHost, port);
    });
    // Waiting for five deliveries puts the worker inside its read passes before stop is called.
    while (delivered < 5)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));

    server.stop(); // hangs here if a read pass drains the socket until it is empty
    // The sender keeps writing until stop has returned, so the socket never runs dry while the
    // worker quits.
    sending = false;
    sender.join();
    EXPECT_EQ(server.boundPort(), 0);
}

TEST_F(UserInputServerTest, DatagramsLeftAfterAReadPassFollowInOrder)
{
    std::mutex mutex;
    std::condition_variable changed;
    bool allSent = false;
    std::vector<int> seen;
    UserInputServer server;
    server.setPort(0);
    server.setCallback([&](const void* data, size_t, const QHostAddress&, quint16) {
        std::unique_lock<std::mutex> lock(mutex);
        // The first one holds the worker until every datagram waits in the socket.
        changed.wait(lock, [&] { return allSent; });
        // The first byte carries the send index; 0 to 129 fits in one byte.
        seen.push_back(static_cast<const unsigned char*>(data)[0]);
        changed.notify_all();
    });
    server.start();

    constexpr int count = 130; // more than two read passes
    // At 64 datagrams a pass, 130 arrive as passes of 64, 64 and 2.
    for (int i = 0; i < count; ++i)
        send(QByteArray(1, static_cast<char>(i)), server.boundPort());
    {
        std::lock_guard<std::mutex> lock(mutex);
        allSent = true;
    }
    changed.notify_all();

    std::unique_lock<std::mutex> lock(mutex);
    changed.wait_for(lock, std::chrono::seconds(20), [&] { return seen.size() >= count; });
    ASSERT_EQ(seen.size(), static_cast<size_t>(count));
    // Order must hold across each pass boundary, where onNewData is entered again for the
    // datagrams left in the socket.
    for (int i = 0; i < count; ++i)
        EXPECT_EQ(seen[static_cast<size_t>(i)], i);
}
