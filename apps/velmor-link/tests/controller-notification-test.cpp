// Control connections as the device's sockets see them: what has arrived, and when.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "controller-fixture.h"

namespace {

using testsupport::pumpUntil;

class ControllerNotificationTest : public testsupport::ControllerFixture {};

// A control connection on a plain socket, read without an event loop, so that the test sees
// what has reached the device's socket, not what an event loop has got round to.
class RawControlClient {
public:
    RawControlClient(quint16 port, const char* from, bool webSocket) : webSocket_(webSocket)
    {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in local{};
        local.sin_family = AF_INET;
        ::inet_pton(AF_INET, from, &local.sin_addr);
        EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof local), 0);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(port);
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // The listening kernel completes the connection; the program accepts it later.
        EXPECT_EQ(::connect(fd_, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
        if (webSocket_) {
            write("GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                  "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n");
            EXPECT_TRUE(pumpUntil([&] { return take().find("\r\n\r\n") != std::string::npos; }));
            received_.clear();
        }
    }
    ~RawControlClient() { ::close(fd_); }

    void send(const std::string& json)
    {
        if (!webSocket_)
            return write(json);
        // One masked text frame (the zero mask leaves the payload as it is).
        std::string frame(1, '\x81');
        EXPECT_LT(json.size(), 126u);
        frame += char(0x80 | json.size());
        frame += std::string(4, '\0');
        write(frame + json);
    }

    // Everything received so far, from what the socket holds now; never waits.
    const std::string& take()
    {
        char buffer[4096];
        ssize_t n;
        while ((n = ::recv(fd_, buffer, sizeof buffer, MSG_DONTWAIT)) > 0)
            received_.append(buffer, size_t(n));
        return received_;
    }
    void clear() { received_.clear(); }

    // The program's end of this connection, found among the process's descriptors by its
    // peer; TCP_NODELAY on it, or -1 when it is not found.
    int serverNoDelay() const
    {
        sockaddr_in mine{};
        socklen_t length = sizeof mine;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&mine), &length);
        DIR* dir = ::opendir("/proc/self/fd");
        int result = -1;
        while (dirent* entry = dir ? ::readdir(dir) : nullptr) {
            const int fd = std::atoi(entry->d_name);
            sockaddr_in6 peer{};
            socklen_t peerLength = sizeof peer;
            if (fd == fd_ || ::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peerLength) != 0)
                continue;
            // The program listens on every address, so it sees IPv4 peers as mapped IPv6.
            const auto* mapped = reinterpret_cast<const uint8_t*>(&peer.sin6_addr) + 12;
            const auto* v4 = reinterpret_cast<const sockaddr_in*>(&peer);
            const bool same = peer.sin6_family == AF_INET6
                                  ? peer.sin6_port == mine.sin_port && std::memcmp(mapped, &mine.sin_addr, 4) == 0
                                  : v4->sin_port == mine.sin_port && v4->sin_addr.s_addr == mine.sin_addr.s_addr;
            if (same) {
                int on = 0;
                socklen_t onLength = sizeof on;
                ::getsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, &onLength);
                result = on ? 1 : 0;
            }
        }
        if (dir)
            ::closedir(dir);
        return result;
    }

private:
    void write(const std::string& bytes) { EXPECT_EQ(::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL), ssize_t(bytes.size())); }

    int fd_ = -1;
    bool webSocket_;
    std::string received_;
};

// A's "SS_OVR" must not wait behind B's "OK". Small writes to a peer that has not yet
// acknowledged the previous answer (A's ping here) are held back by Nagle's algorithm until
// its delayed acknowledgement, tens of milliseconds; so the judge is what A's socket holds
// at the moment B's socket holds its answer.
TEST_F(ControllerNotificationTest, TheOldHoldersNotificationArrivesNoLaterThanTheNewHoldersAnswer)
{
    for (const bool webSocket : {false, true}) {
        SCOPED_TRACE(webSocket ? "WebSocket" : "TCP");
        c().setUseWebSocket(webSocket);
        ASSERT_TRUE(pumpUntil([&] { return c().impl().contexts.isEmpty(); }));
        const auto port = quint16(c().impl().server.listeningPort());
        RawControlClient a(port, "127.0.0.2", webSocket);
        ASSERT_TRUE(pumpUntil([&] { return c().impl().contexts.size() == 1; }));
        RawControlClient b(port, "127.0.0.3", webSocket);
        ASSERT_TRUE(pumpUntil([&] { return c().impl().contexts.size() == 2; }));
        EXPECT_EQ(a.serverNoDelay(), 1);
        EXPECT_EQ(b.serverNoDelay(), 1);

        for (int round = 0; round < 5; ++round) {
            SCOPED_TRACE(round);
            RawControlClient& holder = round % 2 ? b : a;
            RawControlClient& taker = round % 2 ? a : b;
            holder.send(R"({"cmd": "ping"})");
            ASSERT_TRUE(pumpUntil([&] { return holder.take().find("\"OK\"") != std::string::npos; }));
            holder.clear();
            taker.send(R"({"cmd": "override-control"})");
            ASSERT_TRUE(pumpUntil([&] { return taker.take().find("\"OK\"") != std::string::npos; }));
            EXPECT_NE(holder.take().find("SS_OVR"), std::string::npos) << "the notification came after the answer";
            // Late or not, it comes.
            EXPECT_TRUE(pumpUntil([&] { return holder.take().find("SS_OVR") != std::string::npos; }));
            holder.clear();
            taker.clear();
        }
    }
}

} // namespace
