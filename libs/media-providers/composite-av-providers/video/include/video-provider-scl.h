#pragma once

#include <array>
#include <cstdint>
#include <memory>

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

    VideoProviderSCL();
    ~VideoProviderSCL() override;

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
