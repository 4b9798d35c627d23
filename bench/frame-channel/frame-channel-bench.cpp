// Frame channel hand-off of 1920x1080x4 frames against a plain memcpy of the same size,
// measured in the same run. A hand-off is one send and one receive on the same thread. Each figure is the best of several passes, as the machine
// is shared. Prints figures; nothing here is a pass/fail check.
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "platform/frame-channel.h"
#include "platform/memory.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr std::size_t kFrameSize = 1920 * 1080 * 4;
constexpr int kRounds = 100;
constexpr int kPasses = 5;

// Best milliseconds per frame over the passes.
double bestMsPerFrame(const std::function<void(int)>& frame)
{
    double best = 1e9;
    for (int pass = 0; pass < kPasses; ++pass) {
        const auto start = Clock::now();
        for (int i = 0; i < kRounds; ++i)
            frame(i);
        best = std::min(best, std::chrono::duration<double, std::milli>(Clock::now() - start).count() / kRounds);
    }
    return best;
}

void report(const char* what, double msPerFrame)
{
    std::printf("%-46s %8.3f ms/frame %9.1f frames/s\n", what, msPerFrame, 1000.0 / msPerFrame);
}

} // namespace

int main()
{
    // The allocator as velmor-link sets it up: large blocks mapped of their own.
    platform::returnLargeBlocksWhenFreed();
    std::vector<uint8_t> source(kFrameSize), target(kFrameSize, 1);
    for (std::size_t i = 0; i < source.size(); ++i)
        source[i] = static_cast<uint8_t>(i * 13);

    const double memcpyMs = bestMsPerFrame([&](int i) {
        source[0] = static_cast<uint8_t>(i);
        std::memcpy(target.data(), source.data(), kFrameSize);
    });
    report("memcpy (reference)", memcpyMs);

    // Into two buffers in turn: with no receiver holding a frame, the channel alternates
    // between two slots, so this is the copy its sender makes.
    std::vector<std::vector<uint8_t>> slots(2, std::vector<uint8_t>(kFrameSize, 1));
    const double rotatingMs
        = bestMsPerFrame([&](int i) { std::memcpy(slots[i % 2].data(), source.data(), kFrameSize); });
    report("memcpy into two buffers in turn", rotatingMs);

    const std::string name = "bench-" + std::to_string(getpid());
    fc::FrameSender sender(name);
    fc::FrameReceiver receiver(name);
    std::vector<uint8_t> frame;
    sender.send(source.data(), source.size());
    receiver.receive(frame);

    const double sendMs = bestMsPerFrame([&](int) { sender.send(source.data(), source.size()); });
    report("send only (one copy into shared memory)", sendMs);

    const double copyHandOffMs = bestMsPerFrame([&](int i) {
        source[0] = static_cast<uint8_t>(i);
        sender.send(source.data(), source.size());
        receiver.receive(frame);
    });
    report("hand-off, copying receive (two copies)", copyHandOffMs);

    // The receiver looks at the frame where it lies; the handler checks both ends so the
    // frame has really arrived.
    uint64_t seen = 0;
    const auto look = [&](const uint8_t* data, std::size_t size) { seen += data[0] + data[size - 1]; };
    const double handOffMs = bestMsPerFrame([&](int i) {
        source[0] = static_cast<uint8_t>(i);
        sender.send(source.data(), source.size());
        receiver.receiveInPlace(look);
    });
    report("hand-off, in-place receive (one copy)", handOffMs);

    // What the remote provider does: its frame sink keeps a copy of every frame.
    std::vector<uint8_t> kept(kFrameSize);
    const auto keep = [&](const uint8_t* data, std::size_t size) { std::memcpy(kept.data(), data, size); };
    const double keptCopyMs = bestMsPerFrame([&](int i) {
        source[0] = static_cast<uint8_t>(i);
        sender.send(source.data(), source.size());
        receiver.receive(frame);
        keep(frame.data(), frame.size());
    });
    report("provider: copying receive, sink keeps a copy", keptCopyMs);
    const double keptInPlaceMs = bestMsPerFrame([&](int i) {
        source[0] = static_cast<uint8_t>(i);
        sender.send(source.data(), source.size());
        receiver.receiveInPlace(keep);
    });
    report("provider: in-place receive, sink keeps a copy", keptInPlaceMs);

    // Sender and receiver on their own threads, the sender as fast as it can.
    std::atomic<bool> done{false};
    int received = 0;
    std::thread reader([&] {
        while (!done.load()) {
            if (receiver.receiveInPlace(look) == fc::FrameReceiver::Status::Frame)
                ++received;
        }
    });
    const double streamMs = bestMsPerFrame([&](int) { sender.send(source.data(), source.size()); });
    done = true;
    reader.join();
    report("threads: sender rate", streamMs);
    std::printf("%-46s %8d of %d frames (newest wins)\n", "threads: frames the receiver took", received,
                kRounds * kPasses);

    std::printf("\nhand-off / memcpy: %.2fx in place, %.2fx copying   send / memcpy: %.2fx   "
                "provider path: %.2f -> %.2f ms\n",
                handOffMs / memcpyMs, copyHandOffMs / memcpyMs, sendMs / memcpyMs, keptCopyMs, keptInPlaceMs);
    return seen == 0 ? 1 : 0;
}
