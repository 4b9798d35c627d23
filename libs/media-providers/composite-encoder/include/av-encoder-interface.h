#pragma once

#include <cstdint>
#include <functional>
#include <memory>

class AudioProviderInterface;
class VideoProviderInterface;

// Contract between the stream object and an encoder: one audio and one video provider
// in, tagged chunks of encoded output to one data handler.
// Threads: start/stop/provider setters and getters on the owning thread (the Qt main
// thread); pushData and the handler on the encoder's own thread. State violations
// throw std::runtime_error "Condition \"<condition>\" failed!".
class AVEncoderInterface {
public:
    enum class DataType : int32_t {
        Audio = 1, // one MP3 packet
        Video = 2, // one H.264 packet, Annex B, four-byte start codes
        Muxed = 3, // the MPEG-TS bytes written since the previous Muxed chunk
    };
    // (data, size): valid only during the call.
    using DataHandler = std::function<void(const void* data, unsigned size, DataType type)>;

    AVEncoderInterface();
    virtual ~AVEncoderInterface();
    AVEncoderInterface(const AVEncoderInterface&) = delete;
    AVEncoderInterface& operator=(const AVEncoderInterface&) = delete;

    virtual void setVideoBitrate(int bitsPerSecond) = 0;
    virtual int videoBitrate() = 0;

    // An empty function removes the handler.
    void setDataHandler(DataHandler handler);
    void setAudioProvider(std::shared_ptr<AudioProviderInterface> provider);
    void setVideoProvider(std::shared_ptr<VideoProviderInterface> provider);
    std::shared_ptr<AudioProviderInterface> getAudioProvider();
    std::shared_ptr<const AudioProviderInterface> getAudioProvider() const;
    std::shared_ptr<VideoProviderInterface> getVideoProvider();
    std::shared_ptr<const VideoProviderInterface> getVideoProvider() const;

    void start();
    void stop();
    bool isRunning() const;

protected:
    virtual void doStart() = 0;
    virtual void doStop() = 0;

    // For implementations, on their encoder thread. Empty chunks are dropped.
    void pushData(const void* data, unsigned size, DataType type);

private:
    struct impl_t;
    impl_t& impl() const;
    std::unique_ptr<impl_t> _impl;
};
