// Frame channel hand-off of 1920x1080x4 frames against a plain memcpy of the same size,
// measured in the same run. Prints figures; nothing here is a pass/fail check.
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "frame-channel.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr std::size_t kFrameSize = 1920 * 1080 * 4;
constexpr int kRounds = 300;

double msSince(Clock::time_point start)
{
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

void report(const char* what, double totalMs, int frames)
{
    std::printf("%-44s %8.3f ms/frame %9.1f frames/s\n", what, totalMs / frames, frames * 1000.0 / totalMs);
}

} // namespace

int main()
{
    std::vector<uint8_t> source(kFrameSize), target(kFrameSize);
    for (std::size_t i = 0; i < source.size(); ++i)
        source[i] = static_cast<uint8_t>(i * 13);

    // Warm both buffers so page faults do not count against either side.
    std::memcpy(target.data(), source.data(), kFrameSize);
    auto start = Clock::now();
    for (int i = 0; i < kRounds; ++i) {
        source[0] = static_cast<uint8_t>(i);
        std::memcpy(target.data(), source.data(), kFrameSize);
    }
    const double memcpyMs = msSince(start);
    report("memcpy (reference)", memcpyMs, kRounds);

    // The channel writes into one of three slots in turn, so its copies miss the cache
    // the way this one does.
    std::vector<std::vector<uint8_t>> slots(3, std::vector<uint8_t>(kFrameSize, 1));
    start = Clock::now();
    for (int i = 0; i < kRounds; ++i)
        std::memcpy(slots[i % 3].data(), source.data(), kFrameSize);
    const double rotatingMs = msSince(start);
    report("memcpy into three buffers in turn", rotatingMs, kRounds);

    const std::string name = "bench-" + std::to_string(getpid());
    fc::FrameSender sender(name);
    fc::FrameReceiver receiver(name);
    std::vector<uint8_t> frame;
    sender.send(source.data(), source.size());
    receiver.receive(frame);

    start = Clock::now();
    for (int i = 0; i < kRounds; ++i)
        sender.send(source.data(), source.size());
    const double sendMs = msSince(start);
    report("send only (one copy into shared memory)", sendMs, kRounds);

    start = Clock::now();
    for (int i = 0; i < kRounds; ++i) {
        source[0] = static_cast<uint8_t>(i);
        sender.send(source.data(), source.size());
        receiver.receive(frame);
    }
    const double handOffMs = msSince(start);
    report("hand-off: send + receive (two copies)", handOffMs, kRounds);

    // Sender and receiver on their own threads, the sender as fast as it can.
    std::atomic<bool> done{false};
    int received = 0;
    std::thread reader([&] {
        while (!done.load()) {
            if (receiver.receive(frame) == fc::FrameReceiver::Status::Frame)
                ++received;
        }
    });
    start = Clock::now();
    for (int i = 0; i < kRounds; ++i)
        sender.send(source.data(), source.size());
    const double streamMs = msSince(start);
    done = true;
    reader.join();
    report("threads: sender rate", streamMs, kRounds);
    std::printf("%-44s %8d of %d frames (newest wins)\n", "threads: frames the receiver took", received, kRounds);

    std::printf("\nhand-off / memcpy: %.2fx   send / memcpy: %.2fx   send / three-buffer memcpy: %.2fx\n",
                handOffMs / memcpyMs, sendMs / memcpyMs, sendMs / rotatingMs);
    return 0;
}
