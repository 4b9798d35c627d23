/*
 * Tests the audio provider base class through a fake subclass that counts calls to its start, stop
 * and format hooks and can make them throw. It also tests the null provider. The cases check
 * format validity and frame size, and the assertion texts thrown for calls made in the wrong
 * state. They check that a failed start leaves the provider stopped and that the format hook runs
 * only for a changed format. They also check that getBuffer2 returns frames times frame bytes.
 */
#include <algorithm>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "audio-provider-interface.h"
#include "audio-provider-null.h"
#include "error-text.h"

namespace {

// Holds `waiting` frames whose every byte is 7.
class FakeAudioProvider : public AudioProviderInterface {
public:
    // With this default format a frame is 2 × 4 = 8 bytes, which the byte counts below rely on.
    explicit FakeAudioProvider(AudioFormat format = {48000, 2, 4}) { setCurrentFormat(format); }

    unsigned getBuffer(unsigned frames, void* destination) override
    {
        // Hands out no more than is waiting: asking for 256 with 3 waiting returns 3 and leaves 0.
        const unsigned n = std::min(frames, waiting);
        std::memset(destination, 7, n * getFormat().frameBytes());
        waiting -= n;
        return n;
    }
    void flush() override { waiting = 0; }
    // Exposes the protected notify() so tests can fire the handler.
    void ring() { notify(); }

    unsigned waiting = 0;
    int starts = 0;
    int stops = 0;
    int formatCalls = 0;
    bool failStart = false;
    bool refuseFormat = false;

protected:
    void doStart() override
    {
        ++starts;
        // The count goes up before the throw, so a failed attempt still shows in starts.
        if (failStart)
            throw std::runtime_error("no sound server");
    }
    void doStop() override { ++stops; }
    void doSetFormat(const AudioFormat&) override
    {
        ++formatCalls;
        if (refuseFormat)
            throw std::runtime_error("rate refused");
    }
};

} // namespace

TEST(AudioFormat, ValidityEqualityAndFrameBytes)
{
    EXPECT_FALSE(AudioFormat{}.isValid());
    EXPECT_FALSE((AudioFormat{48000, 0, 4}.isValid()));
    EXPECT_TRUE((AudioFormat{48000, 2, 4}.isValid()));
    EXPECT_EQ((AudioFormat{48000, 2, 4}.frameBytes()), 8u);
    EXPECT_NE((AudioFormat{48000, 2, 4}), (AudioFormat{44100, 2, 4}));
}

TEST(AudioProviderInterface, StateChecksAndTheirTexts)
{
    FakeAudioProvider invalid(AudioFormat{});
    EXPECT_EQ(errorOf([&] { invalid.start(); }), "Assertion \"m_currentFormat.isValid()\" failed!");

    FakeAudioProvider p;
    // Notifying before start is itself a broken state check.
    EXPECT_EQ(errorOf([&] { p.ring(); }), "Assertion \"m_isStarted\" failed!");
    p.start();
    EXPECT_EQ(errorOf([&] { p.start(); }), "Assertion \"!m_isStarted\" failed!");
    // The started check comes before the hook, so formatCalls stays 0.
    EXPECT_EQ(errorOf([&] { p.setFormat({44100, 2, 4}); }), "Assertion \"!m_isStarted\" failed!");
    EXPECT_EQ(p.starts, 1);
    EXPECT_EQ(p.formatCalls, 0);
}

TEST(AudioProviderInterface, StartStopHooksAndFailedStart)
{
    FakeAudioProvider p;
    // Stopping a provider that never started does not reach doStop.
    p.stop();
    EXPECT_EQ(p.stops, 0);

    p.failStart = true;
    EXPECT_EQ(errorOf([&] { p.start(); }), "no sound server");
    EXPECT_FALSE(p.isStarted());
    p.failStart = false;
    p.start();
    int notified = 0;
    p.setNotifyHandler([&] { ++notified; });
    p.ring();
    p.stop();
    EXPECT_EQ(notified, 1);
    EXPECT_EQ(p.stops, 1);
}

TEST(AudioProviderInterface, SetFormatCallsTheHookOnlyForANewFormat)
{
    FakeAudioProvider p;
    p.refuseFormat = true;
    // The same format skips the hook, so refuseFormat has no chance to throw.
    p.setFormat(p.getFormat());
    EXPECT_EQ(p.formatCalls, 0);
    EXPECT_EQ(errorOf([&] { p.setFormat({44100, 2, 4}); }), "rate refused");
    // A format the hook refuses leaves the old one current.
    EXPECT_EQ(p.getFormat(), (AudioFormat{48000, 2, 4}));
    p.refuseFormat = false;
    p.setFormat({44100, 1, 4});
    EXPECT_EQ(p.getFormat(), (AudioFormat{44100, 1, 4}));
}

TEST(AudioProviderInterface, GetBuffer2ReturnsWhatWasWaiting)
{
    FakeAudioProvider p;
    EXPECT_TRUE(p.getBuffer2(256).empty());
    p.waiting = 3;
    const std::vector<char> got = p.getBuffer2(256);
    // Three frames of 8 bytes give 24 bytes, each 7.
    EXPECT_EQ(got, std::vector<char>(3 * 8, 7));
    p.waiting = 10;
    EXPECT_EQ(p.getBuffer2(4).size(), 4u * 8);
    // Four of the ten waiting frames were taken, so 6 remain.
    EXPECT_EQ(p.waiting, 6u);
}

TEST(AudioProviderNull, OffersOneFormatAndNeverDelivers)
{
    AudioProviderNull p;
    EXPECT_EQ(p.getFormat(), (AudioFormat{44100, 2, 4}));
    EXPECT_EQ(p.getFormats(), std::vector<AudioFormat>{(AudioFormat{44100, 2, 4})});
    p.start();
    char buffer[16];
    std::memset(buffer, 0x5A, sizeof buffer);
    EXPECT_EQ(p.getBuffer(2, buffer), 0u);
    // The untouched 0x5A shows that getBuffer wrote nothing.
    EXPECT_EQ(buffer[0], 0x5A);
    EXPECT_TRUE(p.getBuffer2(2).empty());
    p.stop();
}
