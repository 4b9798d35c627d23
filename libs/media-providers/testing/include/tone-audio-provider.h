#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <thread>

#include "audio-provider-interface.h"

// An audio source for tests: a sine tone in 32-bit float, the same value on every
// channel, produced in real time. At most one second waits; older frames are dropped.
// Threads: the controlling thread starts and stops; while started the "vl-test-tone"
// thread adds the frames due every 10 ms and calls notify. getBuffer and flush may be
// called from any thread (the waiting count is guarded).
class ToneAudioProvider : public AudioProviderInterface {
public:
    explicit ToneAudioProvider(AudioFormat format = {48000, 2, 4}, double frequency = 440.0,
                               float amplitude = 0.5f);
    ~ToneAudioProvider() override;

    unsigned getBuffer(unsigned frames, void* destination) override;
    void flush() override;

    // The value of sample `index` (counted in frames since the first start).
    float sampleAt(uint64_t index) const;
    uint64_t framesDelivered() const;

protected:
    void doStart() override;
    void doStop() override;
    // Only 32-bit float samples.
    void doSetFormat(const AudioFormat& format) override;

private:
    void produce();

    const double m_frequency;
    const float m_amplitude;
    mutable std::mutex m_mutex;
    uint64_t m_position = 0; // next frame to deliver
    uint64_t m_waiting = 0;
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
};
