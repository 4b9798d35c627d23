/*
 * Tests StreamerUdp, which passes each send to a worker thread that cuts the chunk into datagrams
 * and writes them through a DatagramWriter. Most tests inject their own writer to count, refuse or
 * block writes. Stats calls come from the worker, so StatsLog stores them under a mutex and lets
 * the test's thread block until enough have arrived. GateWriter holds the worker inside its first
 * write, so later sends queue up behind it. That is how the tests observe batching, the bound on
 * the queue and destruction with buffers still queued.
 */
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <QHostAddress>
#include <QUdpSocket>

#include <gtest/gtest.h>

#include "log-lines.h"
#include "streamer-udp.h"

using namespace std::chrono_literals;

namespace {

// Statistics calls in the order the worker made them.
// Threads: the worker appends, the test's thread waits and reads; all under mutex.
struct StatsLog {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::pair<int, int>> calls;

    void attach(StreamerInterface& streamer)
    {
        streamer.setStatsHandler([this](int sent, int dropped) {
            std::lock_guard<std::mutex> lock(mutex);
            calls.emplace_back(sent, dropped);
            changed.notify_all();
        });
    }
    std::vector<std::pair<int, int>> waitFor(size_t count)
    {
        std::unique_lock<std::mutex> lock(mutex);
        // Gives up after ten seconds and returns whatever has arrived, so a missing call fails the
        // check instead of hanging the test. The vector is returned as a copy taken under the
        // lock.
        changed.wait_for(lock, 10s, [&] { return calls.size() >= count; });
        return calls;
    }
};

// A writer that blocks the worker inside its first datagram until released, so the
// test can queue buffers behind it.
// Threads: the worker calls the writer; the test's thread waits for entered and sets release.
struct GateWriter {
    std::promise<void> entered;
    std::promise<void> release;
    // The future is taken once from release and shared, so the writer can wait on it while the
    // test keeps the promise.
    std::shared_future<void> released = release.get_future().share();
    std::atomic<int> calls{0};

    StreamerUdp::DatagramWriter writer()
    {
        return [this](QUdpSocket&, const char*, qint64 size, const QHostAddress&, quint16) -> qint64 {
            // Only the first call blocks. Every later call returns at once.
            if (calls++ == 0) {
                entered.set_value();
                released.wait();
            }
            // Returning the full size reports the datagram as written.
            return size;
        };
    }
};

std::vector<char> pattern(size_t size)
{
    std::vector<char> data(size);
    for (size_t i = 0; i < size; ++i)
        data[i] = static_cast<char>(i * 7 + i / 251);
    return data;
}

} // namespace

TEST(StreamerUdp, CutsChunksIntoPacketSizedDatagrams)
{
    struct Case {
        size_t size;
        int packetSize;
        std::vector<qint64> datagrams;
    };
    // Each case gives a chunk size, a packet size and the expected datagram sizes. For example,
    // 5000 bytes at 2048 become 2048, 2048 and 5000 - 4096 = 904, and 1025 at 512 become 512, 512
    // and 1.
    const Case cases[] = {
        {5000, 2048, {2048, 2048, 904}},
        {2048, 2048, {2048}},
        {1, 512, {1}},
        {1025, 512, {512, 512, 1}},
    };
    QUdpSocket receiver;
    ASSERT_TRUE(receiver.bind(QHostAddress(QHostAddress::LocalHost), 0));
    StreamerUdp streamer;
    StatsLog stats;
    stats.attach(streamer);
    size_t expectedCalls = 0;
    for (const auto& c : cases) {
        streamer.setPacketSize(c.packetSize);
        const auto data = pattern(c.size);
        streamer.send(data.data(), static_cast<unsigned>(data.size()), "127.0.0.1", receiver.localPort());

        std::vector<char> joined;
        std::vector<qint64> sizes;
        // Keeps reading until the expected number of datagrams has arrived, or until five seconds
        // pass with nothing to read.
        while (sizes.size() < c.datagrams.size() && receiver.waitForReadyRead(5000)) {
            while (receiver.hasPendingDatagrams()) {
                // The buffer is sized to the pending datagram, so the datagram is read whole.
                std::vector<char> datagram(static_cast<size_t>(receiver.pendingDatagramSize()));
                const qint64 n = receiver.readDatagram(datagram.data(), static_cast<qint64>(datagram.size()));
                sizes.push_back(n);
                joined.insert(joined.end(), datagram.begin(), datagram.begin() + n);
            }
        }
        EXPECT_EQ(sizes, c.datagrams) << c.size;
        EXPECT_EQ(joined, data) << c.size;
        // Each send produces one stats call, counting the whole chunk as sent.
        EXPECT_EQ(stats.waitFor(++expectedCalls).back(), std::make_pair(static_cast<int>(c.size), 0));
    }
}

TEST(StreamerUdp, PacketSizeChangeAppliesToTheNextDatagram)
{
    std::vector<qint64> sizes;
    StreamerUdp* self = nullptr;
    // The writer lowers the packet size while the first datagram is being written. That datagram
    // keeps its 2048 bytes, and the rest are cut at 1000: 2048 + 1000 + 1000 + 952 = 5000.
    StreamerUdp streamer([&](QUdpSocket&, const char*, qint64 size, const QHostAddress&, quint16) -> qint64 {
        if (sizes.empty())
            self->setPacketSize(1000);
        sizes.push_back(size);
        return size;
    });
    // Set before send, so it is not null when the writer runs.
    self = &streamer;
    StatsLog stats;
    stats.attach(streamer);
    const auto data = pattern(5000);
    streamer.send(data.data(), 5000, "127.0.0.1", 9);
    stats.waitFor(1);
    EXPECT_EQ(sizes, (std::vector<qint64>{2048, 1000, 1000, 952}));
}

TEST(StreamerUdp, RetriesAndDropsThroughTheSendSeam)
{
    struct Case {
        int retryCount;
        int failuresPerDatagram; // attempts refused before one succeeds
        int attempts;            // expected over two datagrams
        std::pair<int, int> stats;
    };
    // 300 bytes at a packet size of 200 give two datagrams, 200 and 100. In these cases retryCount
    // is the total number of tries per datagram: {3, 2} passes on the third try, for 6 attempts
    // and 300 sent, while {3, 3} is refused three times per datagram, for 6 attempts and 300
    // dropped.
    const Case cases[] = {
        {1, 0, 2, {300, 0}},
        {1, 1, 2, {0, 300}},     // one attempt each, both refused
        {10, 1000, 20, {0, 300}}, // always refused: ten tries per datagram, not eleven
        {3, 2, 6, {300, 0}},     // the third try gets through
        {3, 3, 6, {0, 300}},
    };
    for (const auto& c : cases) {
        std::atomic<int> attempts{0};
        int refusedInARow = 0;
        const char* current = nullptr;
        StreamerUdp streamer([&](QUdpSocket&, const char* data, qint64 size, const QHostAddress&, quint16) -> qint64 {
            ++attempts;
            // A new data pointer marks the next datagram, which restarts the refusal count.
            if (data != current) { // the next datagram
                current = data;
                refusedInARow = 0;
            }
            if (refusedInARow < c.failuresPerDatagram) {
                ++refusedInARow;
                return -1;
            }
            return size;
        });
        streamer.setRetryCount(c.retryCount);
        streamer.setPacketSize(200);
        StatsLog stats;
        stats.attach(streamer);
        const auto data = pattern(300);
        streamer.send(data.data(), 300, "127.0.0.1", 9);
        EXPECT_EQ(stats.waitFor(1).at(0), c.stats) << c.retryCount << "/" << c.failuresPerDatagram;
        EXPECT_EQ(attempts, c.attempts) << c.retryCount << "/" << c.failuresPerDatagram;
    }
}

TEST(StreamerUdp, BuffersQueuedMeanwhileFormOneBatch)
{
    GateWriter gate;
    StreamerUdp streamer(gate.writer());
    StatsLog stats;
    stats.attach(streamer);
    const auto data = pattern(100);
    // The first send reaches the writer and is held there. The three sends below queue up behind
    // it, to another target.
    streamer.send(data.data(), 100, "127.0.0.1", 9);
    gate.entered.get_future().wait();
    for (int i = 0; i < 3; ++i)
        streamer.send(data.data(), 100, "::1", 9);
    gate.release.set_value();
    const auto calls = stats.waitFor(2);
    // The three queued buffers are reported as one stats call of 300, separate from the first 100.
    EXPECT_EQ(calls, (std::vector<std::pair<int, int>>{{100, 0}, {300, 0}}));
}

TEST(StreamerUdp, QueueIsBoundedOldestBuffersDropped)
{
    GateWriter gate;
    StreamerUdp streamer(gate.writer());
    // The large packet size makes each 1 MiB buffer take fewer writer calls.
    streamer.setPacketSize(20000);
    StatsLog stats;
    stats.attach(streamer);
    const std::vector<char> first(10);
    streamer.send(first.data(), 10, "127.0.0.1", 9);
    gate.entered.get_future().wait();

    // Ten 1 MiB sends queue up while the worker is held.
    const std::vector<char> mib(1024 * 1024);
    for (int i = 0; i < 10; ++i)
        streamer.send(mib.data(), static_cast<unsigned>(mib.size()), "127.0.0.1", 9);
    // Larger than the whole queue: dropped on arrival.
    const std::vector<char> huge(StreamerUdp::kMaxQueuedBytes + 1);
    streamer.send(huge.data(), static_cast<unsigned>(huge.size()), "127.0.0.1", 9);
    gate.release.set_value();

    const auto calls = stats.waitFor(2);
    ASSERT_EQ(calls.size(), 2u);
    // Of the ten MiB, eight are sent. The two dropped ones are counted together with the oversized
    // buffer in one call.
    EXPECT_EQ(calls[1].first, 8 * 1024 * 1024);
    EXPECT_EQ(calls[1].second, 2 * 1024 * 1024 + static_cast<int>(huge.size()));
}

TEST(StreamerUdp, AQueueThatOverflowsAgainAndAgainWarnsOnce)
{
    auto& logs = LogLines<3>::instance();
    logs.clear();
    // The worker waits inside a datagram for as long as `hold` is set, so that each round
    // overflows the queue behind it once.
    std::mutex mutex;
    std::condition_variable changed;
    bool hold = false;
    int waiting = 0;
    // The writer waits for as long as hold is set. waiting tells the test that the worker is
    // inside a datagram.
    StreamerUdp streamer([&](QUdpSocket&, const char*, qint64 size, const QHostAddress&, quint16) -> qint64 {
        std::unique_lock<std::mutex> lock(mutex);
        ++waiting;
        changed.notify_all();
        changed.wait(lock, [&] { return !hold; });
        --waiting;
        return size;
    });
    streamer.setPacketSize(20000);
    StatsLog stats;
    stats.attach(streamer);
    const std::vector<char> small(10);
    const std::vector<char> mib(1024 * 1024);
    for (int round = 1; round <= 3; ++round) {
        {
            std::unique_lock<std::mutex> lock(mutex);
            hold = true;
        }
        // This send is the one that gets held.
        streamer.send(small.data(), 10, "127.0.0.1", 9);
        {
            std::unique_lock<std::mutex> lock(mutex);
            // The MiB sends below must queue behind a held worker, or nothing overflows.
            ASSERT_TRUE(changed.wait_for(lock, 10s, [&] { return waiting == 1; }));
        }
        for (int i = 0; i < 10; ++i)
            streamer.send(mib.data(), static_cast<unsigned>(mib.size()), "127.0.0.1", 9);
        {
            std::unique_lock<std::mutex> lock(mutex);
            hold = false;
            changed.notify_all();
        }
        // Each round drops what did not fit: 10 MiB into a queue of 8.
        std::unique_lock<std::mutex> lock(stats.mutex);
        // Waits until the drops add up to 2 MiB for each round completed so far.
        ASSERT_TRUE(stats.changed.wait_for(lock, 10s, [&] {
            long long dropped = 0;
            for (const auto& call : stats.calls)
                dropped += call.second;
            return dropped == 2LL * 1024 * 1024 * round;
        })) << round;
    }
    // Three overflows in a row produce a single warning.
    EXPECT_EQ(logs.matching("Send queue is full").size(), 1u);
}

TEST(StreamerUdp, TargetsThatAreNotAddressesAreDropped)
{
    std::atomic<int> writes{0};
    StreamerUdp streamer([&](QUdpSocket&, const char*, qint64 size, const QHostAddress&, quint16) -> qint64 {
        ++writes;
        return size;
    });
    StatsLog stats;
    stats.attach(streamer);
    const auto data = pattern(50);
    // A host name, text that is not an address, an empty host, port 0 and port 70000 are all
    // dropped without any write. Each still gets a stats call with (0, 50).
    const std::pair<const char*, int> targets[] = {
        {"localhost", 9}, {"not an address", 9}, {"", 9}, {"127.0.0.1", 0}, {"127.0.0.1", 70000},
    };
    size_t expected = 0;
    for (const auto& [host, port] : targets) {
        streamer.send(data.data(), 50, host, port);
        EXPECT_EQ(stats.waitFor(++expected).back(), std::make_pair(0, 50)) << host << ":" << port;
    }
    EXPECT_EQ(writes, 0);
}

TEST(StreamerUdp, DestructionDiscardsWhatIsStillQueued)
{
    GateWriter gate;
    StatsLog stats;
    // Declared outside the block, so the thread outlives the streamer and can still open the gate
    // while the streamer's destructor runs.
    std::thread releaser;
    {
        StreamerUdp streamer(gate.writer());
        stats.attach(streamer);
        const auto data = pattern(100);
        streamer.send(data.data(), 100, "127.0.0.1", 9);
        gate.entered.get_future().wait();
        streamer.send(data.data(), 100, "127.0.0.1", 9);
        streamer.send(data.data(), 100, "127.0.0.1", 9);
        // start and close do nothing for UDP.
        streamer.start({});
        streamer.close();
        // Opens the gate 100 ms later from another thread, while the block below is ending and the
        // streamer is being destroyed.
        releaser = std::thread([&] {
            std::this_thread::sleep_for(100ms);
            gate.release.set_value();
        });
    }
    releaser.join();
    // Only the held first datagram was written, and the two queued buffers left no stats call.
    EXPECT_EQ(gate.calls, 1);
    EXPECT_EQ(stats.calls, (std::vector<std::pair<int, int>>{{100, 0}}));
}
