// Memory a peer could pin through the control connection. A binary of its own: its
// resident-size check needs a small AddressSanitizer quarantine, which the other
// control-server tests should not run with.
#include <malloc.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <QByteArray>
#include <QJsonValue>
#include <QTcpSocket>

#include "control-server.h"
#include "control-server-json-filter.h"
#include "control-server-protocol.h"
#include "host-shares.h"
#include "platform/allocator-calls.h"
#include "platform/heap-in-use.h"
#include "qt-test-loop.h"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#define VELMOR_ASAN 1
// Freed memory waits in the quarantine (256 MB by default) before it is reused, which
// would hide any trend in the resident size.
extern "C" const char* __asan_default_options()
{
    return "quarantine_size_mb=4";
}
#endif

namespace {

using QtTestLoop::app;
using QtTestLoop::waitFor;

long residentKiB()
{
    return platform::testing::statusKiB("VmRSS");
}

// A request whose member "a" comes twice, first with an array of `n` numbers: the
// parser's own handling of the overridden array is what used to keep memory.
QByteArray duplicateKeyRequest(int n)
{
    QByteArray request = R"({"cmd":"ping","a":[)";
    for (int i = 0; i < n; ++i)
        request += (i ? ",1" : "1");
    request += R"(],"a":1})";
    return request;
}

} // namespace

TEST(ControlServerMemory, DuplicateKeysLeaveNothingBehind)
{
#ifndef VELMOR_ASAN
    GTEST_SKIP() << "needs LeakSanitizer";
#else
    std::ifstream fixture(CONTROL_SERVER_TEST_DATA "/duplicate-cmd-nested-value.json");
    const std::string found((std::istreambuf_iterator<char>(fixture)), std::istreambuf_iterator<char>());
    ASSERT_FALSE(found.empty());
    // Plain values first and a container last, in an object too large for the parser's
    // own handling of repeated names.
    std::string many = "{";
    for (int i = 0; i < 20; ++i)
        many += R"("a":"s",)";
    many += R"("a":{"b":[1,{"c":2}]}})";
    const std::string shapes[] = {
        R"({"cmd":"ping","a":[1],"a":1})",
        R"({"cmd":"ping","a":{"b":[1],"b":{}},"a":[2],"a":3})",
        R"([{"x":{"y":[1]},"\u0078":2,"\x":[3]}, {"z":[1],"z":1}])",
        R"({"q":[1],"q":0} trailing)",
        // Names the parser reads as one though one is written as a lone surrogate or
        // with a backslash before a byte >= 0x80.
        "{\"\\ud800\":[1,{\"a\":[2]}],\"\xEF\xBF\xBD\":2}",
        "{\"\\\xC3\":[1,{\"a\":[2]}],\"\\ud7bf\\udfc3\":2}",
        R"([{"a":[1],"a":1}, x])",
        found,
        many,
    };
    for (int round = 0; round < 100; ++round) {
        ControlServerJsonFilter filter;
        for (const std::string& shape : shapes) {
            filter.write(shape.data(), int(shape.size()));
            while (filter.read()) {
            }
            filter.takeAllPrintable();  // what the parse time-out does, or the next shape waits behind this one
        }
    }
    EXPECT_EQ(__lsan_do_recoverable_leak_check(), 0);
#endif
}

TEST(ControlServerMemory, ResidentSizeStaysFlatOverDuplicateKeyRequests)
{
    app();
    ControlServer server;
    server.setPort(0);
    server.setEnabled(true);
    ASSERT_TRUE(server.enabled());

    QTcpSocket client;
    int answers = 0;
    QByteArray pending;
    QObject::connect(&client, &QTcpSocket::readyRead, [&] {
        pending += client.readAll();
        // Each indented answer ends with a closing brace alone on its line.
        for (int at; (at = pending.indexOf("\n}\n")) >= 0; pending.remove(0, at + 3))
            ++answers;
    });
    client.connectToHost(QHostAddress::LocalHost, quint16(server.listeningPort()));
    ASSERT_TRUE(waitFor([&] { return client.state() == QAbstractSocket::ConnectedState; }));

    const QByteArray request = duplicateKeyRequest(101);
    constexpr int batch = 100;
    QByteArray burst;
    for (int i = 0; i < batch; ++i)
        burst += request;
    const auto run = [&](int requests) {
        for (int sent = 0; sent < requests; sent += batch) {
            client.write(burst);
            const int expected = answers + batch;
            if (!waitFor([&] { return answers >= expected; }, 30000))
                return false;
        }
        return true;
    };

    // Buffers and caches settle first; then 50,000 requests must not add more than
    // noise (leaking ~2 KB each, they used to add about 100 MB).
    ASSERT_TRUE(run(5000));
    const long before = residentKiB();
    ASSERT_TRUE(run(50000));
    const long grown = residentKiB() - before;
    EXPECT_LT(grown, 24 * 1024) << "resident size grew by " << grown << " KiB";
    server.setEnabled(false);
}

namespace {

// `count` items made by `item(i)`, joined by commas between `open` and `close`.
template <typename Item>
QByteArray joined(const char* open, int count, Item item, const char* close)
{
    QByteArray text = open;
    for (int i = 0; i < count; ++i)
        text += (i ? "," : "") + item(i);
    return text + close;
}

QByteArray number(int i)
{
    return QByteArray::number(i);
}

#ifndef VELMOR_ASAN
// The pages of the main heap that hold no block but stay resident: what a trim hands
// back. glibc's figures (a sanitizer's allocator keeps its own).
qint64 residentFreeHeapBytes()
{
    std::ifstream maps("/proc/self/smaps");
    std::string line;
    bool heap = false;
    while (std::getline(maps, line)) {
        if (line.size() > 7 && line.compare(line.size() - 7, 7, " [heap]") == 0)
            heap = true;
        else if (heap && line.rfind("Rss:", 0) == 0)
            return std::stoll(line.substr(4)) * 1024 - qint64(::mallinfo2().uordblks);
    }
    return 0;
}
#endif

} // namespace

// A handled request is kept for later answers as its compact text, whatever it is made of:
// a parsed tree of containers costs several times its text, and the budget counts the
// text. What is held is measured on the heap, not asked of the code.
TEST(ControlServerMemory, AHandledRequestOfAnyKindIsHeldAsItsCompactText)
{
    const auto string = [](int i) { return "\"s" + QByteArray::number(i) + "\""; };
    const auto mixed = [](int i) {
        return R"({"n":)" + joined("[", 60, number, "]") + R"(,"s":"text)" + QByteArray::number(i) +
            R"(","t":true,"f":false,"z":null,"x":-1.5})";
    };
    // Fourteen levels of arrays with numbers at each, as deep as a request may go.
    const auto deep = [](int) {
        QByteArray chain = joined("[", 20, number, "]");
        for (int level = 0; level < 13; ++level)
            chain = "[" + chain + "," + joined("", 20, number, "") + "]";
        return chain;
    };
    constexpr int values = ControlServerJsonFilter::maxSeparators + 1;
    const struct {
        const char* what;
        QByteArray text;
    } kinds[] = {
        // As many values as a request may hold (ControlServerJsonFilter::maxSeparators commas).
        {"an array of numbers", joined("[", values, number, "]")},
        {"an array of strings", joined("[", values, string, "]")},
        {"an array of objects of every kind", joined("[", 100, mixed, "]")},
        {"arrays nested deep", joined("[", 25, deep, "]")},
        {"an object of many members",
         joined(R"({"cmd":"stream-stop",)", values - 1, [](int i) { return R"("m)" + number(i) + R"(":)" + number(i); }, "}")},
        {"an object with a long string", R"({"cmd":"stream-stop","context":")" + QByteArray(500000, 'x') + R"("})"},
    };
    ControlServerProtocol protocol;
    const auto handle = [&protocol](const QByteArray& text) {
        ControlServerJsonFilter filter;
        filter.write(text.constData(), int(text.size()));
        const std::optional<QJsonValue> value = filter.read();
        ASSERT_TRUE(value) << text.left(200).toStdString();
        protocol.handle(*value);
    };
    // The first requests' own costs (the filter's key, the log throttles, the thread's answer
    // buffer, which grows once to the largest answer and is reused) come first.
    for (const auto& kind : kinds)
        handle(kind.text);
    // Allocator rounding and block headers.
    constexpr qint64 slack = 64 << 10;
    for (const auto& kind : kinds) {
        SCOPED_TRACE(kind.what);
        ASSERT_GT(kind.text.size(), 8 * ControlServerProtocol::maxKeptTreeBytes);
        ASSERT_LT(kind.text.size(), ControlServerJsonFilter::maxBufferedBytes);
        handle(R"({"cmd":"ping"})");
        const qint64 before = qint64(platform::testing::heapInUse());
        handle(kind.text);
        const qint64 held = qint64(platform::testing::heapInUse()) - before;
        EXPECT_LE(held, kind.text.size() + kind.text.size() / 4 + slack)
            << kind.text.size() << " bytes of text held as " << held;
        EXPECT_LE(held, protocol.heldBytes() + slack) << "the budget counts " << protocol.heldBytes();
    }
}

// A connection that held large requests leaves megabytes of freed blocks (the parsed
// trees) in the middle of the heap; once it lets go, whether it goes on or closes, those
// pages go back to the system.
TEST(ControlServerMemory, TheHeapIsHandedBackAfterALargeHoldIsLetGo)
{
    app();
    const QByteArray large =
        R"({"cmd":"ping","context":)" +
        joined("[", ControlServerJsonFilter::maxSeparators - 1,
               [](int i) { return '"' + QByteArray(38, char('a' + i % 26)) + '"'; }, "]") +
        "}";
    ASSERT_GE(large.size(), HostShares::largeHoldBytes);
    const struct {
        const char* what;
        QByteArray sent;
        bool closes;
    } cases[] = {
        {"large requests answered, the connection open", large + large + large, false},
        {"large requests, the last cut off by its connection's end", large + large + large.left(large.size() - 1),
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // A server of its own: no hand-back that an earlier case asked for is still due.
        ControlServer server;
        server.setPort(0);
        server.setEnabled(true);
        ASSERT_TRUE(server.enabled());
        const int trims = platform::testing::trimsAsked();
        QTcpSocket peer;
        QByteArray received;
        QObject::connect(&peer, &QTcpSocket::readyRead, [&] { received += peer.readAll(); });
        peer.connectToHost(QHostAddress::LocalHost, quint16(server.listeningPort()));
        ASSERT_TRUE(waitFor([&] { return peer.state() == QAbstractSocket::ConnectedState; }));
        peer.write(c.sent);
        // On a busy machine the cut-off request may be answered too, as one that stopped
        // coming: the hand-back is due either way.
        ASSERT_TRUE(waitFor([&] { return received.count("\n}\n") >= (c.closes ? 2 : 3); }, 60000));
        if (c.closes) {
            // The rest of what was sent is read meanwhile.
            QtTestLoop::settle(200);
            peer.close();
        }
        EXPECT_TRUE(waitFor([&] { return platform::testing::trimsAsked() > trims; }, 30000))
            << "the heap's free pages were never asked back";
#ifndef VELMOR_ASAN
        // Megabytes of them right after the trees go; a few pages once handed back.
        EXPECT_TRUE(waitFor([] { return residentFreeHeapBytes() < (1 << 20); }, 30000))
            << residentFreeHeapBytes() << " bytes of free heap pages stayed";
#endif
        server.setEnabled(false);
    }
}

// The pages of large requests that keep coming stay in the heap, which the next one would
// otherwise fault in again; they go back once the requests stop.
TEST(ControlServerMemory, TheHeapIsHandedBackOnlyOnceLargeHoldsStopComing)
{
    app();
    HostShares shares;
    const int trims = platform::testing::trimsAsked();
    const auto delay = std::chrono::milliseconds(HostShares::returnDelayMs);
    auto last = std::chrono::steady_clock::now();
    // Every release came well before the delay after the one before (a coarse timer may
    // fire a little early).
    bool honoured = true;
    for (int i = 0; i < 8; ++i) {
        shares.releasedLarge();
        QtTestLoop::settle(HostShares::returnDelayMs / 4);
        const auto now = std::chrono::steady_clock::now();
        honoured = honoured && now - last < delay * 9 / 10;
        last = now;
    }
    // A stalled machine may have let a delay pass between two of them.
    if (honoured)
        EXPECT_EQ(platform::testing::trimsAsked(), trims) << "handed back while large holds kept coming";
    EXPECT_TRUE(waitFor([&] { return platform::testing::trimsAsked() > trims; }, 30000))
        << "never handed back once they stopped";
    QtTestLoop::settle(HostShares::returnDelayMs * 2);
    EXPECT_EQ(platform::testing::trimsAsked(), trims + 1);
}

// A large document needs a large input buffer, but an idle connection keeps none: the
// thread keeps one for the next large document of any connection, and hands that back
// with the heap once large documents stop coming, like the other buffers it reuses.
TEST(ControlServerMemory, IdleConnectionsKeepNoLargeBuffersAndTheReusedOnesGoBack)
{
    app();
    ControlServer server;
    server.setPort(0);
    server.setEnabled(true);
    ASSERT_TRUE(server.enabled());
    // White space makes the document large and what it leaves (its kept text) small.
    const QByteArray wide = R"({"cmd":"ping","context":)" + QByteArray(480 << 10, ' ') + "7}";
    ASSERT_LT(wide.size(), ControlServerJsonFilter::maxBufferedBytes);
    std::vector<std::unique_ptr<QTcpSocket>> peers;
    std::vector<QByteArray> received;
    const auto send = [&](const QByteArray& request) {
        peers.push_back(std::make_unique<QTcpSocket>());
        received.emplace_back();
        QTcpSocket* peer = peers.back().get();
        QByteArray* answer = &received.back();
        QObject::connect(peer, &QTcpSocket::readyRead, [peer, answer] { *answer += peer->readAll(); });
        peer->connectToHost(QHostAddress::LocalHost, quint16(server.listeningPort()));
        peer->write(request);
        return waitFor([answer] { return answer->endsWith("\n}\n"); }, 30000);
    };
    received.reserve(64);
    // A connection's own costs, and the log lines' throttles, come first.
    ASSERT_TRUE(send(R"({"cmd":"ping"})"));
    QtTestLoop::settle(HostShares::returnDelayMs + 500);
    // What idle connections cost (both of their ends, in this process) with small requests,
    // then with large ones.
    constexpr int connections = 12;
    const qint64 start = qint64(platform::testing::heapInUse());
    for (int i = 0; i < connections; ++i)
        ASSERT_TRUE(send(R"({"cmd":"ping"})")) << "connection " << i;
    const qint64 small = qint64(platform::testing::heapInUse()) - start;
    const int trims = platform::testing::trimsAsked();
    for (int i = 0; i < connections; ++i)
        ASSERT_TRUE(send(wide)) << "connection " << i;
    const bool handedBackMeanwhile = platform::testing::trimsAsked() > trims;
    const qint64 idle = qint64(platform::testing::heapInUse()) - start - small;
    // Each connection held a buffer of half a megabyte: 6 MiB if they kept them.
    EXPECT_LT(idle, small + (1 << 20)) << connections << " idle connections after large requests hold " << idle
                                       << " bytes, after small ones " << small;
    ASSERT_TRUE(waitFor([&] { return platform::testing::trimsAsked() > trims; }, 30000));
    const qint64 settled = qint64(platform::testing::heapInUse()) - start - small;
    // The thread's reused input buffer alone is half a megabyte.
    EXPECT_LT(settled, small + (256 << 10)) << "once handed back, " << connections << " idle connections hold "
                                            << settled << " bytes, after small requests " << small;
    if (!handedBackMeanwhile) {
        EXPECT_LT(settled, idle - (256 << 10)) << "the reused buffers were not handed back";
    }
    server.setEnabled(false);
}
