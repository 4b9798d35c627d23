#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <type_traits>

#include <msgpack.hpp>

#include "rpc/detail/dispatch.h"
#include "rpc/errors.h"
#include "rpc/server.h"

namespace rpc {

// msgpack-RPC client over one TCP connection. Calls from several threads are matched
// to their replies by id. When the connection drops, every pending call fails at once
// with ConnectionError and later calls fail at once too.
//
// Threads: an I/O thread of its own ("rpc-client") owns the socket; callers block on
// their own thread until the reply, the time-out or the drop. The server filter and the
// disconnect handler run on the I/O thread.
class Client {
public:
    static constexpr std::chrono::milliseconds kDefaultConnectTimeout{5000};
    static constexpr std::chrono::milliseconds kDefaultCallTimeout{5000};

    // Decides, given the connected native socket, whether the server at the other end
    // belongs to this process's user and may be talked to. Whoever binds a fixed loopback
    // port first receives the calls meant for the real server, so a client of a local
    // service refuses one that another user holds.
    using ServerFilter = std::function<bool(int socket)>;

    // Connects before returning; throws ConnectionError when refused or not connected
    // within the time-out.
    Client(const std::string& host, uint16_t port,
           std::chrono::milliseconds connectTimeout = kDefaultConnectTimeout,
           std::size_t maxMessageSize = kDefaultMaxMessageSize);
    // Also throws ConnectionError, before anything is sent, when `serverFilter` refuses
    // the server (or throws).
    Client(const std::string& host, uint16_t port, ServerFilter serverFilter,
           std::chrono::milliseconds connectTimeout = kDefaultConnectTimeout,
           std::size_t maxMessageSize = kDefaultMaxMessageSize);
    ~Client();
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    // Calls `name` and waits at most `timeout` for the reply. Throws RpcError (the peer's
    // error), TimeoutError or ConnectionError. R = void ignores the result,
    // R = msgpack::object_handle returns it unconverted, any other R is converted
    // (a mismatch throws msgpack::type_error).
    template <class R = void, class... Args>
    R callFor(std::chrono::milliseconds timeout, const std::string& name, const Args&... args)
    {
        msgpack::sbuffer packed;
        msgpack::packer<msgpack::sbuffer> packer(packed);
        detail::packArgs(packer, args...);
        msgpack::object_handle result = callRaw(timeout, name, packed);
        if constexpr (std::is_void_v<R>) {
            return;
        } else if constexpr (std::is_same_v<R, msgpack::object_handle>) {
            return result;
        } else {
            return result.get().as<R>();
        }
    }

    // callFor with the default call time-out.
    template <class R = void, class... Args>
    R call(const std::string& name, const Args&... args)
    {
        return callFor<R>(kDefaultCallTimeout, name, args...);
    }

    // Sends a request whose reply is ignored; false when the connection is gone.
    template <class... Args>
    bool send(const std::string& name, const Args&... args)
    {
        msgpack::sbuffer packed;
        msgpack::packer<msgpack::sbuffer> packer(packed);
        detail::packArgs(packer, args...);
        return sendRaw(name, packed, false);
    }

    // Sends a notification [2, name, args]; false when the connection is gone.
    template <class... Args>
    bool notify(const std::string& name, const Args&... args)
    {
        msgpack::sbuffer packed;
        msgpack::packer<msgpack::sbuffer> packer(packed);
        detail::packArgs(packer, args...);
        return sendRaw(name, packed, true);
    }

    // `packedArgs` holds one packed msgpack array.
    msgpack::object_handle callRaw(std::chrono::milliseconds timeout, const std::string& name,
                                   const msgpack::sbuffer& packedArgs);
    bool sendRaw(const std::string& name, const msgpack::sbuffer& packedArgs, bool notification);

    bool isConnected() const;
    // Called once when an established connection drops (not when this client closes it).
    void setDisconnectHandler(std::function<void()> handler);

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

} // namespace rpc
