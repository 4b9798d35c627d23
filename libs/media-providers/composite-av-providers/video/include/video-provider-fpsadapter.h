#pragma once

#include <chrono>
#include <memory>
#include <vector>

#include "video-provider-interface.h"

// Turns a provider that delivers frames irregularly into one that delivers them at a
// fixed rate: the latest frame of the wrapped provider is kept and pushed on a grid of
// fixed ticks, repeated when nothing new came, the frames in between skipped. A provider
// that captures on demand is asked for each frame worth having; what and when is decided
// by decidePacing (frame-pacing.h).
// Threads: the controlling thread owns setProvider/setFps/start/stop; the wrapped
// provider's producer thread keeps each frame it delivers, pushes the frame asked for as
// it arrives, and reports changes; the adapter's own "vl-fps-adapter" thread carries out
// every other step while started. Pushes happen under one lock, so they never overtake
// each other; requests go out without it. A kept frame is pushed only while its size
// matches the current format, so a consumer never sees a frame of another size.
class VideoProviderFPSAdapter : public VideoProviderInterface {
public:
    VideoProviderFPSAdapter();
    ~VideoProviderFPSAdapter() override;

    // Once only. Takes the provider's frame rate when no rate was set yet.
    void setProvider(std::shared_ptr<VideoProviderInterface> provider);
    // Only while stopped; the rate must be above 1.
    void setFps(float fps);

    // The wrapped provider's format with the adapter's rate; the only format offered.
    std::vector<VideoFormat> getFormats() const override;
    void setFormat(const VideoFormat& format) override; // not supported
    VideoFormat getFormat() const override;

protected:
    void doStart() override;
    void doStop() override;
    void doSetFormat(const VideoFormat& format) override;

private:
    void repeatLoop();
    std::chrono::steady_clock::duration period() const;

    struct impl_t;
    impl_t& impl() const;
    std::unique_ptr<impl_t> _impl;
};
