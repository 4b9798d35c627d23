#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

// The pictures a video source delivers. A frame is frameSize() bytes of BGRA pixels,
// rows back to back, no header.
struct VideoFormat {
    uint32_t width = 0;
    uint32_t height = 0;
    uint32_t fps = 0;
    uint32_t bytesPerPixelNum = 0;
    uint32_t bytesPerPixelDen = 0;

    bool isValid() const;
    // width * height * num / den in wrapping 32-bit arithmetic; 0 when den is 0 (the
    // helper reports such a format when it sees no monitor).
    uint32_t frameSize() const;

    bool operator==(const VideoFormat& other) const;
    bool operator!=(const VideoFormat& other) const { return !(*this == other); }
};

// Abstract video source. Public operations check state and call the do* hooks.
// Threads: the controlling thread calls start/stop/setters, and a provider's own watcher
// may stop it too; producer threads call pushFrame. start, stop and setFormat hold the
// lifecycle lock across check, hook and mark, so a stop from another thread waits for a
// start in progress. Lock order: lifecycle, then state; the handler lock is taken alone.
// The sink runs on the producer's thread, outside every lock of this class.
// Programming errors (start twice, start with an invalid format, setFormat while
// started) throw std::logic_error "Assertion \"<condition>\" failed!".
class VideoProviderInterface {
public:
    // (data, size): valid only during the call; a sink that keeps the picture copies it.
    using DataHandler = std::function<void(const void* data, unsigned size)>;
    using FormatChangedHandler = std::function<void()>;
    // The picture changed after the last frame pushed (a provider that captures on demand
    // says so, so that its user knows when a fresh frame is worth asking for).
    using ChangeHandler = std::function<void()>;
    // The picture of the frame pushed before, pushed again to keep the rate: a sink that
    // keeps the last picture itself takes it without the pixels.
    using RepeatHandler = std::function<void()>;

    VideoProviderInterface();
    virtual ~VideoProviderInterface();
    VideoProviderInterface(const VideoProviderInterface&) = delete;
    VideoProviderInterface& operator=(const VideoProviderInterface&) = delete;

    void start();
    void stop();
    bool isStarted() const;

    // An empty function removes the handler. Replacing it while a frame is being
    // delivered lets that frame finish with the previous sink.
    void setDataHandler(DataHandler handler);
    void setFormatChangedHandler(FormatChangedHandler handler);
    void setChangeHandler(ChangeHandler handler);
    void setRepeatHandler(RepeatHandler handler);

    // Capture on demand: asks for a fresh frame now; the provider pushes it as soon as it
    // has it, and from the first request on captures only when asked, telling changes of
    // the picture through the change handler. False when the provider cannot (its frames
    // come at its own pace), which is the default. Any thread, while started.
    virtual bool requestFrame();

    virtual std::vector<VideoFormat> getFormats() const;
    virtual void setFormat(const VideoFormat& format);
    virtual VideoFormat getFormat() const;

protected:
    // Run under the lifecycle lock: they must not call start, stop or setFormat.
    virtual void doStart() = 0;
    virtual void doStop() = 0;
    // Runs under the state lock: it must not call the format getters or setters.
    virtual void doSetFormat(const VideoFormat& format) = 0;

    // stop, then `whileStopped` before any start can begin (both under the lifecycle
    // lock): a provider that must change its set-up while nothing captures uses this.
    void stopAndRun(const std::function<void()>& whileStopped);

    void setFormats(std::vector<VideoFormat> formats);
    void setCurrentFormat(const VideoFormat& format);
    // Hands the frame to the sink while started; dropped otherwise (false).
    bool pushFrame(const void* data, unsigned size);
    // The frame pushed last, once more: through the repeat handler when one is set, else
    // as pushFrame. Only for a frame whose pushFrame reached the sink.
    bool pushRepeat(const void* data, unsigned size);
    // Calls the format-changed handler whether or not the provider is started.
    void notifyFormatChanged();
    // Calls the change handler while started.
    void notifyChange();

private:
    struct impl_t;
    impl_t& impl() const;
    std::unique_ptr<impl_t> _impl;
};
