/*
 * Checks platform::localPeerOwner and peerIsOwnUser against real loopback TCP connections. Both
 * ends of a connection this process made report its effective uid. Sockets with no connected TCP
 * peer report no owner. When running as root, a connection made by a helper peer running as
 * kOtherUser reports that uid. Listener binds to port 0 and reads back the port it was given,
 * connectTo dials it, and Fd closes each descriptor when it leaves scope.
 */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "platform/peer-owner.h"
#include "platform/other-user.h"

namespace {

// Closes the descriptor it holds when it leaves scope. It is built by aggregate initialisation
// from a call that may return -1, and it leaves such a value alone.
struct Fd {
    int fd = -1;
    ~Fd()
    {
        if (fd >= 0)
            close(fd);
    }
};

// A listener on `address` (IPv4 or IPv6 text) with a free port; port() after listen.
struct Listener {
    explicit Listener(const char* address, bool v6Only = true)
    {
        sockaddr_storage storage{};
        socklen_t size = 0;
        // A colon marks IPv6 text. The port stays 0, so bind picks a free one, which getsockname
        // then reads back into storage.
        if (std::strchr(address, ':')) {
            auto& a = reinterpret_cast<sockaddr_in6&>(storage);
            a.sin6_family = AF_INET6;
            inet_pton(AF_INET6, address, &a.sin6_addr);
            size = sizeof a;
        } else {
            auto& a = reinterpret_cast<sockaddr_in&>(storage);
            a.sin_family = AF_INET;
            inet_pton(AF_INET, address, &a.sin_addr);
            size = sizeof a;
        }
        socket.fd = ::socket(storage.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const int only = v6Only ? 1 : 0;
        // With v6Only false, an IPv6 wildcard listener also takes IPv4 connections, which the
        // third case of BothEndsOfOwnConnectionsAreOurs relies on.
        if (storage.ss_family == AF_INET6)
            setsockopt(socket.fd, IPPROTO_IPV6, IPV6_V6ONLY, &only, sizeof only);
        // ok is false when bind, listen or getsockname fails; the steps run in order and stop at
        // the first failure.
        ok = bind(socket.fd, reinterpret_cast<sockaddr*>(&storage), size) == 0 && listen(socket.fd, 8) == 0
            && getsockname(socket.fd, reinterpret_cast<sockaddr*>(&storage), &size) == 0;
        port = ntohs(storage.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6&>(storage).sin6_port
                                                   : reinterpret_cast<sockaddr_in&>(storage).sin_port);
    }
    Fd socket;
    bool ok = false;
    uint16_t port = 0;
};

// Makes a blocking connect to the given address and port. Returns the connected descriptor, or -1
// after closing the socket when connect fails.
int connectTo(const char* address, uint16_t port)
{
    sockaddr_storage storage{};
    socklen_t size = 0;
    if (std::strchr(address, ':')) {
        auto& a = reinterpret_cast<sockaddr_in6&>(storage);
        a.sin6_family = AF_INET6;
        a.sin6_port = htons(port);
        inet_pton(AF_INET6, address, &a.sin6_addr);
        size = sizeof a;
    } else {
        auto& a = reinterpret_cast<sockaddr_in&>(storage);
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        inet_pton(AF_INET, address, &a.sin_addr);
        size = sizeof a;
    }
    const int fd = ::socket(storage.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (connect(fd, reinterpret_cast<sockaddr*>(&storage), size) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

} // namespace

TEST(PeerOwner, BothEndsOfOwnConnectionsAreOurs)
{
    struct Case {
        const char* listenOn;
        bool v6Only;
        const char* connectTo;
    } cases[] = {{"127.0.0.1", true, "127.0.0.1"}, {"::1", true, "::1"}, {"::", false, "127.0.0.1"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.listenOn) + " <- " + c.connectTo);
        Listener listener(c.listenOn, c.v6Only);
        ASSERT_TRUE(listener.ok);
        Fd client{connectTo(c.connectTo, listener.port)};
        ASSERT_GE(client.fd, 0);
        Fd accepted{accept(listener.socket.fd, nullptr, nullptr)};
        ASSERT_GE(accepted.fd, 0);
        EXPECT_EQ(platform::localPeerOwner(accepted.fd), geteuid());
        // The client end is checked too, since its peer is the listener in this same process.
        EXPECT_EQ(platform::localPeerOwner(client.fd), geteuid());
        EXPECT_TRUE(platform::peerIsOwnUser(accepted.fd));
    }
}

TEST(PeerOwner, NoOwnerWithoutAConnectedTcpPeer)
{
    Listener listener("127.0.0.1");
    ASSERT_TRUE(listener.ok);
    Fd udp{::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)};
    Fd unconnected{::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)};
    int pair[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
    Fd a{pair[0]}, b{pair[1]};
    // A listener, a UDP socket, a TCP socket that was never connected, a Unix socket pair and an
    // invalid -1: none of them has a TCP peer to own it.
    for (int fd : {listener.socket.fd, udp.fd, unconnected.fd, a.fd, -1}) {
        SCOPED_TRACE(fd);
        EXPECT_EQ(platform::localPeerOwner(fd), std::nullopt);
        EXPECT_FALSE(platform::peerIsOwnUser(fd));
    }
}

TEST(PeerOwner, AnotherUsersConnectionIsTold)
{
    if (!platform::testing::canActAsOtherUser())
        GTEST_SKIP() << "only root can act as another user";
    Listener listener("127.0.0.1");
    ASSERT_TRUE(listener.ok);
    const auto other = platform::testing::startOtherUserPeer(listener.port, {"hold", "1"});
    // Without the peer's connection the accept below would wait for ever.
    ASSERT_EQ(other.firstLine, "held\n") << other.problem;
    Fd accepted{accept(listener.socket.fd, nullptr, nullptr)};
    ASSERT_GE(accepted.fd, 0);
    // The accepted end's peer runs as kOtherUser, so the owner is that uid rather than ours.
    EXPECT_EQ(platform::localPeerOwner(accepted.fd), platform::testing::kOtherUser);
    EXPECT_FALSE(platform::peerIsOwnUser(accepted.fd));
    platform::testing::endOtherUserPeer(other);
}
