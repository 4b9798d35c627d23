#pragma once

#include <atomic>
#include <functional>
#include <stdexcept>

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

    // Capture on demand while `onDemand` is set: requests are counted and `onRequest` runs
    // on the asking thread (it must neither push nor report a change there:
    // the asking thread holds the adapter's lock).
    bool requestFrame() override
    {
        if (!onDemand)
            return false;
        ++requests;
        if (onRequest)
            onRequest();
        return true;
    }
    std::atomic<bool> onDemand{false};
    std::atomic<int> requests{0};
    std::function<void()> onRequest;

    int starts = 0;
    int stops = 0;
    int setFormats_ = 0;
    bool failStart = false;
    bool failSetFormat = false;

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
