#include <cstdint>
#include <deque>
#include <vector>

#include <gtest/gtest.h>

#include "loopback-packets.h"

namespace {

constexpr size_t kFrameSize = 8; // two float samples

struct FakePacket {
    const char* bytes = nullptr;
    unsigned count = 0;
    bool isSilent = false;

    explicit operator bool() const { return count > 0; }
    unsigned frames() const { return count; }
    const void* data() const { return bytes; }
    bool silent() const { return isSilent; }
};

// Packets as the sound server hands them out; frame n of the stream carries the byte n % 251 + 1
// (never 0), and a silent packet has no data at all.
class FakeSource {
public:
    void add(unsigned frames, bool silent)
    {
        Queued queued{{}, frames, silent};
        if (!silent) {
            for (unsigned i = 0; i < frames; ++i)
                queued.bytes.insert(queued.bytes.end(), kFrameSize, static_cast<char>((m_next + i) % 251 + 1));
        }
        m_next += frames;
        m_queue.push_back(std::move(queued));
    }

    FakePacket next()
    {
        if (m_queue.empty())
            return {};
        m_current = std::move(m_queue.front());
        m_queue.pop_front();
        return {m_current.silent ? nullptr : m_current.bytes.data(), m_current.frames, m_current.silent};
    }

private:
    struct Queued {
        std::vector<char> bytes;
        unsigned frames = 0;
        bool silent = false;
    };
    std::deque<Queued> m_queue;
    Queued m_current;
    unsigned m_next = 0;
};

// Pulls `request` frames at a time until nothing comes, into a buffer that starts out as
// garbage, so that a silent frame shows only if zeros were written.
std::vector<char> pullAll(FakeSource& source, std::vector<char>& pending, unsigned request)
{
    std::vector<char> all;
    for (;;) {
        std::vector<char> buffer(request * kFrameSize, static_cast<char>(0xEE));
        const unsigned got =
            loopback::fillFrames([&source] { return source.next(); }, pending, request, kFrameSize, buffer.data());
        EXPECT_LE(got, request);
        EXPECT_LE(pending.size(), 480 * kFrameSize) << "more than one packet kept back";
        if (got == 0)
            return all;
        all.insert(all.end(), buffer.begin(), buffer.begin() + got * kFrameSize);
    }
}

TEST(LoopbackPackets, EveryFrameArrivesOnceInOrderWhateverTheRequestSize)
{
    for (unsigned request : {1024u, 480u, 481u, 100u, 7u, 1u}) {
        FakeSource source;
        source.add(480, false);
        source.add(480, true);
        source.add(300, false);
        std::vector<char> pending;
        const std::vector<char> all = pullAll(source, pending, request);

        ASSERT_EQ(all.size(), 1260 * kFrameSize) << "request " << request;
        for (unsigned frame = 0; frame < 1260; ++frame) {
            const bool silent = frame >= 480 && frame < 960;
            const char expected = silent ? 0 : static_cast<char>(frame % 251 + 1);
            for (size_t byte = 0; byte < kFrameSize; ++byte)
                ASSERT_EQ(all[frame * kFrameSize + byte], expected) << "request " << request << ", frame " << frame;
        }
        EXPECT_TRUE(pending.empty());
    }
}

TEST(LoopbackPackets, ReturnsWhatIsWaitingAtOnce)
{
    FakeSource source;
    source.add(480, false);
    std::vector<char> pending;
    std::vector<char> buffer(1024 * kFrameSize);
    auto next = [&source] { return source.next(); };
    EXPECT_EQ(loopback::fillFrames(next, pending, 1024, kFrameSize, buffer.data()), 480u);
    EXPECT_EQ(loopback::fillFrames(next, pending, 1024, kFrameSize, buffer.data()), 0u);

    // The rest of a packet waits for the next request, before anything newer.
    source.add(480, false);
    EXPECT_EQ(loopback::fillFrames(next, pending, 100, kFrameSize, buffer.data()), 100u);
    EXPECT_EQ(pending.size(), 380 * kFrameSize);
    source.add(480, false);
    EXPECT_EQ(loopback::fillFrames(next, pending, 1024, kFrameSize, buffer.data()), 860u);
    EXPECT_EQ(buffer[0], static_cast<char>(580 % 251 + 1));
}

} // namespace
