#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <vector>

#include "error-text.h"
#include "video-provider-interface.h"

// A provider that the test drives by hand: it pushes what it is told and counts hooks.
class FakeVideoProvider : public VideoProviderInterface {
public:
    explicit FakeVideoProvider(VideoFormat format = {4, 2, 60, 4, 1})
    {
        setCurrentFormat(format);
        setFormats({format});
    }

    void push(const void* data, unsigned size) { pushFrame(data, size); }
    void changeFormat(const VideoFormat& format) { setCurrentFormat(format); }
    void announceFormatChange() { notifyFormatChanged(); }
    void change() { notifyChange(); }

    // Capture on demand while `onDemand` is set: requests are counted with their times,
    // and `onRequest` runs on the asking thread (it may push the frame asked for there).
    bool requestFrame() override
    {
        if (!onDemand)
            return false;
        {
            std::lock_guard<std::mutex> lock(requestMutex);
            requestTimes.push_back(std::chrono::steady_clock::now());
            ++requests;
        }
        if (onRequest)
            onRequest();
        requested.notify_all();
        return true;
    }
    bool waitForRequests(int count, std::chrono::milliseconds limit = std::chrono::seconds(30))
    {
        std::unique_lock<std::mutex> lock(requestMutex);
        return requested.wait_for(lock, limit, [&] { return requests >= count; });
    }
    std::vector<std::chrono::steady_clock::time_point> times()
    {
        std::lock_guard<std::mutex> lock(requestMutex);
        return requestTimes;
    }
    std::atomic<bool> onDemand{false};
    std::atomic<int> requests{0};
    std::function<void()> onRequest;

    int starts = 0;
    int stops = 0;
    int setFormats_ = 0;
    bool failStart = false;
    bool failSetFormat = false;

private:
    std::mutex requestMutex;
    std::condition_variable requested;
    std::vector<std::chrono::steady_clock::time_point> requestTimes;

protected:
    void doStart() override
    {
        ++starts;
        if (failStart)
            throw std::runtime_error("no monitor");
    }
    void doStop() override { ++stops; }
    void doSetFormat(const VideoFormat&) override
    {
        ++setFormats_;
        if (failSetFormat)
            throw std::runtime_error("Error: Not supported. Failed condition:false");
    }
};
