#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <thread>
#include <vector>

#include "video-provider-interface.h"

// A video source for tests: moving colour bars under a band that carries the frame
// counter as 16 black or white cells between two marker cells, large enough to survive
// scaling and lossy encoding. readCounter finds the counter again in a decoded picture.
// Threads: the controlling thread starts and stops; while started, the "vl-test-video"
// thread renders and pushes one frame per period of the format's rate.
class TestPatternVideoProvider : public VideoProviderInterface {
public:
    // runThread false: frames come only from emitFrame, for tests that step by hand.
    explicit TestPatternVideoProvider(VideoFormat format = {640, 480, 30, 4, 1}, bool runThread = true);
    ~TestPatternVideoProvider() override;

    // Renders the next frame and pushes it on the calling thread.
    void emitFrame();
    // The frame emitted last, pushed again as a repeat (without its pixels where the sink
    // takes repeats so).
    void emitRepeat();
    // Switches to another picture size as a monitor change would, and tells the handler.
    void changeFormat(const VideoFormat& format);
    uint32_t framesEmitted() const { return m_counter; }

    // A BGRA picture of format.frameSize() bytes showing `counter`.
    static void render(uint32_t counter, const VideoFormat& format, std::vector<char>& out);
    // The counter shown in a BGRA picture (rows `stride` bytes apart), or nothing when
    // the marker cells are not where they belong.
    static std::optional<uint32_t> readCounter(const void* bgra, uint32_t width, uint32_t height,
                                               uint32_t stride);
    // The same for a plane of luma bytes (as a decoder hands them out).
    static std::optional<uint32_t> readCounterFromLuma(const uint8_t* luma, uint32_t width,
                                                       uint32_t height, uint32_t stride);

protected:
    void doStart() override;
    void doStop() override;
    void doSetFormat(const VideoFormat& format) override;

private:
    void produce();

    const bool m_runThread;
    std::atomic<uint32_t> m_counter{0};
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
    std::vector<char> m_frame; // used by one pushing thread at a time
};
