#pragma once

#include <cstdint>
#include <memory>

#include "audio-provider-interface.h"

// What the default output device plays, captured from its monitor as 32-bit float stereo.
// Threads: construction, start, stop and destruction on the owner's thread; the watch
// thread ("vl-audio-watch") calls notify and, through the encoder's handler, getBuffer,
// and owns `pending` while started; the sound server's loop thread only wakes the watch
// thread and reports connection changes.
class AudioProviderLoopback : public AudioProviderInterface {
public:
    // Throws std::runtime_error when the sound server or its default output is missing.
    AudioProviderLoopback();
    ~AudioProviderLoopback() override;

    unsigned getBuffer(unsigned frames, void* destination) override;
    void flush() override;

    // The default output's rate when the MP3 encoder takes it, else 48000.
    static uint32_t captureRateFor(uint32_t deviceRate);

protected:
    void doStart() override;
    void doStop() override;
    void doSetFormat(const AudioFormat& format) override;

private:
    struct impl_t;

    void initImpl();
    impl_t& impl();
    void watchThread();

    std::unique_ptr<impl_t> _impl;
};
