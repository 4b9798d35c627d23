/*
 * Unit tests of MessageReader fed by hand through prepare() and commit(), with no socket involved.
 * They cover messages split over single-byte reads, headers refused before their payload is
 * buffered, buffer growth under a huge announced size, and a randomised comparison against
 * msgpack's own unpacker. feed copies bytes into the room prepare() offers and commits them;
 * packed re-serialises a parsed object so two objects can be compared as bytes.
 */
#include <algorithm>
#include <random>
#include <string>

#include <gtest/gtest.h>

#include "message-reader.h"

using rpc::detail::MessageReader;
using rpc::detail::ProtocolError;

namespace {

void feed(MessageReader& reader, const std::string& bytes)
{
    auto [data, size] = reader.prepare();
    // The room must hold the whole piece; a failed ASSERT here ends only this helper, and gtest
    // still marks the test as failed.
    ASSERT_GE(size, bytes.size());
    std::copy(bytes.begin(), bytes.end(), data);
    reader.commit(bytes.size());
}

// Re-encodes an object, so that equal strings mean equal values with the same encoding.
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
    // Three messages of different kinds: a request-shaped array, a map, and an empty array, which
    // is a message only one byte long.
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
        // A loop, because one byte can complete a message; next() keeps returning false until the
        // last byte of each message arrives.
        while (reader.next(message))
            got.push_back(packed(message.get()));
    }
    ASSERT_EQ(got.size(), 3u);
    // Concatenating the re-encoded messages gives back the input only if every boundary was found
    // exactly.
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
    // Each case gets a fresh 4096-byte reader, since a reader that threw is unusable; only header
    // bytes are fed, and next() must throw on them without waiting for the announced body.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        MessageReader reader(4096);
        feed(reader, c.bytes);
        msgpack::object_handle message;
        EXPECT_THROW(reader.next(message), ProtocolError);
    }
}

TEST(MessageReader, BufferGrowsWithWhatArrivesNotWithWhatIsAnnounced)
{
    constexpr std::size_t kMax = std::size_t{64} << 20;
    constexpr std::size_t kChunk = 64 * 1024;
    MessageReader reader(kMax);
    // A binary of almost the maximum size is announced, then 1 MiB of it arrives.
    const uint32_t announced = kMax - 64;
    const std::string header = {'\xc6', char(announced >> 24), char(announced >> 16), char(announced >> 8),
                                char(announced)};
    feed(reader, header);
    std::size_t arrived = header.size();
    msgpack::object_handle message;
    while (arrived < (std::size_t{1} << 20)) {
        // The binary stays incomplete throughout (1 MiB of nearly 64 MiB announced), so next()
        // must keep asking for more.
        EXPECT_FALSE(reader.next(message));
        auto [data, room] = reader.prepare();
        // Committed bytes plus free room may be at most about twice what arrived plus two chunks:
        // after the 5-byte header, the room may be up to 5 + 2 × 65536 = 131077 bytes, nowhere
        // near the announced size.
        ASSERT_LE(arrived + room, 2 * arrived + 2 * kChunk) << "after " << arrived << " bytes";
        const std::size_t chunk = std::min(room, kChunk);
        std::fill(data, data + chunk, 'x');
        reader.commit(chunk);
        arrived += chunk;
    }
}

TEST(MessageReader, MutatedMessagesNeverCrashOrOverAllocate)
{
    msgpack::sbuffer seed;
    // Three seed messages shaped like a request, a response and a notification.
    msgpack::pack(seed, std::make_tuple(0, 12, std::string("setupIpcChannel"),
                                        std::make_tuple(8294400, std::string("ipc-addr"))));
    msgpack::pack(seed, std::make_tuple(1, 12, msgpack::type::nil_t(),
                                        std::vector<std::tuple<int, int, int, int, int>>(6, {1920, 1080, 60, 4, 1})));
    msgpack::pack(seed, std::make_tuple(2, std::string("note"), std::vector<char>(300, 'x')));
    const std::string original(seed.data(), seed.size());

    // Whatever the bytes, each message the reader hands out is the one that msgpack's own
    // parser finds at the same place, taking the same bytes, and the reader holds no more
    // than the limit and a read's room.
    constexpr std::size_t kMax = 4096;
    // A fixed seed, so every run sees the same 3000 mutations.
    std::mt19937 random(12345);
    int refused = 0, whole = 0;
    for (int round = 0; round < 3000; ++round) {
        SCOPED_TRACE(round);
        std::string bytes = original;
        // Round 0 leaves the bytes unchanged; the other rounds overwrite 1 to 8 random positions
        // with random bytes, which can hit type bytes and length fields as well as payload.
        const int flips = round == 0 ? 0 : 1 + static_cast<int>(random() % 8);
        for (int i = 0; i < flips; ++i)
            bytes[random() % bytes.size()] = static_cast<char>(random());
        MessageReader reader(kMax);
        std::size_t offset = 0;
        std::size_t taken = 0;  // where the next message starts
        int messages = 0;
        try {
            while (offset < bytes.size()) {
                // Pieces of 1 to 64 bytes, so messages and headers are cut at varying places.
                const std::size_t chunk = std::min<std::size_t>(bytes.size() - offset, 1 + random() % 64);
                feed(reader, bytes.substr(offset, chunk));
                offset += chunk;
                msgpack::object_handle message;
                while (reader.next(message)) {
                    std::size_t end = taken;
                    // With end starting at taken, unpack parses the message that begins there
                    // within the bytes fed so far and moves end past it; the reader must agree on
                    // both the value and the bytes consumed.
                    const auto expected = msgpack::unpack(bytes.data(), offset, end);
                    ASSERT_LE(end - taken, kMax);
                    EXPECT_EQ(packed(message.get()), packed(expected.get()));
                    taken = end;
                    ++messages;
                }
                // Free room stays within the message limit plus 128 KiB, whatever sizes the
                // mutated headers announce.
                ASSERT_LE(reader.prepare().second, kMax + 2 * 64 * 1024);
            }
            // Nothing whole is held back: what is left does not parse (within the same
            // limits) as a message.
            std::size_t rest = taken;
            // The same limits as the reader: kMax for every count and size, and its depth; a
            // successful parse here would mean the reader held back a whole message. When taken is
            // already at the end, unpack throws for lack of bytes.
            const msgpack::unpack_limit limits(kMax, kMax, kMax, kMax, kMax, MessageReader::kMaxDepth);
            EXPECT_ANY_THROW(msgpack::unpack(bytes.data(), bytes.size(), rest, nullptr, nullptr, limits))
                << bytes.size() - taken << " bytes left at " << taken;
            whole += round > 0 && taken == bytes.size();
        } catch (const ProtocolError&) {
            ++refused;
        }
        if (round == 0)
            EXPECT_EQ(messages, 3);
    }
    // Both outcomes were met, so the checks above have run on mutated messages.
    EXPECT_GT(refused, 0);
    // whole counts only mutated rounds (round > 0) in which every byte was taken up by messages.
    EXPECT_GT(whole, 0);
}
