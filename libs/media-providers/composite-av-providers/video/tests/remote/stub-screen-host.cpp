// A stand-in for screen-host in the remote provider's tests. VELMOR_STUB_MODE picks its
// behaviour: "normal" (default), "exit-at-once", "no-connect", "fail-start",
// "fail-start-late" (the capture begins, then "start" reports an error),
// "change-before-connect" (reports a video change before it connects), "refuse-first-channel"
// (fails the first "setupIpcChannel" as if another user's object held the name).
// Besides the helper functions it serves test hooks, all named "test-..." (slow format
// answers, a channel closed and reopened, a monitor change, a frame sent on demand).
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/frame-channel.h"
#include "helper-protocol.h"
#include "rpc/client.h"
#include "rpc/server.h"

int main()
{
    const char* modeText = std::getenv("VELMOR_STUB_MODE");
    const std::string mode = modeText ? modeText : "normal";
    if (mode == "exit-at-once")
        return 3;
    if (mode == "no-connect") {
        std::this_thread::sleep_for(std::chrono::seconds(100));
        return 0;
    }

    rpc::Server server(helper::kLoopback, helper::kHelperPort);
    rpc::Client client(helper::kLoopback, helper::kProviderPort);

    std::mutex mutex;  // guards everything below
    VideoFormat current;
    current.width = 640;
    current.height = 480;
    current.fps = 60;
    current.bytesPerPixelNum = 4;
    current.bytesPerPixelDen = 1;
    std::unique_ptr<fc::FrameSender> sender;
    uint32_t expected = 0;
    std::vector<std::string> channelNames;  // as asked for by every "setupIpcChannel"
    bool capturing = false;
    bool startFails = mode == "fail-start" || mode == "fail-start-late";
    int64_t syncStart = -1, syncSeverity = -1;
    std::chrono::milliseconds formatDelay{0};  // how long "getFormats" and "getCurrentFormat" take
    std::vector<std::thread> callers;

    std::atomic<bool> running{true};
    std::thread producer([&] {
        uint32_t counter = 0;
        std::vector<uint8_t> frame;
        while (running) {
            {
                std::lock_guard<std::mutex> lock(mutex);
                if (capturing && sender && expected > 0) {
                    frame.assign(expected, static_cast<uint8_t>(++counter));
                    sender->send(frame.data(), frame.size());
                }
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    });

    server.bind("start", [&] {
        std::lock_guard<std::mutex> lock(mutex);
        if (capturing)  // as the capture provider refuses a second start
            throw std::runtime_error("Assertion \"!impl().isStarted\" failed!");
        if (startFails) {
            capturing = mode == "fail-start-late";
            throw std::runtime_error("no monitor");
        }
        capturing = true;
    });
    server.bind("stop", [&] {
        std::lock_guard<std::mutex> lock(mutex);
        capturing = false;
    });
    // A slow answer is waited out without the lock, as a busy helper's would be.
    const auto answerLate = [&] {
        std::chrono::milliseconds delay;
        {
            std::lock_guard<std::mutex> lock(mutex);
            delay = formatDelay;
        }
        std::this_thread::sleep_for(delay);
    };
    server.bind("getFormats", [&] {
        answerLate();
        std::lock_guard<std::mutex> lock(mutex);
        std::vector<SharedVideoFormat> formats;
        for (uint32_t fps : {10, 15, 24, 30, 45, 60}) {
            VideoFormat format = current;
            format.fps = fps;
            formats.push_back(toSharedVideoFormat(format));
        }
        return formats;
    });
    server.bind("getCurrentFormat", [&] {
        answerLate();
        std::lock_guard<std::mutex> lock(mutex);
        return toSharedVideoFormat(current);
    });
    server.bind("setupIpcChannel", [&](int64_t size, const std::string& name) {
        std::lock_guard<std::mutex> lock(mutex);
        channelNames.push_back(name);
        if (mode == "refuse-first-channel" && channelNames.size() == 1)
            throw std::runtime_error("frame channel " + fc::objectName(name) + " belongs to another user");
        sender.reset();
        sender = std::make_unique<fc::FrameSender>(name);
        expected = static_cast<uint32_t>(size);
    });
    server.bind("updateIpcChannel", [&](int64_t size) {
        std::lock_guard<std::mutex> lock(mutex);
        expected = static_cast<uint32_t>(size);
    });
    server.bind("exit", [&] { server.stop(); });
    server.bind("sync-logging", [&](int64_t start, int64_t severity) {
        std::lock_guard<std::mutex> lock(mutex);
        syncStart = start;
        syncSeverity = severity;
    });

    server.bind("test-pid", [] { return static_cast<int>(getpid()); });
    server.bind("test-sync", [&] {
        std::lock_guard<std::mutex> lock(mutex);
        return std::make_tuple(syncStart, syncSeverity);
    });
    server.bind("test-channelNames", [&] {
        std::lock_guard<std::mutex> lock(mutex);
        return channelNames;
    });
    server.bind("test-capturing", [&] {
        std::lock_guard<std::mutex> lock(mutex);
        return capturing;
    });
    server.bind("test-allowStart", [&] {
        std::lock_guard<std::mutex> lock(mutex);
        startFails = false;
    });
    // A monitor change: new size, capture stops, velmor-link is told from another thread.
    server.bind("test-changeFormat", [&](uint32_t width, uint32_t height) {
        std::lock_guard<std::mutex> lock(mutex);
        current.width = width;
        current.height = height;
        capturing = false;
        callers.emplace_back([&client] { client.callFor(helper::kVideoChangedTimeout, "videoChanged"); });
    });
    server.bind("test-formatDelay", [&](int64_t ms) {
        std::lock_guard<std::mutex> lock(mutex);
        formatDelay = std::chrono::milliseconds(ms);
    });
    // The channel closed (its sender gone) and opened again under the same name.
    server.bind("test-closeChannel", [&] {
        std::lock_guard<std::mutex> lock(mutex);
        sender.reset();
    });
    server.bind("test-reopenChannel", [&] {
        std::lock_guard<std::mutex> lock(mutex);
        if (!channelNames.empty())
            sender = std::make_unique<fc::FrameSender>(channelNames.back());
    });
    server.bind("test-send", [&](uint32_t size, uint32_t fill) {
        std::lock_guard<std::mutex> lock(mutex);
        std::vector<uint8_t> frame(size, static_cast<uint8_t>(fill));
        if (sender)
            sender->send(frame.data(), frame.size());
    });

    if (mode == "change-before-connect") {
        try {
            client.callFor(std::chrono::seconds(2), "videoChanged");
        } catch (const std::exception&) {
        }
    }
    client.callFor(helper::kConnectTimeout, "connect");
    server.run();

    running = false;
    producer.join();
    for (auto& caller : callers)
        caller.join();
    return 0;
}
