/*
 * Frames msgpack messages out of a byte stream and unpacks each one only when all its bytes have
 * arrived. prepare() hands out free space at the end of the buffer and commit() records what was
 * read into it. next() walks type bytes from pos_, learning header and payload sizes from
 * describe() and keeping a stack of remaining element counts to tell when the top-level value
 * ends; only then is msgpack::unpack called on exactly those bytes. The scan state survives
 * between calls, so a message split across reads resumes where the scan stopped, and size, element
 * and depth limits are enforced during the scan.
 */
#include "message-reader.h"

#include <algorithm>
#include <cstring>
#include <sstream>

namespace rpc::detail {

namespace {

constexpr std::size_t kReadChunk = 64 * 1024;

// For example, the two bytes 01 00 give 256.
uint64_t readBigEndian(const unsigned char* p, std::size_t bytes)
{
    uint64_t value = 0;
    for (std::size_t i = 0; i < bytes; ++i)
        value = (value << 8) | p[i];
    return value;
}

// For example, str8 (0xd9) has a two-byte header, the type byte plus one length byte, and its
// payload length is read from that byte.
struct Header {
    std::size_t headerBytes;  // bytes before the payload, the type byte included
    std::size_t lengthBytes;  // big-endian length or count that follows the type byte
    uint64_t fixedPayload;    // payload bytes known from the type byte alone
    int container;            // 0 none, 1 array, 2 map
    bool invalid = false;
};

Header describe(unsigned char type)
{
    // Positive and negative fixint: the type byte is the whole value.
    if (type <= 0x7f || type >= 0xe0)
        return {1, 0, 0, 0};
    // fixmap and fixarray carry their count in the low nibble, which next() reads from the type
    // byte itself.
    if (type <= 0x8f)
        return {1, 0, 0, 2};
    if (type <= 0x9f)
        return {1, 0, 0, 1};
    // fixstr holds its length in the low five bits: 0xa5 is followed by 5 payload bytes.
    if (type <= 0xbf)
        return {1, 0, uint64_t(type & 0x1f), 0};
    switch (type) {
    case 0xc0: case 0xc2: case 0xc3: return {1, 0, 0, 0};
    case 0xc4: return {2, 1, 0, 0};
    case 0xc5: return {3, 2, 0, 0};
    case 0xc6: return {5, 4, 0, 0};
    // ext8 has one length byte and then an ext-type byte, so its header is 3 bytes even though the
    // length takes only 1.
    case 0xc7: return {3, 1, 0, 0};  // ext: length, then a type byte
    case 0xc8: return {4, 2, 0, 0};
    case 0xc9: return {6, 4, 0, 0};
    case 0xca: return {1, 0, 4, 0};
    case 0xcb: return {1, 0, 8, 0};
    case 0xcc: case 0xd0: return {1, 0, 1, 0};
    case 0xcd: case 0xd1: return {1, 0, 2, 0};
    case 0xce: case 0xd2: return {1, 0, 4, 0};
    case 0xcf: case 0xd3: return {1, 0, 8, 0};
    // fixext is the type byte and an ext-type byte, followed by a fixed payload of 1, 2, 4, 8 or
    // 16 bytes.
    case 0xd4: return {2, 0, 1, 0};
    case 0xd5: return {2, 0, 2, 0};
    case 0xd6: return {2, 0, 4, 0};
    case 0xd7: return {2, 0, 8, 0};
    case 0xd8: return {2, 0, 16, 0};
    case 0xd9: return {2, 1, 0, 0};
    case 0xda: return {3, 2, 0, 0};
    case 0xdb: return {5, 4, 0, 0};
    case 0xdc: return {3, 2, 0, 1};
    case 0xdd: return {5, 4, 0, 1};
    case 0xde: return {3, 2, 0, 2};
    case 0xdf: return {5, 4, 0, 2};
    default: break;  // 0xc1 is never used
    }
    Header h{1, 0, 0, 0};
    h.invalid = true;
    return h;
}

} // namespace

std::string objectText(const msgpack::object& object)
{
    // Strings are returned as their raw bytes; any other object is printed through msgpack's
    // stream operator.
    if (object.type == msgpack::type::STR)
        return std::string(object.via.str.ptr, object.via.str.size);
    std::ostringstream text;
    text << object;
    return text.str();
}

MessageReader::MessageReader(std::size_t maxMessageSize) : maxMessageSize_(maxMessageSize) {}

std::pair<char*, std::size_t> MessageReader::prepare()
{
    // At least kReadChunk free bytes are kept at the end. Unconsumed bytes are moved to the front
    // first, and the buffer grows only if that is still not enough.
    if (buffer_.size() - end_ < kReadChunk) {
        if (begin_ > 0) {
            std::memmove(buffer_.data(), buffer_.data() + begin_, end_ - begin_);
            end_ -= begin_;
            begin_ = 0;
        }
        // For example, with end_ at 100 KiB and a 64 KiB chunk, the new size is max(164 KiB,
        // min(200 KiB, maximum + 64 KiB)) = 200 KiB.
        if (buffer_.size() - end_ < kReadChunk) {
            // Grows with the bytes that have arrived, doubling them at most, never with the
            // size a header announces: a peer that declares a huge payload and sends little
            // costs little.
            buffer_.resize(std::max(end_ + kReadChunk, std::min(end_ * 2, maxMessageSize_ + kReadChunk)));
        }
    }
    return {buffer_.data() + end_, buffer_.size() - end_};
}

void MessageReader::commit(std::size_t bytes)
{
    // bytes may not exceed the span that prepare() returned.
    end_ += bytes;
}

// Clears only the scan state of one message; begin_ and end_ still mark the buffered bytes.
void MessageReader::reset()
{
    pos_ = 0;
    elements_ = 0;
    complete_ = false;
    remaining_.clear();
}

// Called when a scalar or an empty container ends. It counts one element off the innermost open
// container, and a container that reaches zero is popped and counts as a finished element of its
// parent. For [1, [2]]: the stack is [2]; value 1 leaves [1]; the inner array pushes, giving [1,
// 1]; value 2 empties both and completes the message.
void MessageReader::valueDone()
{
    while (!remaining_.empty()) {
        if (--remaining_.back() > 0)
            return;
        remaining_.pop_back();
    }
    complete_ = true;
}

bool MessageReader::next(msgpack::object_handle& message)
{
    // The buffer is not resized inside next(), so this pointer stays valid for the whole call.
    const auto* data = reinterpret_cast<const unsigned char*>(buffer_.data() + begin_);
    for (;;) {
        const std::size_t available = end_ - begin_;
        if (complete_) {
            if (pos_ > available)
                return false;
            // Only the pos_ bytes of this one message are unpacked; later bytes stay for the next
            // call.
            message = msgpack::unpack(buffer_.data() + begin_, pos_);
            begin_ += pos_;
            reset();
            // Once every byte is consumed, the offsets go back to 0, and a buffer grown past four
            // chunks shrinks to one, so a single large message does not hold its memory.
            if (begin_ == end_) {
                begin_ = end_ = 0;
                if (buffer_.size() > 4 * kReadChunk)
                    std::vector<char>(kReadChunk).swap(buffer_);
            }
            return true;
        }
        if (pos_ >= available)
            return false;
        const Header h = describe(data[pos_]);
        if (h.invalid)
            throw ProtocolError("invalid msgpack type byte");
        // The whole header must be buffered before its length can be read; returning here leaves
        // pos_ unchanged, so the next call reads the same header again.
        if (pos_ + h.headerBytes > available)
            return false;
        uint64_t length = h.fixedPayload;
        if (h.lengthBytes > 0)
            length = readBigEndian(data + pos_ + 1, h.lengthBytes);
        if (++elements_ > kMaxElements)
            throw ProtocolError("message has too many elements");

        uint64_t count = 0;
        if (h.container == 0) {
            pos_ += h.headerBytes;
            // Checking length alone first keeps pos_ + length from overflowing when a header
            // declares a length near 2^64.
            if (length > maxMessageSize_ || pos_ + length > maxMessageSize_)
                throw ProtocolError("message exceeds the maximum size");
            // Payload bytes are skipped before they have arrived; the checks on pos_ against
            // available wait until they are buffered.
            pos_ += static_cast<std::size_t>(length);
        } else {
            // Map counts are doubled because each entry is a key and a value: a map16 of 3 entries
            // expects 6 values.
            count = data[pos_] >= 0x80 && data[pos_] <= 0x9f ? (data[pos_] & 0x0f) : length;
            if (h.container == 2)
                count *= 2;
            pos_ += h.headerBytes;
            // Every element takes at least one byte.
            if (count > kMaxElements || pos_ + count > maxMessageSize_)
                throw ProtocolError("message exceeds the maximum size");
        }
        // This also covers container headers, whose branch above checks pos_ only together with
        // count.
        if (pos_ > maxMessageSize_)
            throw ProtocolError("message exceeds the maximum size");

        // A non-empty container opens a level on the stack; a scalar or an empty container
        // completes a value at once.
        if (h.container != 0 && count > 0) {
            if (remaining_.size() >= kMaxDepth)
                throw ProtocolError("message nests too deeply");
            remaining_.push_back(count);
        } else {
            valueDone();
        }
    }
}

} // namespace rpc::detail
