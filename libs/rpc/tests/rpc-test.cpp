#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <future>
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
            return std::make_tuple(data.size(), sum);
        });
        server.bind("slow", [](int ms) {
            std::this_thread::sleep_for(std::chrono::milliseconds(ms));
            return ms;
        });
    }
    rpc::Server server;
};

} // namespace

TEST_F(ServerFixture, TypedRoundTrips)
{
    server.asyncRun(1);
    rpc::Client client("127.0.0.1", server.port());
    EXPECT_EQ(client.call<int>("add", 2, 40), 42);
    EXPECT_EQ(client.call<int>("add", -5, 3), -2);
    EXPECT_EQ(client.call<std::string>("concat", std::string("ab"), std::string("cd")), "abcd");
    auto [x, text] = client.call<std::tuple<uint64_t, std::string>>("pair", uint64_t{1} << 40);
    EXPECT_EQ(x, uint64_t{1} << 40);
    EXPECT_EQ(text, "ok");
    auto nil = client.call<msgpack::object_handle>("nothing");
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
        EXPECT_EQ(client.call<int>("add", 1, 2), 3);
    }
    // A result of the wrong type fails on the caller's side only.
    EXPECT_THROW(client.call<std::string>("add", 1, 2), msgpack::type_error);
    EXPECT_EQ(client.call<int>("add", 1, 2), 3);
}

TEST_F(ServerFixture, StopFromInsideAHandler)
{
    server.bind("exit", [this] { server.stop(); });
    std::thread runner([this] { server.run(); });
    rpc::Client client("127.0.0.1", server.port());
    EXPECT_TRUE(client.send("exit"));
    runner.join();  // run() returns
}

TEST_F(ServerFixture, ConcurrentCallsFromFourThreadsMatchTheirReplies)
{
    server.asyncRun(2);
    rpc::Client client("127.0.0.1", server.port());
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 200; ++i) {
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
    EXPECT_THROW(client.callFor<int>(50ms, "slow", 400), rpc::TimeoutError);
    // The late reply is discarded, not mistaken for the next call's.
    EXPECT_EQ(client.callFor<int>(5s, "add", 1, 2), 3);
}

TEST_F(ServerFixture, EightMegabyteBinaryArgument)
{
    server.asyncRun(1);
    rpc::Client client("127.0.0.1", server.port());
    std::vector<char> data(8 << 20);
    uint64_t sum = 0;
    for (std::size_t i = 0; i < data.size(); ++i) {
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
    EXPECT_THROW(rpc::Server("127.0.0.1", first.port()), std::system_error);
}

TEST(RpcServer, OversizedMessageDropsOnlyThatConnection)
{
    rpc::Server server("127.0.0.1", 0, 1024);
    server.bind("size", [](const std::vector<char>& data) { return data.size(); });
    server.asyncRun(1);
    rpc::Client big("127.0.0.1", server.port());
    EXPECT_THROW(big.callFor(5s, "size", std::vector<char>(4096)), rpc::ConnectionError);
    EXPECT_FALSE(big.isConnected());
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
    EXPECT_EQ(client.call<int>("add", 1, 2), 3);
}

TEST(RpcClient, RefusedConnectThrowsAndCallsAfterADropFailFast)
{
    uint16_t port;
    {
        rpc::Server probe("127.0.0.1", 0);
        port = probe.port();
    }
    EXPECT_THROW(rpc::Client("127.0.0.1", port, 2s), rpc::ConnectionError);

    auto server = std::make_unique<rpc::Server>("127.0.0.1", 0);
    server->bind("add", [](int a, int b) { return a + b; });
    server->asyncRun(1);
    rpc::Client client("127.0.0.1", server->port());
    std::promise<void> dropped;
    client.setDisconnectHandler([&] { dropped.set_value(); });
    EXPECT_EQ(client.call<int>("add", 1, 2), 3);
    server.reset();
    EXPECT_EQ(dropped.get_future().wait_for(5s), std::future_status::ready);
    const auto before = std::chrono::steady_clock::now();
    EXPECT_THROW(client.callFor(10s, "add", 1, 2), rpc::ConnectionError);
    EXPECT_FALSE(client.send("add", 1, 2));
    EXPECT_LT(std::chrono::steady_clock::now() - before, 1s);
}

TEST(RpcClient, KilledPeerFailsAPendingCallAtOnce)
{
    const auto peer = platform::testing::startReadingFirstLine(RPC_TEST_PEER, {"serve"});
    const pid_t pid = peer.pid;
    ASSERT_GT(pid, 0);
    ASSERT_FALSE(peer.firstLine.empty());
    rpc::Client client("127.0.0.1", static_cast<uint16_t>(std::stoi(peer.firstLine)));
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
    waitpid(pid, nullptr, 0);
    const auto failedAt = pending.get();
    ASSERT_NE(failedAt, std::chrono::steady_clock::time_point{});
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(failedAt - killedAt).count();
    std::printf("pending call failed %lld ms after the kill\n", static_cast<long long>(ms));
    EXPECT_LT(ms, 1000);  // about a millisecond here; generous for loaded machines
}

TEST(RpcServer, ConnectionsBeyondTheLimitAreRefused)
{
    rpc::Server server("127.0.0.1", 0);
    server.bind("add", [](int a, int b) { return a + b; });
    server.asyncRun(1);
    asio::io_context io;
    std::vector<std::unique_ptr<asio::ip::tcp::socket>> open;
    for (int i = 0; i < 64; ++i) {
        open.push_back(std::make_unique<asio::ip::tcp::socket>(io));
        open.back()->connect({asio::ip::make_address("127.0.0.1"), server.port()});
    }
    // The server may take a moment to count the last ones in; a refused peer reads EOF.
    bool refused = false;
    for (int attempt = 0; attempt < 50 && !refused; ++attempt) {
        asio::ip::tcp::socket extra(io);
        extra.connect({asio::ip::make_address("127.0.0.1"), server.port()});
        char byte;
        std::error_code ec;
        std::this_thread::sleep_for(20ms);
        extra.non_blocking(true);
        extra.read_some(asio::buffer(&byte, 1), ec);
        refused = ec == asio::error::eof;
    }
    EXPECT_TRUE(refused);
    open.clear();
    // Slots free up as connections close.
    std::this_thread::sleep_for(200ms);
    rpc::Client client("127.0.0.1", server.port());
    EXPECT_EQ(client.call<int>("add", 1, 2), 3);
}
