#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "audio-provider-interface.h"
#include "av-encoder-interface.h"
#include "video-provider-interface.h"

struct AVPacket;
struct MediaBuffers;

// The FFmpeg encoder: MP3 from the audio provider, H.264 from the video provider, and
// the same H.264 in an MPEG transport stream, handed out as Audio, Video and Muxed
// chunks. One encoder thread per run does all codec work.
// Threads: the owner's thread constructs, destroys, starts, stops and calls the
// setters; the audio provider's thread runs onNewAudio and the frame pusher's thread
// runs onNewVideo and onRepeatedVideo (all only touch the buffers under dataMutex); the encoder thread
// owns every FFmpeg object of its run and calls the data and failure handlers.
class AVEncoderFFmpeg : public AVEncoderInterface {
public:
    // Called on the encoder thread when a run that started fine ends by an error, with
    // the error's text. It must not stop or start the encoder itself (that joins the
    // calling thread); post the reaction to the owner's thread instead.
    using FailureHandler = std::function<void(const std::string& what)>;

    static constexpr int defaultVideoBitrate = 1024000;
    static constexpr int minResolutionFactor = 20;
    static constexpr int maxResolutionFactor = 100;

    AVEncoderFFmpeg();
    ~AVEncoderFFmpeg() override;

    // Each setter restarts a running encoder so that the new value takes effect; a
    // failed restart throws.
    void setVideoBitrate(int bitsPerSecond) override;
    int videoBitrate() override;
    void setResolutionFactor(int percent);
    int resolutionFactor() const;
    void setAllowSliceThreading(bool allow);
    bool allowSliceThreading() const;

    // Install before start; left alone while running.
    void setFailureHandler(FailureHandler handler);

    // While stopped: frees the frame-sized buffers that runs keep for the next one (a
    // restart for a setting reuses them); the next start makes them again.
    void releaseBuffers();

protected:
    void doStart() override;
    void doStop() override;

private:
    struct Events {
        bool stopRequested = false;
        bool audioReady = false;
        bool videoReady = false;
        bool videoRepeat = false;  // the last picture once more; coalesces with a new one
        bool any() const { return stopRequested || audioReady || videoReady || videoRepeat; }
        void clear() { *this = Events{}; }
    };

    struct Run;

    template <typename T>
    void changeSetting(T& setting, T value);

    void onNewAudio();
    void onNewVideo(const void* data, unsigned size);
    void onRepeatedVideo();
    void encoderThread();
    void setupRun(Run& run);
    void encodeAudio(Run& run);
    void pushAudio(const AVPacket* packet);
    // Scales the new picture first; a repeat encodes the picture already in the frame.
    void encodeVideo(Run& run, bool newPicture);
    void pushMuxed();
    void reportSetup(bool ok);

    bool m_running = false;
    std::thread m_thread;
    // Kept from run to run, so that restarts reuse them.
    std::unique_ptr<MediaBuffers> m_buffers;
    AudioFormat m_audioFormat;
    VideoFormat m_videoFormat;
    // Kept for the callbacks, which run on the providers' threads and so must not
    // read the base class's provider fields.
    std::shared_ptr<AudioProviderInterface> m_audioSource;
    std::shared_ptr<VideoProviderInterface> m_videoSource;

    Events m_events;
    std::mutex m_dataMutex;
    std::condition_variable m_dataCondition;
    uint32_t m_droppedFrameSize = 0; // last wrong frame size warned about

    std::optional<bool> m_setupResult;
    std::mutex m_setupMutex;
    std::condition_variable m_setupCondition;

    int m_videoBitrate = defaultVideoBitrate;
    bool m_allowSliceThreading = true;
    int m_resolutionFactor = maxResolutionFactor;

    FailureHandler m_failureHandler;
};
