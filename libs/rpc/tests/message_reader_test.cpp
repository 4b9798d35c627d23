/*
 * Tests that MessageReader splits and joins messages across single-byte reads and refuses bad or
 * over-limit headers as soon as they arrive. The feed and packed helpers drive prepare() and
 * commit() by hand and compare parsed objects as bytes.
 */
#include <string>

#include <gtest/gtest.h>

#include "message-reader.h"

using rpc::detail::MessageReader;
using rpc::detail::ProtocolError;

namespace {

void feed(MessageReader& reader, const std::string& bytes)
{
    auto [data, size] = reader.prepare();
    // The room from prepare() must fit the whole piece, as the bytes are copied in a single step.
    ASSERT_GE(size, bytes.size());
    std::copy(bytes.begin(), bytes.end(), data);
    reader.commit(bytes.size());
}

std::string packed(const msgpack::object& value)
{
    msgpack::sbuffer buffer;
    msgpack::pack(buffer, value);
    return std::string(buffer.data(), buffer.size());
}

} // namespace

TEST(MessageReader, SplitsAndJoinsMessagesAcrossReads)
{
    msgpack::sbuffer buffer;
    msgpack::pack(buffer, std::make_tuple(0, 7, std::string("name"), std::make_tuple(1, std::string("x"))));
    msgpack::pack(buffer, std::map<std::string, int>{{"a", 1}, {"b", 2}});
    msgpack::pack(buffer, std::vector<int>{});
    const std::string all(buffer.data(), buffer.size());

    // Byte by byte, the reader yields the same three messages at the same ends.
    MessageReader reader(1024);
    std::vector<std::string> got;
    msgpack::object_handle message;
    for (char byte : all) {
        feed(reader, std::string(1, byte));
        // next() can yield more than one message for a byte fed, so it is drained until it reports
        // that more bytes are needed.
        while (reader.next(message))
            got.push_back(packed(message.get()));
    }
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[0] + got[1] + got[2], all);
}

TEST(MessageReader, RefusesBeforeAllocating)
{
    struct Case {
        const char* what;
        std::string bytes;
    } cases[] = {
        {"unused type byte", std::string("\xc1", 1)},
        {"str beyond the size", std::string("\xdb\x00\x01\x00\x00", 5)},
        {"map beyond the size", std::string("\xdf\x00\x00\x10\x00", 5)},
        {"ext beyond the size", std::string("\xc9\x00\x01\x00\x00\x01", 6)},
        {"too deep", std::string(40, '\x91')},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // A new reader for each case, because a reader that threw ProtocolError cannot be used
        // again; each case is one header that must be refused without its body being fed.
        MessageReader reader(4096);
        feed(reader, c.bytes);
        msgpack::object_handle message;
        EXPECT_THROW(reader.next(message), ProtocolError);
    }
}
