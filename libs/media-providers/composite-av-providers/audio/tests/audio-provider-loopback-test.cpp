// Runs against the private sound server of scripts/with-env (PulseAudio, or PipeWire's pulse
// server): null sink "vsink" at 48000 Hz as the default, PULSE_SERVER pointing at its socket.

#include "audio-loopback-test-support.h"

namespace {

using namespace loopbacktest;
using namespace std::chrono_literals;

TEST(AudioProviderLoopback, FollowsTheDeviceRateWhereTheMp3EncoderTakesIt)
{
    // The later cases in this process capture from "vsink", where their tones play.
    DefaultSinkRestored restored;
    struct Case {
        uint32_t deviceRate;
        uint32_t expected;
    };
    for (const Case c : {Case{48000, 48000}, Case{44100, 44100}, Case{22050, 22050}, Case{96000, 48000},
             Case{88200, 48000}}) {
        const std::string sink = "rate" + std::to_string(c.deviceRate);
        ASSERT_TRUE(run("pactl load-module module-null-sink sink_name=" + sink + " rate=" +
                        std::to_string(c.deviceRate) + " channels=6"));
        ASSERT_TRUE(setDefault("sink", sink));
        AudioProviderLoopback provider;
        const AudioFormat expected{c.expected, 2, 4};
        EXPECT_EQ(provider.getFormat(), expected) << "device rate " << c.deviceRate;
        ASSERT_EQ(provider.getFormats().size(), 1u);
        EXPECT_EQ(provider.getFormats()[0], expected);
    }
}

TEST(AudioProviderLoopback, RefusesAnotherFormat)
{
    AudioProviderLoopback provider;
    try {
        provider.setFormat({44100, 2, 4});
        FAIL() << "setFormat accepted a format";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Error: Not supported!. Failed condition:false");
    }
    EXPECT_EQ(provider.getFormat(), (AudioFormat{48000, 2, 4}));
}

// The encoder pulls two seconds at a time; 7 frames is less than any packet, so most of
// each packet goes through `pending`.
class ToneThroughGetBuffer : public ::testing::TestWithParam<unsigned> {};

TEST_P(ToneThroughGetBuffer, ComesOutAtItsFrequencyAndLevelWithoutGaps)
{
    AudioProviderLoopback provider;
    Collector collector(provider, GetParam());
    provider.start();
    playToneAndExpectIt(provider, collector);
}

INSTANTIATE_TEST_SUITE_P(PullSizes, ToneThroughGetBuffer, ::testing::Values(96000u, 7u));


TEST_F(RunningLoopback, SilenceComesOutAsZerosAtTheRealTimeRate)
{
    collector.clear();
    const auto begin = Clock::now();
    std::this_thread::sleep_for(2s);
    const double seconds = std::chrono::duration<double>(Clock::now() - begin).count();
    provider.stop();

    const auto samples = collector.samples();
    const double rate = samples.size() / 2 / seconds;
    EXPECT_GT(rate, 48000 * 0.6);
    EXPECT_LT(rate, 48000 * 1.4);
    EXPECT_TRUE(std::all_of(samples.begin(), samples.end(), [](float x) { return x == 0.0f; }));
}

TEST_F(RunningLoopback, StopsAndStartsAgain)
{
    provider.stop();

    // Nothing is announced while stopped.
    const int notifications = collector.notifications();
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(collector.notifications(), notifications);

    collector.clear();
    provider.start();
    playToneAndExpectIt(provider, collector);
}

TEST(AudioProviderLoopback, SilenceRendererPlaysWhileTheProviderLives)
{
    EXPECT_THAT(waitForSilenceInput(false), ::testing::Not(::testing::HasSubstr("velmor-link silence")));
    {
        // Left running: destruction stops the capture before anything else goes.
        AudioProviderLoopback provider;
        provider.start();
        const std::string inputs = waitForSilenceInput();
        EXPECT_THAT(inputs, ::testing::HasSubstr("velmor-link silence"));
        EXPECT_THAT(inputs, ::testing::HasSubstr("Corked: no"));
    }
    EXPECT_THAT(waitForSilenceInput(false), ::testing::Not(::testing::HasSubstr("velmor-link silence")));
}

// On PipeWire's pulse server "@DEFAULT_MONITOR@" records the default input; on a PC with a
// headset or a webcam that is a microphone.
TEST(AudioProviderLoopback, RecordsTheDefaultSinkAndNotAMicrophoneThatIsTheDefaultInput)
{
    LogLines<>& lines = LogLines<>::instance();
    lines.clear();
    ServerModule micSink("module-null-sink sink_name=micsink rate=48000");
    ServerModule mic("module-remap-source source_name=mic master=micsink.monitor");
    ASSERT_TRUE(micSink.loaded() && mic.loaded());
    ASSERT_TRUE(setDefault("source", "mic"));
    auto speech = playTone(1000, 0.5, 10.0, "micsink");
    ASSERT_TRUE(waitSinkRunning("micsink"));

    AudioProviderLoopback provider;
    Collector collector(provider, 96000);
    provider.start();
    ASSERT_TRUE(collector.waitFrames(24000, 10s));
    const auto before = collector.samples();
    EXPECT_TRUE(std::all_of(before.begin(), before.end(), [](float x) { return x == 0.0f; }))
        << "the capture carries the default input";
    collector.clear();
    playToneAndExpectIt(provider, collector, 440);
    EXPECT_THAT(lines.lines(), ::testing::Contains(::testing::HasSubstr(
                                   "Loopback capture records vsink.monitor, the monitor of the default output device vsink")));
}

} // namespace
