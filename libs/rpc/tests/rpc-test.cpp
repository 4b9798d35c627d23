/*
 * End-to-end tests of rpc::Server and rpc::Client over loopback TCP. ServerFixture builds a server
 * on a system-chosen port with handlers for typed arguments, errors and delays, and each test
 * starts its threads with asyncRun or run. PeerMemory instead runs rpc-test-peer in a process of
 * its own, reads its port from the first line it prints, and compares that process's resident
 * memory before and after hostile traffic. The helpers read /proc to find a peer's port, a
 * process's memory and the bytes a server socket has left unread, so a test can wait until the
 * server has taken in what was sent or has stopped reading.
 */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <future>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <asio.hpp>
#include <gtest/gtest.h>

#include "platform/started-program.h"
#include "rpc/client.h"
#include "rpc/server.h"

using namespace std::chrono_literals;

namespace {

struct ServerFixture : ::testing::Test {
    // Port 0: the system picks a free port, which server.port() reads back.
    ServerFixture() : server("127.0.0.1", 0)
    {
        server.bind("add", [](int a, int b) { return a + b; });
        server.bind("concat", [](const std::string& a, const std::string& b) { return a + b; });
        server.bind("pair", [](uint64_t x) { return std::make_tuple(x, std::string("ok")); });
        server.bind("nothing", [] {});
        server.bind("throws", []() -> int { throw std::runtime_error("handler failed"); });
        server.bind("bytes", [](const std::vector<char>& data) {
            uint64_t sum = 0;
            for (char c : data)
                sum += static_cast<unsigned char>(c);
            // Returns the size and the byte sum, so the large-argument test can check that every
            // byte arrived without an 8 MiB reply.
            return std::make_tuple(data.size(), sum);
        });
        // Sleeps for the given milliseconds and returns them, for the timeout test.
        server.bind("slow", [](int ms) {
            std::this_thread::sleep_for(std::chrono::milliseconds(ms));
            return ms;
        });
    }
    rpc::Server server;
};

// The port of the other end of `socket`.
uint16_t peerPort(int socket)
{
    sockaddr_in peer{};
    socklen_t size = sizeof peer;
    // Assumes an IPv4 peer; if getpeername fails, peer stays zeroed and 0 is returned. ntohs turns
    // the network-order port into a host number.
    getpeername(socket, reinterpret_cast<sockaddr*>(&peer), &size);
    return ntohs(peer.sin_port);
}

// Resident memory of process `pid` in KiB, from /proc.
long rssKb(pid_t pid)
{
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        // The line reads like "VmRSS:   1234 kB"; stol skips the spaces after the prefix and stops
        // at " kB". The function returns -1 when the file or the line is missing, for example once
        // the process is gone.
        if (line.rfind("VmRSS:", 0) == 0)
            return std::stol(line.substr(6));
    }
    return -1;
}

// Bytes the server has not read yet from the connections of `clientPorts` to `serverPort`
// (its sockets' receive queues in /proc/net/tcp).
long unreadByServer(uint16_t serverPort, const std::vector<uint16_t>& clientPorts)
{
    std::ifstream table("/proc/net/tcp");
    std::string line;
    // Skips the header line.
    std::getline(table, line);
    long unread = 0;
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        std::string slot, local, remote, state, queues;
        // Each row gives the local and remote addresses as hex IP:port, then tx_queue:rx_queue in
        // hex; the rx_queue of a server socket is what it received and has not yet read.
        fields >> slot >> local >> remote >> state >> queues;
        const auto port = [](const std::string& address) {
            // Ports are in hex: "0100007F:1F90" gives 0x1F90 = 8080.
            return static_cast<uint16_t>(std::stoul(address.substr(address.find(':') + 1), nullptr, 16));
        };
        // Rows with the server's port as local port are its accepted sockets; each is matched to
        // the clients by remote port. Only /proc/net/tcp is read, so only IPv4 connections count.
        if (port(local) != serverPort)
            continue;
        for (uint16_t client : clientPorts) {
            if (port(remote) == client)
                unread += std::stol(queues.substr(queues.find(':') + 1), nullptr, 16);
        }
    }
    return unread;
}

// Waits until the server has read everything the clients sent (and, when `sent` is given,
// until it reached `total`), or has stopped reading: nothing moved for a second. Bounded
// at 20 s.
void waitForServerToReadOrStop(uint16_t serverPort, const std::vector<uint16_t>& clientPorts,
                               const std::atomic<std::size_t>* sent = nullptr, std::size_t total = 0)
{
    // lastUnread starts at -1, so the first round always counts as movement and nothing returns
    // before a second sample.
    long lastUnread = -1;
    std::size_t lastSent = 0;
    int still = 0;
    // At most 400 rounds of 50 ms (20 s); 20 still rounds in a row (1 s) end the wait early, as a
    // server that stopped reading.
    for (int round = 0; round < 400 && still < 20; ++round) {
        const long unread = unreadByServer(serverPort, clientPorts);
        const std::size_t nowSent = sent ? sent->load() : 0;
        const bool moved = unread != lastUnread || nowSent != lastSent;
        // Done only when nothing is unread, nothing changed since the last sample and the writer
        // reached total; with no counter, nowSent and total are both 0.
        if (unread == 0 && !moved && nowSent >= total)
            return;
        still = moved ? 0 : still + 1;
        lastUnread = unread;
        lastSent = nowSent;
        std::this_thread::sleep_for(50ms);
    }
}

// The test peer serving on a port of its own, in its own process, so that its memory can
// be watched; a client of ours is connected and has had one answer.
struct PeerMemory : ::testing::Test {
    void SetUp() override
    {
        // The first line the peer prints is its port; a missing line fails the setup with the
        // start's problem text.
        const auto started = platform::testing::startReadingFirstLine(RPC_TEST_PEER, {"serve"});
        pid = started.pid;
        ASSERT_GT(pid, 0) << started.problem;
        ASSERT_FALSE(started.firstLine.empty()) << started.problem;
        port = static_cast<uint16_t>(std::stoi(started.firstLine));
        client = std::make_unique<rpc::Client>("127.0.0.1", port);
        // One call before the baseline, so the connection's own buffers are already counted in
        // before.
        ASSERT_EQ(client->call<int>("add", 1, 2), 3);
        before = rssKb(pid);
    }
    void TearDown() override
    {
        // The client is closed before the peer is killed; waitpid reaps the peer so it is not left
        // as a zombie.
        client.reset();
        if (pid > 0) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
    }
    // Once the server still answers: how much its resident memory grew since SetUp.
    long grownKb(const char* what)
    {
        // The call first shows the server still serves, so the growth figure comes from a live
        // process.
        EXPECT_EQ(client->call<int>("add", 2, 2), 4);
        const long grown = rssKb(pid) - before;
        std::printf("the server's memory grew by %ld KiB for %s\n", grown, what);
        return grown;
    }

    pid_t pid = -1;
    uint16_t port = 0;
    std::unique_ptr<rpc::Client> client;
    long before = 0;
};

} // namespace

TEST_F(ServerFixture, TypedRoundTrips)
{
    // One worker thread runs the server's io_context while this thread acts as the client.
    server.asyncRun(1);
    rpc::Client client("127.0.0.1", server.port());
    EXPECT_EQ(client.call<int>("add", 2, 40), 42);
    EXPECT_EQ(client.call<int>("add", -5, 3), -2);
    EXPECT_EQ(client.call<std::string>("concat", std::string("ab"), std::string("cd")), "abcd");
    // 1 << 40 does not fit in 32 bits, so the round trip checks that a uint64_t survives whole.
    auto [x, text] = client.call<std::tuple<uint64_t, std::string>>("pair", uint64_t{1} << 40);
    EXPECT_EQ(x, uint64_t{1} << 40);
    EXPECT_EQ(text, "ok");
    auto nil = client.call<msgpack::object_handle>("nothing");
    // A handler returning void answers with nil.
    EXPECT_EQ(nil.get().type, msgpack::type::NIL);
    EXPECT_TRUE(client.send("nothing"));
    EXPECT_TRUE(client.notify("add", 1, 2));
    EXPECT_EQ(client.call<int>("add", 1, 1), 2);  // the connection survives both
}

TEST_F(ServerFixture, BadCallsBecomeErrorRepliesAndServingGoesOn)
{
    server.asyncRun(1);
    rpc::Client client("127.0.0.1", server.port());
    struct Case {
        const char* what;
        std::function<void()> call;
        const char* text;
    };
    // Error texts are compared exactly; "unknown function" comes from the server's dispatch when
    // no handler is bound under the name.
    const Case cases[] = {
        {"unknown", [&] { client.call("missing", 1); }, "unknown function 'missing'"},
        {"too few", [&] { client.call("add", 1); }, "wrong argument count: expected 2, got 1"},
        {"too many", [&] { client.call("add", 1, 2, 3); }, "wrong argument count: expected 2, got 3"},
        {"type", [&] { client.call("add", std::string("x"), 2); }, "argument 1 has the wrong type"},
        {"throwing handler", [&] { client.call("throws"); }, "handler failed"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        try {
            c.call();
            ADD_FAILURE() << "no error";
        } catch (const rpc::RpcError& e) {
            EXPECT_STREQ(e.what(), c.text);
        }
        // After each error reply, the same connection still serves a good call.
        EXPECT_EQ(client.call<int>("add", 1, 2), 3);
    }
    // A result of the wrong type fails on the caller's side only.
    EXPECT_THROW(client.call<std::string>("add", 1, 2), msgpack::type_error);
    EXPECT_EQ(client.call<int>("add", 1, 2), 3);
}

TEST_F(ServerFixture, StopFromInsideAHandler)
{
    // stop() is called from the worker thread that runs this handler and stops the io_context that
    // run() is driving.
    server.bind("exit", [this] { server.stop(); });
    // run() gets a thread of its own; if stop() did not make it return, the join below would hang
    // the test.
    std::thread runner([this] { server.run(); });
    rpc::Client client("127.0.0.1", server.port());
    EXPECT_TRUE(client.send("exit"));
    runner.join();  // run() returns
}

TEST_F(ServerFixture, ConcurrentCallsFromFourThreadsMatchTheirReplies)
{
    // Two server workers, and one client shared by four threads.
    server.asyncRun(2);
    rpc::Client client("127.0.0.1", server.port());
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 200; ++i) {
                // Each call's expected result is unique, e.g. t = 3 and i = 7 give 3007, so a
                // reply delivered to the wrong caller is counted.
                if (client.call<int>("add", t * 1000, i) != t * 1000 + i)
                    ++wrong;
            }
        });
    }
    for (auto& thread : threads)
        thread.join();
    EXPECT_EQ(wrong.load(), 0);
}

TEST_F(ServerFixture, TimeOutLeavesTheClientUsable)
{
    server.asyncRun(1);
    rpc::Client client("127.0.0.1", server.port());
    // The 50 ms deadline passes long before the 400 ms handler replies.
    EXPECT_THROW(client.callFor<int>(50ms, "slow", 400), rpc::TimeoutError);
    // The late reply is discarded, not mistaken for the next call's.
    EXPECT_EQ(client.callFor<int>(5s, "add", 1, 2), 3);
}

TEST_F(ServerFixture, EightMegabyteBinaryArgument)
{
    server.asyncRun(1);
    rpc::Client client("127.0.0.1", server.port());
    // 8 << 20 bytes is 8 MiB, far more than a socket's buffers hold, so the argument arrives over
    // many reads.
    std::vector<char> data(8 << 20);
    uint64_t sum = 0;
    for (std::size_t i = 0; i < data.size(); ++i) {
        // i * 7 cast to char gives a repeating pattern; summing as unsigned char keeps the sum
        // independent of whether char is signed.
        data[i] = static_cast<char>(i * 7);
        sum += static_cast<unsigned char>(data[i]);
    }
    auto [size, got] = client.callFor<std::tuple<std::size_t, uint64_t>>(20s, "bytes", data);
    EXPECT_EQ(size, data.size());
    EXPECT_EQ(got, sum);
}

TEST(RpcServer, PortInUseThrowsSystemError)
{
    rpc::Server first("127.0.0.1", 0);
    // The second server's bind fails on a port a listening acceptor already holds, and the
    // system_error comes out of the Server constructor.
    EXPECT_THROW(rpc::Server("127.0.0.1", first.port()), std::system_error);
}

TEST(RpcServer, OversizedMessageDropsOnlyThatConnection)
{
    // A 1024-byte message limit: the 4096-byte argument breaks it, so the server's reader throws
    // and that session is closed, which the client sees as a ConnectionError.
    rpc::Server server("127.0.0.1", 0, 1024);
    server.bind("size", [](const std::vector<char>& data) { return data.size(); });
    server.asyncRun(1);
    rpc::Client big("127.0.0.1", server.port());
    EXPECT_THROW(big.callFor(5s, "size", std::vector<char>(4096)), rpc::ConnectionError);
    EXPECT_FALSE(big.isConnected());
    // A new connection to the same server is not affected.
    rpc::Client small("127.0.0.1", server.port());
    EXPECT_EQ(small.call<std::size_t>("size", std::vector<char>(100)), 100u);
}

TEST(RpcServer, GarbageAndHostileHeadersCloseTheConnection)
{
    rpc::Server server("127.0.0.1", 0);
    server.bind("add", [](int a, int b) { return a + b; });
    server.asyncRun(1);
    const std::vector<std::string> inputs = {
        std::string("\xc1", 1),                     // never-used type byte
        std::string("\xdd\xff\xff\xff\xff", 5),     // array of 4G elements
        std::string("\xc6\xff\xff\xff\xff", 5),     // 4 GB binary
        std::string(100, '\x91'),                   // nesting beyond the depth limit
    };
    // Each input goes over a raw socket with no client; the server must close the connection, so
    // the one-byte read ends in EOF instead of blocking.
    for (const auto& input : inputs) {
        asio::io_context io;
        asio::ip::tcp::socket socket(io);
        socket.connect({asio::ip::make_address("127.0.0.1"), server.port()});
        asio::write(socket, asio::buffer(input));
        char byte;
        std::error_code ec;
        socket.read_some(asio::buffer(&byte, 1), ec);
        EXPECT_EQ(ec, asio::error::eof);
    }
    rpc::Client client("127.0.0.1", server.port());
    // Afterwards the server still serves a well-behaved client.
    EXPECT_EQ(client.call<int>("add", 1, 2), 3);
}

TEST(RpcClient, RefusedConnectThrowsAndCallsAfterADropFailFast)
{
    uint16_t port;
    {
        // The probe server is destroyed at the end of the block, leaving a port where nothing
        // listens, so the connect is refused.
        rpc::Server probe("127.0.0.1", 0);
        port = probe.port();
    }
    EXPECT_THROW(rpc::Client("127.0.0.1", port, 2s), rpc::ConnectionError);

    auto server = std::make_unique<rpc::Server>("127.0.0.1", 0);
    server->bind("add", [](int a, int b) { return a + b; });
    server->asyncRun(1);
    rpc::Client client("127.0.0.1", server->port());
    std::promise<void> dropped;
    // The handler fires when the client sees the connection drop; the promise lets the test wait
    // for it.
    client.setDisconnectHandler([&] { dropped.set_value(); });
    EXPECT_EQ(client.call<int>("add", 1, 2), 3);
    server.reset();
    EXPECT_EQ(dropped.get_future().wait_for(5s), std::future_status::ready);
    const auto before = std::chrono::steady_clock::now();
    // After the drop, the call must fail at once rather than wait out the 10 s timeout; the check
    // below holds both failures to under 1 s.
    EXPECT_THROW(client.callFor(10s, "add", 1, 2), rpc::ConnectionError);
    EXPECT_FALSE(client.send("add", 1, 2));
    EXPECT_LT(std::chrono::steady_clock::now() - before, 1s);
}

TEST(RpcClient, AServerTheFilterRefusesIsSentNothing)
{
    asio::io_context io;
    // A bare acceptor that never speaks RPC; the client's filter refuses it before anything is
    // sent.
    asio::ip::tcp::acceptor acceptor(io, {asio::ip::make_address("127.0.0.1"), 0});
    const uint16_t port = acceptor.local_endpoint().port();
    for (const bool throws : {false, true}) {
        SCOPED_TRACE(throws ? "the filter throws" : "the filter refuses");
        uint16_t seen = 0;
        // seen records the other end's port as the filter's socket gives it, showing the filter
        // ran on the connected socket.
        const auto filter = [&](int socket) {
            seen = peerPort(socket);
            if (throws)
                throw std::runtime_error("cannot tell");
            return false;
        };
        try {
            rpc::Client client("127.0.0.1", port, filter);
            ADD_FAILURE() << "no error";
        } catch (const rpc::ConnectionError& e) {
            EXPECT_EQ(e.what(), "rpc: refused the server at 127.0.0.1:" + std::to_string(port)
                                    + ": it does not belong to this user");
        }
        EXPECT_EQ(seen, port);
        // The connection was made, then closed without a byte.
        asio::ip::tcp::socket accepted = acceptor.accept();
        char byte;
        std::error_code ec;
        accepted.read_some(asio::buffer(&byte, 1), ec);
        EXPECT_EQ(ec, asio::error::eof);
    }
}

TEST(RpcClient, AServerTheFilterAdmitsIsServed)
{
    rpc::Server server("127.0.0.1", 0);
    server.bind("add", [](int a, int b) { return a + b; });
    server.asyncRun(1);
    std::vector<uint16_t> seen;
    // The filter admits each server it is asked about and records its port.
    rpc::Client client("127.0.0.1", server.port(), [&](int socket) {
        seen.push_back(peerPort(socket));
        return true;
    });
    EXPECT_EQ(client.call<int>("add", 1, 2), 3);
    // The filter was asked exactly once, about the server's port.
    EXPECT_EQ(seen, std::vector<uint16_t>{server.port()});
}

TEST(RpcClient, KilledPeerFailsAPendingCallAtOnce)
{
    const auto peer = platform::testing::startReadingFirstLine(RPC_TEST_PEER, {"serve"});
    const pid_t pid = peer.pid;
    ASSERT_GT(pid, 0) << peer.problem;
    ASSERT_FALSE(peer.firstLine.empty()) << peer.problem;
    rpc::Client client("127.0.0.1", static_cast<uint16_t>(std::stoi(peer.firstLine)));
    // The call runs on another thread and returns the time it failed with ConnectionError, or a
    // zero time point if the call returned; other exceptions reach pending.get().
    auto pending = std::async(std::launch::async, [&] {
        try {
            client.callFor(30s, "hang");
        } catch (const rpc::ConnectionError&) {
            return std::chrono::steady_clock::now();
        }
        return std::chrono::steady_clock::time_point{};
    });
    std::this_thread::sleep_for(200ms);  // the call is in the peer's handler
    const auto killedAt = std::chrono::steady_clock::now();
    kill(pid, SIGKILL);
    // waitpid makes sure the process is gone before the failure is timed.
    waitpid(pid, nullptr, 0);
    const auto failedAt = pending.get();
    ASSERT_NE(failedAt, std::chrono::steady_clock::time_point{});
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(failedAt - killedAt).count();
    std::printf("pending call failed %lld ms after the kill\n", static_cast<long long>(ms));
    // Far below the call's 30 s timeout, so the failure came from the closed connection.
    EXPECT_LT(ms, 1000);  // about a millisecond here; generous for loaded machines
}

TEST(RpcServer, ConnectionsBeyondTheLimitAreRefused)
{
    rpc::Server server("127.0.0.1", 0);
    server.bind("add", [](int a, int b) { return a + b; });
    server.asyncRun(1);
    asio::io_context io;
    std::vector<std::unique_ptr<asio::ip::tcp::socket>> open;
    // 64 is the server's connection limit; these raw sockets take every place.
    for (int i = 0; i < 64; ++i) {
        open.push_back(std::make_unique<asio::ip::tcp::socket>(io));
        open.back()->connect({asio::ip::make_address("127.0.0.1"), server.port()});
    }
    // The server may take a while to count the last ones in (on a busy machine, seconds);
    // a refused peer reads EOF.
    bool refused = false;
    for (const auto deadline = std::chrono::steady_clock::now() + 60s;
         !refused && std::chrono::steady_clock::now() < deadline;) {
        asio::ip::tcp::socket extra(io);
        extra.connect({asio::ip::make_address("127.0.0.1"), server.port()});
        char byte;
        std::error_code ec;
        std::this_thread::sleep_for(20ms);
        // A non-blocking read: EOF means the server closed the extra connection; any other result
        // means it is still open, and the socket closes as it leaves scope before the next try.
        extra.non_blocking(true);
        extra.read_some(asio::buffer(&byte, 1), ec);
        refused = ec == asio::error::eof;
    }
    EXPECT_TRUE(refused);
    // Closing these sockets makes each session's read fail; the session closes, and the count
    // drops as each session is destroyed.
    open.clear();
    // Slots free up as the server learns that connections closed.
    int sum = 0;
    for (const auto deadline = std::chrono::steady_clock::now() + 60s;
         sum == 0 && std::chrono::steady_clock::now() < deadline;) {
        // While places are still taken, the connect or the call throws, and the loop retries every
        // 50 ms until the deadline.
        try {
            rpc::Client client("127.0.0.1", server.port());
            sum = client.call<int>("add", 1, 2);
        } catch (const std::exception&) {
            std::this_thread::sleep_for(50ms);
        }
    }
    EXPECT_EQ(sum, 3);
}

TEST_F(PeerMemory, AnnouncedPayloadsTakeNoMemoryBeforeTheyArrive)
{
    // Sixteen connections each announce a binary just under the 64 MiB limit, and stop.
    const uint32_t announced = (uint32_t{64} << 20) - 64;
    const char header[] = {'\xc6', char(announced >> 24), char(announced >> 16), char(announced >> 8),
                           char(announced)};
    asio::io_context io;
    std::vector<std::unique_ptr<asio::ip::tcp::socket>> sockets;
    std::vector<uint16_t> ports;
    for (int i = 0; i < 16; ++i) {
        sockets.push_back(std::make_unique<asio::ip::tcp::socket>(io));
        sockets.back()->connect({asio::ip::make_address("127.0.0.1"), port});
        // Only the five header bytes are sent.
        asio::write(*sockets.back(), asio::buffer(header, sizeof header));
        ports.push_back(sockets.back()->local_endpoint().port());
    }
    waitForServerToReadOrStop(port, ports);
    // Nothing left unread shows the server took in each header rather than stopping at it.
    EXPECT_EQ(unreadByServer(port, ports), 0);
    // Less growth than a single announced payload, though sixteen were announced.
    EXPECT_LT(grownKb("16 announced 64 MiB payloads"), 64 * 1024);  // not even one of them
}

TEST_F(PeerMemory, RepliesPilingUpForAPeerThatDoesNotReadAreBounded)
{
    // A peer with a small receive window that never reads: 8 MiB of echoes fill the
    // kernel's buffers, then 20000 requests with five-byte replies follow.
    asio::io_context io;
    asio::ip::tcp::socket flooder(io);
    flooder.open(asio::ip::tcp::v4());
    // Set before connect, so the small receive window applies from the handshake on.
    flooder.set_option(asio::socket_base::receive_buffer_size(4096));
    flooder.connect({asio::ip::make_address("127.0.0.1"), port});
    msgpack::sbuffer requests;
    msgpack::packer<msgpack::sbuffer> packer(requests);
    const std::string text(64 * 1024, 'e');
    uint32_t id = 1;
    for (int i = 0; i < 128; ++i)
        packer.pack_array(4).pack(0).pack(id++).pack(std::string("echo")).pack(std::make_tuple(text));
    for (int i = 0; i < 20000; ++i)
        packer.pack_array(4).pack(0).pack(id++).pack(std::string("add")).pack(std::make_tuple(i, 1));
    // Blocks once the server stops reading; the shut-down below releases it.
    std::atomic<std::size_t> sent{0};
    // Writes in 64 KiB chunks; asio::write reports the bytes written even when it fails, so sent
    // stays accurate for the waiting thread.
    std::thread writer([&] {
        std::error_code ec;
        while (!ec && sent < requests.size()) {
            const std::size_t chunk = std::min<std::size_t>(requests.size() - sent, 64 * 1024);
            sent += asio::write(flooder, asio::buffer(requests.data() + sent, chunk), ec);
        }
    });
    // Waits until every request was read or the server paused reading.
    waitForServerToReadOrStop(port, {flooder.local_endpoint().port()}, &sent, requests.size());
    EXPECT_LT(grownKb("a peer that does not read"), 64 * 1024);
    ::shutdown(flooder.native_handle(), SHUT_RDWR);
    // The shutdown above makes the blocked write fail, so the writer ends; joining before it would
    // wait forever.
    writer.join();
}

TEST(RpcServer, AReplyBeyondTheMessageSizeCutsTheConnection)
{
    // A 1024-byte server limit; the client accepts up to 1 MiB, so any cut comes from the server.
    rpc::Server server("127.0.0.1", 0, 1024);
    server.bind("text", [](int size) { return std::string(static_cast<std::size_t>(size), 't'); });
    server.asyncRun(1);
    rpc::Client client("127.0.0.1", server.port(), rpc::Client::kDefaultConnectTimeout, 1 << 20);
    EXPECT_EQ(client.call<std::string>("text", 900).size(), 900u);
    // A 307200-character reply is queued as at least that many bytes plus 128, above 262144 + 1024
    // = 263168, so the server closes the connection; the 900-character reply stays far below that.
    EXPECT_THROW(client.call<std::string>("text", 300 * 1024), rpc::ConnectionError);
}

TEST(RpcServer, ConnectionsTheFilterRefusesCloseAtOnceAndLeaveTheLimitFree)
{
    rpc::Server server("127.0.0.1", 0);
    server.bind("add", [](int a, int b) { return a + b; });
    std::atomic<bool> admit{false};
    std::mutex mutex;
    std::vector<uint16_t> seenPorts;  // the peers' ports, as the filter's sockets give them
    // The filter runs on the server's worker thread, so the mutex guards seenPorts against the
    // test thread.
    server.setConnectionFilter([&](int socket) {
        const uint16_t port = peerPort(socket);
        std::lock_guard<std::mutex> lock(mutex);
        seenPorts.push_back(port);
        return admit.load();
    });
    server.asyncRun(1);

    asio::io_context io;
    std::vector<std::unique_ptr<asio::ip::tcp::socket>> refused;
    // Seventy is more than the 64 places.
    for (int i = 0; i < 70; ++i) {
        refused.push_back(std::make_unique<asio::ip::tcp::socket>(io));
        refused.back()->connect({asio::ip::make_address("127.0.0.1"), server.port()});
        char byte;
        std::error_code ec;
        // EOF shows the server closed the refused connection; the filter ran before that close, so
        // seenPorts already holds this peer.
        refused.back()->read_some(asio::buffer(&byte, 1), ec);
        EXPECT_EQ(ec, asio::error::eof);
        std::lock_guard<std::mutex> lock(mutex);
        ASSERT_EQ(seenPorts.size(), std::size_t(i + 1));
        EXPECT_EQ(seenPorts.back(), refused.back()->local_endpoint().port());
    }
    // Seventy refused, and none of them took one of the 64 places.
    admit = true;
    // With admit now true, a client is still served after the refusals, so the refused connections
    // took no place.
    rpc::Client client("127.0.0.1", server.port());
    EXPECT_EQ(client.call<int>("add", 1, 2), 3);
}
