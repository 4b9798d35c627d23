// Memory a peer could pin through the control connection. A binary of its own: its
// resident-size check needs a small AddressSanitizer quarantine, which the other
// control-server tests should not run with.
#include <fstream>
#include <iterator>
#include <string>

#include <gtest/gtest.h>
#include <QByteArray>
#include <QTcpSocket>

#include "control-server.h"
#include "control-server-json-filter.h"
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
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmRSS:", 0) == 0)
            return std::stol(line.substr(6));
    }
    return -1;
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
