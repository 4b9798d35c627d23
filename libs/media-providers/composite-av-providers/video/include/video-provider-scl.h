#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

#include "platform/frame-demand.h"
#include "video-provider-interface.h"

// Captures the first monitor of the X screen at its own size and pushes every picture
// as one frame of the server's BGRX pixels, straight from the capture buffer: the alpha
// bytes are not set, and whoever copies the frame makes it opaque
// (platform::x11::copyWithOpaqueAlpha), so a frame is copied only once. A watcher polls the monitor set every 300 ms; a change stops the
// capture, re-reads the formats and reports a format change (when a monitor exists).
// Threads: the owner's thread calls start/stop/getters; the capture thread owns the X
// connection it grabs with and the capture buffer; the watcher thread owns the monitor
// connection and runs the format-changed handler with waitMutex held, so destruction
// waits for a pass in progress. The base's lifecycle lock orders start, stop and the
// watcher's stop-and-re-enumerate; stateMutex is taken under it.
class VideoProviderSCL : public VideoProviderInterface {
public:
    static constexpr std::array<uint32_t, 6> frameRateList{10, 15, 24, 30, 45, 60};

    // Blocks the capture thread at most until `tick`, the provider's own next capture
    // time, and says whether to grab then: now (Asked), not at all (Driven), or on the
    // provider's own pace (Undriven). Called on the capture thread, without locks.
    using DemandSource = std::function<fc::Demand(std::chrono::steady_clock::time_point tick)>;

    VideoProviderSCL();
    ~VideoProviderSCL() override;

    // Lets its user pace the capture (capture on demand); without one, the capture runs
    // on its own pace. Set before the first start; it is used from the capture thread.
    void setDemandSource(DemandSource source);

    // Pictures that the capture could not take (the screen changed under it, the X
    // server went away); for logs and tests.
    uint64_t droppedFrames() const;

protected:
    void doStart() override;
    void doStop() override;
    void doSetFormat(const VideoFormat& format) override;

private:
    struct impl_t;
    class CaptureSession;

    void updateMonitors();
    void onNewFrame(CaptureSession& session);
    void watchLoop();

    impl_t& impl() const;
    std::unique_ptr<impl_t> _impl;
};
