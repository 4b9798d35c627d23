/*
 * Checks the rules AVEncoderInterface keeps around its subclass hooks for start, stop and data
 * forwarding. It does this through FakeEncoder, which counts doStart and doStop calls and can be
 * made to throw. start() is refused, with the failing condition's text, first if already running,
 * then with no audio provider, then with no video provider. Only after these checks does it call
 * doStart.
 */
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "audio-provider-null.h"
#include "av-encoder-interface.h"
#include "error-text.h"
#include "video-provider-null.h"

namespace {

// A minimal subclass that stores the bitrate, counts hook calls and exposes the protected
// pushData.
class FakeEncoder : public AVEncoderInterface {
public:
    void setVideoBitrate(int bps) override { bitrate = bps; }
    int videoBitrate() override { return bitrate; }
    void emit(const void* data, unsigned size, DataType type) { pushData(data, size, type); }

    int bitrate = 0;
    int starts = 0;
    int stops = 0;
    bool failStart = false;

protected:
    void doStart() override
    {
        // Counted before the optional throw, so a failing start still shows as an attempt.
        ++starts;
        if (failStart)
            throw std::runtime_error("codec missing");
    }
    void doStop() override { ++stops; }
};

std::string startError(FakeEncoder& encoder)
{
    return errorOf([&] { encoder.start(); });
}

} // namespace

TEST(AVEncoderInterface, StartChecksRunInOrder)
{
    FakeEncoder encoder;
    // Audio is checked first, then video; neither refusal reaches doStart.
    EXPECT_EQ(startError(encoder), "Condition \"impl().audioProvider\" failed!");
    encoder.setAudioProvider(std::make_shared<AudioProviderNull>());
    EXPECT_EQ(startError(encoder), "Condition \"impl().videoProvider\" failed!");
    EXPECT_EQ(encoder.starts, 0);

    encoder.setVideoProvider(std::make_shared<VideoProviderNull>());
    EXPECT_EQ(startError(encoder), "");
    EXPECT_TRUE(encoder.isRunning());
    // The running check comes first, even with a provider missing.
    encoder.setDataHandler({});
    EXPECT_EQ(startError(encoder), "Condition \"!impl().isRunning\" failed!");
    // The refused second start never reached doStart.
    EXPECT_EQ(encoder.starts, 1);
}

TEST(AVEncoderInterface, ProvidersAreFixedWhileRunning)
{
    FakeEncoder encoder;
    auto audio = std::make_shared<AudioProviderNull>();
    auto video = std::make_shared<VideoProviderNull>();
    encoder.setAudioProvider(audio);
    encoder.setVideoProvider(video);
    encoder.start();

    // Provider setters are refused while running and leave the providers as they were.
    EXPECT_EQ(errorOf([&] { encoder.setAudioProvider(nullptr); }), "Condition \"!impl().isRunning\" failed!");
    EXPECT_EQ(errorOf([&] { encoder.setVideoProvider(nullptr); }), "Condition \"!impl().isRunning\" failed!");
    EXPECT_EQ(encoder.getAudioProvider(), audio);
    EXPECT_EQ(encoder.getVideoProvider(), video);

    encoder.stop();
    EXPECT_EQ(encoder.stops, 1);
    // Once stopped, a provider can be cleared, and start then refuses for its absence.
    encoder.setVideoProvider(nullptr);
    EXPECT_EQ(startError(encoder), "Condition \"impl().videoProvider\" failed!");
}

TEST(AVEncoderInterface, StopOnlyWhenRunningAndFailedStartStaysStopped)
{
    FakeEncoder encoder;
    encoder.stop();
    // Stop on an encoder that never started does not call doStop.
    EXPECT_EQ(encoder.stops, 0);

    encoder.setAudioProvider(std::make_shared<AudioProviderNull>());
    encoder.setVideoProvider(std::make_shared<VideoProviderNull>());
    encoder.failStart = true;
    // The doStart exception leaves start() unchanged. Since the encoder never counted as running,
    // the stop() that follows skips doStop.
    EXPECT_EQ(startError(encoder), "codec missing");
    EXPECT_FALSE(encoder.isRunning());
    encoder.stop();
    EXPECT_EQ(encoder.stops, 0);

    encoder.failStart = false;
    EXPECT_EQ(startError(encoder), "");
}

TEST(AVEncoderInterface, PushDataDropsEmptyChunksAndReachesTheHandler)
{
    FakeEncoder encoder;
    const char bytes[] = {1, 2, 3};
    encoder.emit(bytes, sizeof bytes, AVEncoderInterface::DataType::Video); // no handler: dropped

    std::vector<std::pair<unsigned, AVEncoderInterface::DataType>> seen;
    encoder.setDataHandler([&](const void* data, unsigned size, AVEncoderInterface::DataType type) {
        EXPECT_EQ(data, bytes);
        seen.emplace_back(size, type);
    });
    // Zero size and null data are both dropped. Only the non-empty chunk reaches the handler, with
    // its data pointer, size and type as given.
    encoder.emit(bytes, 0, AVEncoderInterface::DataType::Audio);
    encoder.emit(nullptr, 3, AVEncoderInterface::DataType::Audio);
    encoder.emit(bytes, 3, AVEncoderInterface::DataType::Muxed);
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].first, 3u);
    EXPECT_EQ(seen[0].second, AVEncoderInterface::DataType::Muxed);
}
