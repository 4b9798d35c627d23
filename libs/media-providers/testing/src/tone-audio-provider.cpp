/*
 * Generates the test tone: a producer thread adds to a count of frames due by elapsed time, and
 * getBuffer turns that count into samples computed on demand from the absolute frame index.
 * m_position and m_waiting, guarded by m_mutex, are the shared state; produce adds to m_waiting,
 * while getBuffer and flush move frames from m_waiting to m_position.
 */
#include "tone-audio-provider.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <stdexcept>
#include <vector>

#include "platform/process-self.h"

ToneAudioProvider::ToneAudioProvider(AudioFormat format, double frequency, float amplitude)
    : m_frequency(frequency), m_amplitude(amplitude)
{
    if (format.bytesPerSample != 4)
        throw std::runtime_error("The tone is 32-bit float only");
    setCurrentFormat(format);
    setFormats({format});
}

ToneAudioProvider::~ToneAudioProvider()
{
    stop();
}

float ToneAudioProvider::sampleAt(uint64_t index) const
{
    const double rate = getFormat().sampleRate;
    // Keeping only the fractional cycle holds the sine argument small; at 48000 Hz a 440 Hz tone
    // reaches frame 48000 after 440 whole cycles, phase 0.
    const double phase = std::fmod(static_cast<double>(index) * m_frequency / rate, 1.0);
    return static_cast<float>(m_amplitude * std::sin(2.0 * M_PI * phase));
}

uint64_t ToneAudioProvider::framesDelivered() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_position;
}

unsigned ToneAudioProvider::getBuffer(unsigned frames, void* destination)
{
    const uint32_t channels = getFormat().channels;
    uint64_t first = 0;
    unsigned n = 0;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // Hands out at most what is waiting, 0 when nothing is; the samples are computed after the
        // lock, from the claimed range.
        n = static_cast<unsigned>(std::min<uint64_t>(frames, m_waiting));
        first = m_position;
        m_position += n;
        m_waiting -= n;
    }
    auto* out = static_cast<float*>(destination);
    for (unsigned i = 0; i < n; ++i) {
        const float value = sampleAt(first + i);
        // Interleaved, so destination must hold n * channels floats.
        for (uint32_t c = 0; c < channels; ++c)
            *out++ = value;
    }
    return n;
}

void ToneAudioProvider::flush()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    // Skipped frames still advance the position, so the tone stays in phase with time.
    m_position += m_waiting;
    m_waiting = 0;
}

void ToneAudioProvider::doStart()
{
    m_stop = false;
    m_thread = std::thread([this] { produce(); });
}

void ToneAudioProvider::doStop()
{
    m_stop = true;
    if (m_thread.joinable())
        m_thread.join();
}

void ToneAudioProvider::doSetFormat(const AudioFormat& format)
{
    if (format.bytesPerSample != 4)
        throw std::runtime_error("The tone is 32-bit float only");
    setFormats({format});
}

void ToneAudioProvider::produce()
{
    platform::setCurrentThreadName("vl-test-tone");
    using Clock = std::chrono::steady_clock;
    // The rate is read once per start.
    const uint64_t rate = getFormat().sampleRate;
    const auto begin = Clock::now();
    uint64_t produced = 0;
    while (!m_stop) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        const auto elapsed = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - begin);
        // due counts from this start, so rounding never accumulates; 25 ms at 48000 Hz gives 1200
        // frames.
        const uint64_t due = static_cast<uint64_t>(elapsed.count()) * rate / 1000000;
        bool waiting = false;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_waiting += due - produced;
            // A consumer that stopped reading loses the oldest frames, not memory.
            if (m_waiting > rate) {
                m_position += m_waiting - rate;
                m_waiting = rate;
            }
            waiting = m_waiting > 0;
        }
        produced = due;
        // notify runs outside the lock and only when frames are waiting.
        if (waiting)
            notify();
    }
}
