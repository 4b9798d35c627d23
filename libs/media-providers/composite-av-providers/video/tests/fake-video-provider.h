#pragma once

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
