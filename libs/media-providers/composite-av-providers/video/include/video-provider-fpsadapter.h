#pragma once

#include <chrono>
#include <memory>
#include <vector>

#include "video-provider-interface.h"

// The adapter's next push time: one period after `tick`, or, when that has passed by
// `now` (a stall), the first point of the same grid after `now`.
std::chrono::steady_clock::time_point nextFrameTick(std::chrono::steady_clock::time_point tick,
                                                  std::chrono::steady_clock::time_point now,
                                                  std::chrono::steady_clock::duration period);

// Turns a provider that delivers frames irregularly into one that delivers them at a
// fixed rate: the latest frame of the wrapped provider is kept and pushed on a grid of
// fixed ticks, repeated when nothing new came, the frames in between skipped. A provider
// that captures on demand is asked for a frame at a tick when its picture changed, and
// at once after a quiet moment, and once in a while when it stays quiet; that frame is
// pushed as it arrives.
// Threads: the controlling thread owns setProvider/setFps/start/stop; the wrapped
// provider's producer thread writes the kept frame, pushes a frame asked for and reports
// changes; the adapter's own "vl-fps-adapter" thread asks and pushes the kept frame
// while started. Pushes happen under one lock, so they never overtake each other. A kept frame is pushed only while its size matches
// the current format, so a consumer never sees a frame of another size.
class VideoProviderFPSAdapter : public VideoProviderInterface {
public:
    // How long a provider that captures on demand goes unasked while its picture stays
    // the same.
    static constexpr std::chrono::milliseconds kQuietAskInterval{1000};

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
