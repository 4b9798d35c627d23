/*
 * Checks the two test providers. For the video provider, a counter is rendered and read back at
 * several sizes, read through noisy luma, and read from frames it delivers while running; format
 * changes are checked too. For the tone provider, delivered samples are matched against a sine,
 * and the unread backlog is checked for a bound and for flush. Threaded tests collect results
 * under a mutex and inspect them after stop().
 */
#include <algorithm>
#include <chrono>
#include <cmath>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "test-pattern-video-provider.h"
#include "tone-audio-provider.h"

using namespace std::chrono_literals;

TEST(TestPatternVideoProvider, CounterSurvivesRenderingAtEverySize)
{
    // The 37x13 entry has odd dimensions, so the read must not depend on round sizes.
    const VideoFormat formats[] = {{640, 480, 30, 4, 1}, {1920, 1080, 60, 4, 1}, {320, 180, 45, 4, 1}, {37, 13, 1, 4, 1}};
    for (const auto& format : formats) {
        for (uint32_t counter : {0u, 1u, 0x5A5Au, 0xFFFFu}) {
            std::vector<char> frame;
            TestPatternVideoProvider::render(counter, format, frame);
            ASSERT_EQ(frame.size(), format.frameSize());
            const auto read = TestPatternVideoProvider::readCounter(frame.data(), format.width, format.height,
                                                                    format.width * 4);
            ASSERT_TRUE(read) << format.width;
            EXPECT_EQ(*read, counter) << format.width;
        }
    }
}

TEST(TestPatternVideoProvider, CounterReadFromNoisyLuma)
{
    const VideoFormat format{320, 240, 30, 4, 1};
    std::vector<char> frame;
    TestPatternVideoProvider::render(0xBEEF, format, frame);
    // Limited-range luma with some noise, as a decoder would return it.
    std::vector<uint8_t> luma(format.width * format.height);
    for (size_t i = 0; i < luma.size(); ++i) {
        const auto* p = reinterpret_cast<const uint8_t*>(&frame[i * 4]);
        // Bytes 2, 1 and 0 are weighted 77, 150 and 29, which sum to 256, then scaled into
        // 16..235: all 255 gives 16 + 255 * 219 / 255 = 235, and all 0 gives 16.
        const int y = 16 + ((p[2] * 77 + p[1] * 150 + p[0] * 29) >> 8) * 219 / 255;
        // The noise term i % 7 * 3 - 9 runs from -9 to +9, clamped to a byte.
        luma[i] = static_cast<uint8_t>(std::clamp(y + int(i % 7) * 3 - 9, 0, 255));
    }
    const auto read = TestPatternVideoProvider::readCounterFromLuma(luma.data(), format.width, format.height,
                                                                    format.width);
    ASSERT_TRUE(read);
    EXPECT_EQ(*read, 0xBEEFu);

    // An all-zero frame must yield no counter rather than a wrong one.
    const std::vector<char> blank(format.frameSize(), 0);
    EXPECT_FALSE(TestPatternVideoProvider::readCounter(blank.data(), format.width, format.height, format.width * 4));
}

TEST(TestPatternVideoProvider, DeliversCountedFramesWhileStarted)
{
    TestPatternVideoProvider provider({160, 120, 50, 4, 1});
    std::mutex mutex;
    std::vector<uint32_t> counters;
    provider.setDataHandler([&](const void* data, unsigned size) {
        EXPECT_EQ(size, 160u * 120 * 4);
        const auto read = TestPatternVideoProvider::readCounter(data, 160, 120, 160 * 4);
        std::lock_guard<std::mutex> lock(mutex);
        // An unreadable frame records ~0u, which matches no index and fails the check below.
        counters.push_back(read.value_or(~0u));
    });
    provider.start();
    std::this_thread::sleep_for(300ms);
    provider.stop();
    std::lock_guard<std::mutex> lock(mutex);
    ASSERT_GE(counters.size(), 3u);
    // Counters start at 0 and rise by one per delivered frame, so none is skipped or repeated.
    for (size_t i = 0; i < counters.size(); ++i)
        EXPECT_EQ(counters[i], i);
}

TEST(TestPatternVideoProvider, FormatChangeIsAnnounced)
{
    TestPatternVideoProvider provider({160, 120, 50, 4, 1}, false);
    int announced = 0;
    provider.setFormatChangedHandler([&] { ++announced; });
    unsigned lastSize = 0;
    provider.setDataHandler([&](const void*, unsigned size) { lastSize = size; });
    provider.start();
    provider.changeFormat({80, 60, 50, 4, 1});
    provider.emitFrame();
    // changeFormat fires the handler once, and the next frame already has 80 * 60 * 4 = 19200
    // bytes.
    EXPECT_EQ(announced, 1);
    EXPECT_EQ(lastSize, 80u * 60 * 4);

    // A format set by the owner: no announcement, the next frames have its size.
    provider.stop();
    // A fourth field of 3 is rejected with runtime_error; 4 is accepted on the next line.
    EXPECT_THROW(provider.setFormat({40, 30, 50, 3, 1}), std::runtime_error);
    provider.setFormat({40, 30, 50, 4, 1});
    provider.start();
    provider.emitFrame();
    EXPECT_EQ(announced, 1);
    EXPECT_EQ(lastSize, 40u * 30 * 4);
}

TEST(ToneAudioProvider, DeliversTheSineInRealTime)
{
    ToneAudioProvider tone({48000, 2, 4}, 1000.0, 0.5f);
    std::vector<float> samples;
    std::mutex mutex;
    tone.setNotifyHandler([&] {
        std::vector<float> chunk(2 * 4800);
        const unsigned n = tone.getBuffer(4800, chunk.data());
        std::lock_guard<std::mutex> lock(mutex);
        // Only n frames of two interleaved floats were filled, so 2 * n floats are kept.
        samples.insert(samples.end(), chunk.begin(), chunk.begin() + 2 * n);
    });
    tone.start();
    std::this_thread::sleep_for(300ms);
    tone.stop();

    std::lock_guard<std::mutex> lock(mutex);
    const size_t frames = samples.size() / 2;
    // 300 ms at 48000 Hz is 14400 frames; the bounds allow 4800 to 48000.
    EXPECT_GT(frames, 48000u * 0.1);
    EXPECT_LT(frames, 48000u * 1.0);
    for (size_t i = 0; i < frames; i += 7) {
        ASSERT_EQ(samples[2 * i], samples[2 * i + 1]);
        // The phase starts at zero with the first delivered frame and has no gap: frame 12 would
        // give 0.5 * sin(pi / 2) = 0.5.
        ASSERT_NEAR(samples[2 * i], 0.5 * std::sin(2 * M_PI * 1000.0 * i / 48000.0), 1e-4) << i;
    }
}

TEST(ToneAudioProvider, BacklogIsBoundedAndFlushable)
{
    ToneAudioProvider tone({8000, 1, 4});
    EXPECT_THROW(tone.setFormat({8000, 1, 2}), std::runtime_error);
    tone.start();
    std::this_thread::sleep_for(1300ms); // nobody reads
    tone.stop();
    std::vector<float> buffer(20000);
    // At most 8000 frames survive the unread run; this read drains them, so the next read gets 0.
    EXPECT_LE(tone.getBuffer(20000, buffer.data()), 8000u);
    EXPECT_EQ(tone.getBuffer(20000, buffer.data()), 0u);

    tone.start();
    std::this_thread::sleep_for(100ms);
    tone.stop();
    // flush discards what the 100 ms run queued, leaving nothing to read.
    tone.flush();
    EXPECT_EQ(tone.getBuffer(20000, buffer.data()), 0u);
}
