#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <vector>

// Interleaved PCM samples. One frame is channels * bytesPerSample bytes.
struct AudioFormat {
    uint32_t sampleRate = 0;
    uint32_t channels = 0;
    uint32_t bytesPerSample = 0; // 4: 32-bit float, which the encoder requires

    bool isValid() const { return sampleRate != 0 && channels != 0 && bytesPerSample != 0; }
    uint32_t frameBytes() const { return channels * bytesPerSample; }
    bool operator==(const AudioFormat& other) const
    {
        return sampleRate == other.sampleRate && channels == other.channels &&
               bytesPerSample == other.bytesPerSample;
    }
    bool operator!=(const AudioFormat& other) const { return !(*this == other); }
};

// Abstract audio source that the encoder pulls from: the provider calls notify() when
// frames are waiting, and the handler then takes them with getBuffer.
// Threads: start/stop/setFormat/setNotifyHandler on the controlling thread, before
// start for the handler; notify (and so the handler and its getBuffer calls) on the
// provider's own thread. Programming errors throw std::logic_error
// "Assertion \"<condition>\" failed!".
class AudioProviderInterface {
public:
    using NotifyHandler = std::function<void()>;

    AudioProviderInterface();
    virtual ~AudioProviderInterface();
    AudioProviderInterface(const AudioProviderInterface&) = delete;
    AudioProviderInterface& operator=(const AudioProviderInterface&) = delete;

    // Copies up to `frames` frames of the current format into `destination` and returns
    // how many were copied; never waits for more.
    virtual unsigned getBuffer(unsigned frames, void* destination) = 0;
    // Discards every frame that is waiting.
    virtual void flush() = 0;

    void start();
    void stop();
    bool isStarted() const { return m_isStarted; }
    std::vector<char> getBuffer2(unsigned frames);
    void setNotifyHandler(NotifyHandler handler);
    void setFormat(const AudioFormat& format);
    AudioFormat getFormat() const;
    std::vector<AudioFormat> getFormats() const;

protected:
    virtual void doStart() = 0;
    virtual void doStop() = 0;
    // Switches the source before the format is stored; throws to refuse it.
    virtual void doSetFormat(const AudioFormat& format) = 0;

    void notify();
    void setCurrentFormat(const AudioFormat& format);
    void setFormats(const std::vector<AudioFormat>& formats);

private:
    NotifyHandler m_notifyHandler;
    std::vector<AudioFormat> m_formats;
    AudioFormat m_currentFormat;
    // Read by the provider's thread in notify().
    std::atomic<bool> m_isStarted{false};
};
