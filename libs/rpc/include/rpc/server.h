#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "rpc/detail/dispatch.h"

namespace rpc {

inline constexpr std::size_t kDefaultMaxMessageSize = std::size_t{64} << 20;

// msgpack-RPC server: requests [0, id, name, args] get [1, id, error, result];
// notifications [2, name, args] get nothing. An unknown function, arguments that do not
// fit, and any exception of a bound function become an error reply (the error is a
// string); the server goes on serving. A peer that sends a message larger than the
// maximum size, or bytes that are not msgpack, is disconnected. A peer that does not read
// its replies is no longer read from once they pile up (and cut off should one reply
// exceed the maximum size).
//
// Threads: the threads that call run() or that asyncRun() starts ("rpc-server") own
// the sockets and run every bound function; requests of one connection are handled one
// at a time, in order. bind() belongs before run()/asyncRun(); stop() may be called from
// any thread, including from inside a bound function.
class Server {
public:
    // Binds and listens at once; a port in use throws std::system_error. Port 0 picks a
    // free port (see port()).
    Server(const std::string& address, uint16_t port, std::size_t maxMessageSize = kDefaultMaxMessageSize);
    ~Server();
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    uint16_t port() const;

    // `function` is any callable; its parameters are read from the argument array (count
    // and types checked), its result is packed as the reply (nil when it returns void).
    template <class F>
    void bind(const std::string& name, F function)
    {
        bindRaw(name, detail::makeHandler(std::move(function)));
    }
    void bindRaw(const std::string& name, RawHandler handler);

    // Decides for each accepted connection, given its native socket, whether it is served.
    // A connection it refuses (or that it throws for) is closed at once and does not count
    // against the connection limit. Set it before run()/asyncRun(); it runs on their threads.
    using ConnectionFilter = std::function<bool(int socket)>;
    void setConnectionFilter(ConnectionFilter filter);

    // Starts `threads` worker threads and returns.
    void asyncRun(std::size_t threads = 1);
    // Serves on the calling thread until stop().
    void run();
    // Ends run() and the workers; connections close when the server is destroyed.
    void stop();

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

} // namespace rpc
