#pragma once

#include <stdexcept>
#include <string>
#include <utility>

namespace rpc {

// The peer answered the call with an error; what() is the peer's error text with its
// control characters escaped, so it is safe to log.
class RpcError : public std::runtime_error {
public:
    RpcError(std::string function, const std::string& message)
        : std::runtime_error(message), function_(std::move(function))
    {
    }
    const std::string& function() const { return function_; }

private:
    std::string function_;
};

// No answer within the caller's time-out.
class TimeoutError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Could not connect, or the connection is gone (every pending and later call fails with it).
class ConnectionError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// A request whose arguments do not fit the bound function (count or types); the server
// turns it into an error reply.
class ArgumentError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

} // namespace rpc
