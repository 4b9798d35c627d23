#pragma once

#include <memory>
#include <thread>

class CancellablePause;

// Plays silence on the default output device from start() to stop(), so that the device
// keeps running and its monitor keeps producing frames while nothing else plays.
// Threads: start/stop on the owner's thread; the renderer's thread ("vl-silence")
// owns its sound server connection; the cancellable pause is the only shared object.
class AudioProviderLoopbackHelper {
public:
    AudioProviderLoopbackHelper();
    ~AudioProviderLoopbackHelper();
    AudioProviderLoopbackHelper(const AudioProviderLoopbackHelper&) = delete;
    AudioProviderLoopbackHelper& operator=(const AudioProviderLoopbackHelper&) = delete;

    void start();
    void stop();

private:
    // failed: it never played; lost: it played until the connection broke.
    enum class Outcome { stopped, stoppedWithError, failed, lost };

    struct impl_t {
        bool started = false;
        std::shared_ptr<CancellablePause> pause;
        std::thread thread;
    };

    void initImpl();
    impl_t& impl();
    void audioThread();
    Outcome renderSilence(bool reportFailure);

    std::unique_ptr<impl_t> _impl;
};
