#pragma once

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <msgpack.hpp>

namespace rpc::detail {

// A msgpack value as text for errors and logs: strings as they are, the rest in JSON-like form.
std::string objectText(const msgpack::object& object);

class ProtocolError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Cuts a byte stream into whole msgpack messages. The headers are walked before any
// object is built, so a message that would exceed the size, element or depth limits is
// refused from its first bytes. The buffer grows with the bytes that arrive, not with the
// sizes that headers announce.
// Threads: used by one thread at a time (the connection's).
class MessageReader {
public:
    static constexpr std::size_t kMaxDepth = 32;
    static constexpr std::size_t kMaxElements = std::size_t{1} << 20;

    explicit MessageReader(std::size_t maxMessageSize);

    // Room to read into; at least some bytes.
    std::pair<char*, std::size_t> prepare();
    void commit(std::size_t bytes);

    // The next whole message, or false when more bytes are needed. Throws ProtocolError
    // for bytes that are not msgpack or break a limit; the stream is then unusable.
    bool next(msgpack::object_handle& message);

private:
    void reset();
    void valueDone();

    std::size_t maxMessageSize_;
    std::vector<char> buffer_;
    std::size_t begin_ = 0;
    std::size_t end_ = 0;
    // Scan state of the message that starts at begin_.
    std::size_t pos_ = 0;
    std::size_t elements_ = 0;
    bool complete_ = false;
    std::vector<uint64_t> remaining_;
};

} // namespace rpc::detail
