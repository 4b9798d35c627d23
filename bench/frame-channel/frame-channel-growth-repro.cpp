// Drives the frame channel the way a helper whose picture size keeps changing does: a
// sender that grows each fresh channel from 64 KiB to 8 MiB in 16 KiB steps, sending each
// size six times as fast as it can, against one receiver in another process that reads in
// place with a 5 ms timeout. Each receiver must end normally having seen the last frame.
// Prints one line per channel; the exit status is 0 when every channel ended normally.
//
//   frame-channel-growth-repro [channels, default 20]
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "platform/frame-channel.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr std::size_t kFirst = 64 << 10, kLast = 8 << 20, kStep = 16 << 10;
constexpr int kSendsPerSize = 6;
constexpr uint32_t kLastIndex = static_cast<uint32_t>(((kLast - kFirst) / kStep + 1) * kSendsPerSize);

// Frame `index` carries its number at both ends. Only the ends are written: the growth is
// what is driven here, and filling up to 8 MiB per frame would only slow the sender down.
void stamp(uint8_t* frame, std::size_t size, uint32_t index)
{
    std::memcpy(frame, &index, sizeof index);
    std::memcpy(frame + size - sizeof index, &index, sizeof index);
}

// The receiving process: 0 when it saw the last frame, 4 for a frame whose ends disagree,
// 5 when the last frame did not come within a minute. Tells `report` when it is attached,
// and at the end how many frames it received.
[[noreturn]] void receive(const std::string& name, int report)
{
    fc::FrameReceiver receiver(name);
    const char byte = 1;
    (void)!write(report, &byte, 1);
    uint32_t last = 0, frames = 0;
    bool torn = false;
    const auto check = [&](const uint8_t* data, std::size_t size) {
        uint32_t head = 0, tail = 0;
        std::memcpy(&head, data, sizeof head);
        std::memcpy(&tail, data + size - sizeof tail, sizeof tail);
        torn = torn || head != tail;
        last = head;
        ++frames;
    };
    const auto deadline = Clock::now() + std::chrono::minutes(1);
    while (last != kLastIndex && !torn && Clock::now() < deadline)
        receiver.receiveInPlace(check, std::chrono::milliseconds(5));
    (void)!write(report, &frames, sizeof frames);
    _exit(torn ? 4 : last != kLastIndex ? 5 : 0);
}

bool runChannel(int channel)
{
    const std::string name = "growth-repro-" + std::to_string(getpid()) + "-" + std::to_string(channel);
    int report[2];
    if (pipe(report) != 0)
        return false;
    std::fflush(stdout);
    fc::FrameSender sender(name);
    const pid_t child = fork();
    if (child == 0)
        receive(name, report[1]);
    close(report[1]);
    char byte;
    const bool started = read(report[0], &byte, 1) == 1;
    uint32_t index = 0;
    uint64_t refused = 0;
    for (std::size_t size = kFirst; started && size <= kLast; size += kStep) {
        for (int i = 0; i < kSendsPerSize; ++i) {
            const uint32_t number = ++index;
            const auto write = [size, number](uint8_t* to) { stamp(to, size, number); };
            bool accepted = sender.send(size, write);
            // The last frame must get through; a growth refused while the receiver reads
            // in place goes through on a later try.
            for (int attempt = 0; number == kLastIndex && !accepted && attempt < 10000; ++attempt) {
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
                accepted = sender.send(size, write);
            }
            refused += accepted ? 0 : 1;
        }
    }
    int status = 0;
    waitpid(child, &status, 0);
    uint32_t frames = 0;
    const bool counted = read(report[0], &frames, sizeof frames) == sizeof frames;
    close(report[0]);
    std::printf("channel %d: ", channel);
    if (WIFSIGNALED(status))
        std::printf("receiver killed by signal %d (%s)", WTERMSIG(status), strsignal(WTERMSIG(status)));
    else
        std::printf("receiver exit status %d", WEXITSTATUS(status));
    if (counted)
        std::printf(", %u frames received", frames);
    std::printf(", %llu of %u sends refused\n", static_cast<unsigned long long>(refused), kLastIndex);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

} // namespace

int main(int argc, char** argv)
{
    const int channels = argc > 1 ? std::max(1, std::atoi(argv[1])) : 20;
    int normal = 0;
    for (int channel = 0; channel < channels; ++channel)
        normal += runChannel(channel) ? 1 : 0;
    std::printf("%d of %d channels ended normally\n", normal, channels);
    return normal == channels ? 0 : 1;
}
