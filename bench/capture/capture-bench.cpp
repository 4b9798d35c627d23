// Cost of one captured 1920x1080 frame through the capture provider, against bare
// MIT-SHM grabs of the same rectangle in the same run. Prints figures; nothing here is
// a pass/fail check. Needs an X server (DISPLAY) with a 1920x1080 first monitor.
#include <time.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>
#include <vector>

#include "platform/x11-capture.h"
#include "video-provider-scl.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kRounds = 200;

double processCpuMs()
{
    timespec ts {};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return ts.tv_sec * 1000.0 + ts.tv_nsec / 1e6;
}

double msSince(Clock::time_point start)
{
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

void report(const char* what, double wallMs, double cpuMs, int frames)
{
    std::printf("%-46s %8.3f ms/frame wall %8.3f ms/frame CPU %8.1f frames/s\n", what, wallMs / frames,
                cpuMs / frames, frames * 1000.0 / wallMs);
}

} // namespace

int main()
{
    platform::x11::Connection connection;
    const auto monitors = connection.monitors();
    if (monitors.empty()) {
        std::fprintf(stderr, "no monitor\n");
        return 1;
    }
    const auto& first = monitors.front();
    std::printf("first monitor %ux%u, %d rounds\n", first.width, first.height, kRounds);

    platform::x11::ScreenGrabber grabber(connection, first.width, first.height);
    std::printf("MIT-SHM: %s\n", grabber.usesShm() ? "yes" : "no (GetImage)");
    std::vector<uint8_t> frame(grabber.frameSize());
    grabber.grabRaw(first.x, first.y);

    auto start = Clock::now();
    double cpu = processCpuMs();
    for (int i = 0; i < kRounds; ++i)
        grabber.grabRaw(first.x, first.y);
    report("bare xcb_shm_get_image (reference)", msSince(start), processCpuMs() - cpu, kRounds);

    start = Clock::now();
    cpu = processCpuMs();
    for (int i = 0; i < kRounds; ++i)
        grabber.grab(first.x, first.y, frame.data(), frame.size());
    report("grab + BGRA copy (the provider's work)", msSince(start), processCpuMs() - cpu, kRounds);

    platform::x11::ScreenGrabber plain(connection, first.width, first.height, false);
    start = Clock::now();
    cpu = processCpuMs();
    for (int i = 0; i < kRounds / 4; ++i)
        plain.grab(first.x, first.y, frame.data(), frame.size());
    report("GetImage + BGRA copy (no MIT-SHM)", msSince(start), processCpuMs() - cpu, kRounds / 4);

    // The provider paces itself at 60 frames a second: wall time per frame is its
    // interval, so its cost shows as CPU time per delivered frame.
    VideoProviderSCL provider;
    std::atomic<int> delivered{0};
    provider.setDataHandler([&delivered](const void*, unsigned) { ++delivered; });
    provider.start();
    const auto deadline = Clock::now() + std::chrono::seconds(10);
    while (delivered < 5) {
        if (Clock::now() > deadline) {
            std::fprintf(stderr, "the provider delivers no frames\n");
            return 1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    const int before = delivered;
    start = Clock::now();
    cpu = processCpuMs();
    std::this_thread::sleep_for(std::chrono::seconds(3));
    const int frames = delivered - before;
    const double wall = msSince(start);
    const double cpuUsed = processCpuMs() - cpu;
    provider.stop();
    report("VideoProviderSCL at 60 fps (delivered frames)", wall, cpuUsed, frames);
    std::printf("provider dropped frames: %llu\n", static_cast<unsigned long long>(provider.droppedFrames()));
    return 0;
}
