#pragma once

#include <sys/types.h>

#include <optional>

namespace platform {

// The user that owns the socket at the other end of `socket`, a connected TCP socket
// whose peer is on this machine, as the kernel's socket-diagnostics interface reports it.
// Nothing when that cannot be told: the peer is on another machine or already gone, the
// socket is not a connected TCP socket, or the interface is missing.
std::optional<uid_t> localPeerOwner(int socket);

// Whether the other end of `socket` belongs to this process's own (effective) user: the
// check that keeps other local users away from a loopback service. False whenever the
// owner cannot be told.
bool peerIsOwnUser(int socket);

} // namespace platform
