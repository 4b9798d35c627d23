#include "platform/peer-owner.h"

#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

namespace platform {

namespace {

// Kernel TCP states (include/net/tcp_states.h), not all of them in the C library's headers.
constexpr uint8_t kTimeWait = 6;
constexpr uint8_t kNewSynReceived = 12;

struct Descriptor {
    int fd;
    ~Descriptor()
    {
        if (fd >= 0)
            close(fd);
    }
};

// An IPv6 socket that talks IPv4 is reported with IPv4-mapped addresses.
bool sameAddress(uint8_t family, const uint32_t* address, uint8_t otherFamily, const uint32_t* other)
{
    const auto asIpv4 = [](uint8_t& f, const uint32_t*& a) {
        if (f == AF_INET6 && IN6_IS_ADDR_V4MAPPED(reinterpret_cast<const in6_addr*>(a))) {
            f = AF_INET;
            a += 3;
        }
    };
    asIpv4(family, address);
    asIpv4(otherFamily, other);
    return family == otherFamily && std::memcmp(address, other, family == AF_INET ? 4 : 16) == 0;
}

// Fills the request's socket id with the peer's socket as the peer sees it: its local end
// is our peer address, its remote end our local address. An IPv4 peer reached through an
// IPv6 socket is looked up as the IPv4 socket it is.
bool describePeerSocket(const sockaddr_storage& local, const sockaddr_storage& peer, inet_diag_req_v2& request)
{
    if (local.ss_family != peer.ss_family)
        return false;
    if (local.ss_family == AF_INET) {
        const auto& l = reinterpret_cast<const sockaddr_in&>(local);
        const auto& p = reinterpret_cast<const sockaddr_in&>(peer);
        request.sdiag_family = AF_INET;
        request.id.idiag_sport = p.sin_port;
        request.id.idiag_dport = l.sin_port;
        std::memcpy(request.id.idiag_src, &p.sin_addr, sizeof p.sin_addr);
        std::memcpy(request.id.idiag_dst, &l.sin_addr, sizeof l.sin_addr);
        return true;
    }
    if (local.ss_family == AF_INET6) {
        const auto& l = reinterpret_cast<const sockaddr_in6&>(local);
        const auto& p = reinterpret_cast<const sockaddr_in6&>(peer);
        request.id.idiag_sport = p.sin6_port;
        request.id.idiag_dport = l.sin6_port;
        if (IN6_IS_ADDR_V4MAPPED(&l.sin6_addr) && IN6_IS_ADDR_V4MAPPED(&p.sin6_addr)) {
            request.sdiag_family = AF_INET;
            std::memcpy(request.id.idiag_src, p.sin6_addr.s6_addr + 12, 4);
            std::memcpy(request.id.idiag_dst, l.sin6_addr.s6_addr + 12, 4);
        } else {
            request.sdiag_family = AF_INET6;
            std::memcpy(request.id.idiag_src, &p.sin6_addr, sizeof p.sin6_addr);
            std::memcpy(request.id.idiag_dst, &l.sin6_addr, sizeof l.sin6_addr);
        }
        return true;
    }
    return false;
}

} // namespace

std::optional<uid_t> localPeerOwner(int socket)
{
    sockaddr_storage local{}, peer{};
    socklen_t localSize = sizeof local, peerSize = sizeof peer;
    int type = 0;
    socklen_t typeSize = sizeof type;
    if (getsockopt(socket, SOL_SOCKET, SO_TYPE, &type, &typeSize) != 0 || type != SOCK_STREAM
        || getsockname(socket, reinterpret_cast<sockaddr*>(&local), &localSize) != 0
        || getpeername(socket, reinterpret_cast<sockaddr*>(&peer), &peerSize) != 0)
        return std::nullopt;

    struct {
        nlmsghdr header;
        inet_diag_req_v2 request;
    } message{};
    message.header.nlmsg_len = sizeof message;
    message.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    message.header.nlmsg_flags = NLM_F_REQUEST;
    message.header.nlmsg_seq = 1;
    message.request.sdiag_protocol = IPPROTO_TCP;
    message.request.idiag_states = ~0u;
    message.request.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
    message.request.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
    if (!describePeerSocket(local, peer, message.request))
        return std::nullopt;

    Descriptor diag{::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG)};
    if (diag.fd < 0)
        return std::nullopt;
    // The kernel answers at once; the bound only keeps a broken kernel from holding us.
    const timeval timeout{1, 0};
    setsockopt(diag.fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    if (sendto(diag.fd, &message, sizeof message, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel)
        != static_cast<ssize_t>(sizeof message))
        return std::nullopt;

    alignas(nlmsghdr) char reply[8192];
    ssize_t size;
    do {
        size = recv(diag.fd, reply, sizeof reply, 0);
    } while (size < 0 && errno == EINTR);
    if (size <= 0)
        return std::nullopt;
    int left = static_cast<int>(size);
    for (auto* header = reinterpret_cast<nlmsghdr*>(reply); NLMSG_OK(header, left);
         header = NLMSG_NEXT(header, left)) {
        // NLMSG_ERROR: no such socket (the peer is gone or not on this machine).
        if (header->nlmsg_type != SOCK_DIAG_BY_FAMILY || header->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg)))
            return std::nullopt;
        const auto* found = static_cast<const inet_diag_msg*>(NLMSG_DATA(header));
        const inet_diag_sockid& id = found->id;
        const inet_diag_sockid& asked = message.request.id;
        if (id.idiag_sport != asked.idiag_sport || id.idiag_dport != asked.idiag_dport
            || !sameAddress(found->idiag_family, id.idiag_src, message.request.sdiag_family, asked.idiag_src)
            || !sameAddress(found->idiag_family, id.idiag_dst, message.request.sdiag_family, asked.idiag_dst))
            return std::nullopt;
        // A closed peer's remains (TIME_WAIT, or a connection not yet accepted) name no
        // owner: the kernel reports them as root's.
        if (found->idiag_state == kTimeWait || found->idiag_state == kNewSynReceived)
            return std::nullopt;
        return static_cast<uid_t>(found->idiag_uid);
    }
    return std::nullopt;
}

bool peerIsOwnUser(int socket)
{
    const auto owner = localPeerOwner(socket);
    return owner && *owner == geteuid();
}

} // namespace platform
