#include <chrono>
#include <future>
#include <memory>
#include <numeric>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

extern "C" {
#include <libavcodec/codec_id.h>
}

#include "av-encoder-ffmpeg.h"
#include "encoder-test-support.h"

using namespace enctest;
using DataType = AVEncoderInterface::DataType;

namespace {

constexpr VideoFormat smallVideo{96, 64, 30, 4, 1};
constexpr AudioFormat stereo44k{44100, 2, 4};

std::string startError(AVEncoderInterface& encoder)
{
    try {
        encoder.start();
    } catch (const std::exception& e) {
        return e.what();
    }
    return {};
}

Bytes concat(const std::vector<Bytes>& parts)
{
    Bytes all;
    for (const auto& part : parts)
        all.insert(all.end(), part.begin(), part.end());
    return all;
}

class EncoderFFmpegTest : public ::testing::Test {
protected:
    void SetUp() override { LogCapture::instance().clear(); }

    void makeProviders(const VideoFormat& videoFormat, const AudioFormat& audioFormat)
    {
        video = std::make_shared<PushVideoProvider>(videoFormat);
        audio = std::make_shared<PushAudioProvider>(audioFormat);
        encoder.setDataHandler(collector.handler());
        encoder.setVideoProvider(video);
        encoder.setAudioProvider(audio);
    }

    void start(const VideoFormat& videoFormat = smallVideo, const AudioFormat& audioFormat = stereo44k)
    {
        makeProviders(videoFormat, audioFormat);
        encoder.start();
    }

    // One frame, then its Video chunk: the frames reach the encoder far faster than
    // their frame rate.
    void pushAndWait(int index)
    {
        const size_t before = collector.count(DataType::Video);
        const VideoFormat format = video->getFormat();
        video->push(testPicture(format.width, format.height, index));
        ASSERT_TRUE(collector.waitFor(DataType::Video, before + 1)) << "frame " << index;
    }

    ChunkCollector collector;
    std::shared_ptr<PushVideoProvider> video;
    std::shared_ptr<PushAudioProvider> audio;
    AVEncoderFFmpeg encoder;
};

} // namespace

TEST_F(EncoderFFmpegTest, VideoChunksAndTransportStreamCarryTheSameDecodablePictures)
{
    start();
    constexpr int frames = 100; // past the GOP of 90: two key frames
    for (int i = 0; i < frames; ++i)
        pushAndWait(i);
    encoder.stop();

    const auto videoChunks = collector.of(DataType::Video);
    ASSERT_EQ(videoChunks.size(), static_cast<size_t>(frames));
    int keyFrames = 0;
    for (size_t i = 0; i < videoChunks.size(); ++i) {
        const NalScan scan = scanAnnexB(videoChunks[i]);
        EXPECT_TRUE(scan.startsWithStartCode) << "chunk " << i;
        EXPECT_TRUE(scan.allStartCodesLong) << "chunk " << i;
        EXPECT_EQ(std::count(scan.types.begin(), scan.types.end(), 6), 0) << "SEI in chunk " << i;
        const auto idr = std::find(scan.types.begin(), scan.types.end(), 5);
        if (idr != scan.types.end()) {
            ++keyFrames;
            EXPECT_NE(std::find(scan.types.begin(), idr, 7), idr) << "no SPS before the IDR of chunk " << i;
            EXPECT_NE(std::find(scan.types.begin(), idr, 8), idr) << "no PPS before the IDR of chunk " << i;
        }
    }
    EXPECT_EQ(keyFrames, 2);

    const auto pictures = decodeH264(videoChunks);
    ASSERT_EQ(pictures.size(), static_cast<size_t>(frames));
    EXPECT_EQ(pictures.front().width, 96);
    EXPECT_EQ(pictures.front().height, 64);

    const auto muxed = collector.of(DataType::Muxed);
    for (const auto& chunk : muxed) {
        EXPECT_EQ(chunk.size() % 188, 0u);
        EXPECT_EQ(chunk.front(), 0x47);
    }
    const TransportStream ts = demuxTs(concat(muxed));
    ASSERT_TRUE(ts.opened);
    EXPECT_EQ(ts.programs, 1u);
    EXPECT_EQ(ts.codecIds, std::vector<int>{AV_CODEC_ID_H264});
    EXPECT_EQ(ts.serviceName, "Velmor Link");
    EXPECT_EQ(ts.serviceProvider, "Velmor Link");
    ASSERT_EQ(ts.pts.size(), static_cast<size_t>(frames)) << "every frame reaches the transport stream";
    for (size_t i = 1; i < ts.pts.size(); ++i)
        EXPECT_GT(ts.pts[i], ts.pts[i - 1]) << "packet " << i;
    for (const auto& packet : ts.packets) {
        const NalScan scan = scanAnnexB(packet);
        EXPECT_EQ(std::count(scan.types.begin(), scan.types.end(), 6), 0) << "SEI in the transport stream";
    }
    EXPECT_TRUE(decodeH264(ts.packets) == pictures);
    EXPECT_FALSE(LogCapture::instance().contains("W av_write_frame, error -22, skip"));
}

TEST_F(EncoderFFmpegTest, ToneComesBackAsMp3AtItsFrequencyRateAndChannels)
{
    for (const AudioFormat format : {stereo44k, AudioFormat{48000, 1, 4}, AudioFormat{32000, 2, 4}}) {
        SCOPED_TRACE(std::to_string(format.sampleRate) + " Hz, " + std::to_string(format.channels) + " channels");
        ChunkCollector chunks;
        encoder.setDataHandler(chunks.handler());
        makeProviders(smallVideo, format);
        encoder.setDataHandler(chunks.handler());
        encoder.start();
        const auto samples = tone(1000, format.sampleRate, format.channels, 1.0);
        // In slices of 100 ms, as a capture thread delivers them.
        const size_t slice = format.sampleRate / 10 * format.channels;
        for (size_t at = 0; at < samples.size(); at += slice)
            audio->feed(std::vector<float>(samples.begin() + at, samples.begin() + std::min(at + slice, samples.size())));
        // A second of audio is at least 27 codec frames; the encoder holds back a few.
        ASSERT_TRUE(chunks.waitFor(DataType::Audio, 20));
        encoder.stop();

        EXPECT_EQ(chunks.count(DataType::Video), 0u);
        EXPECT_EQ(chunks.count(DataType::Muxed), 0u) << "no video, no transport stream";
        const DecodedAudio decoded = decodeMp3(chunks.of(DataType::Audio));
        EXPECT_EQ(decoded.sampleRate, static_cast<int>(format.sampleRate));
        EXPECT_EQ(decoded.channels, static_cast<int>(format.channels));
        EXPECT_GT(decoded.firstChannel.size(), format.sampleRate / 2);
        EXPECT_NEAR(measureFrequency(decoded.firstChannel, decoded.sampleRate), 1000.0, 10.0);
    }
}

TEST_F(EncoderFFmpegTest, EncodedSizeFollowsTheFactorWithOddSizesRaisedToEven)
{
    struct Case {
        VideoFormat source;
        int percent;
        int width, height;
    };
    for (const Case& c : {Case{{101, 75, 30, 4, 1}, 100, 102, 76}, Case{{200, 100, 30, 4, 1}, 50, 100, 50},
                          Case{{200, 120, 30, 4, 1}, 33, 66, 40}}) {
        SCOPED_TRACE(std::to_string(c.source.width) + "x" + std::to_string(c.source.height) + "@" +
                     std::to_string(c.percent));
        ChunkCollector chunks;
        encoder.setResolutionFactor(c.percent);
        makeProviders(c.source, stereo44k);
        encoder.setDataHandler(chunks.handler());
        encoder.start();
        video->push(testPicture(c.source.width, c.source.height, 0));
        ASSERT_TRUE(chunks.waitFor(DataType::Video, 1));
        encoder.stop();
        const auto pictures = decodeH264(chunks.of(DataType::Video));
        ASSERT_EQ(pictures.size(), 1u);
        EXPECT_EQ(pictures[0].width, c.width);
        EXPECT_EQ(pictures[0].height, c.height);
    }
}

TEST_F(EncoderFFmpegTest, SettingChangedWhileRunningRestartsTheEncoderWithTheNewValue)
{
    start();
    pushAndWait(0);

    encoder.setVideoBitrate(500000);
    encoder.setAllowSliceThreading(false);
    encoder.setResolutionFactor(50);
    EXPECT_TRUE(encoder.isRunning());
    EXPECT_EQ(video->starts, 4);
    EXPECT_EQ(video->stops, 3);
    EXPECT_EQ(audio->starts, 4);
    EXPECT_EQ(encoder.videoBitrate(), 500000);
    EXPECT_FALSE(encoder.allowSliceThreading());

    pushAndWait(1);
    // The new run starts with its own parameter sets, so its first chunk decodes alone.
    const auto pictures = decodeH264({collector.of(DataType::Video).back()});
    ASSERT_EQ(pictures.size(), 1u);
    EXPECT_EQ(pictures[0].width, 48);
    EXPECT_EQ(pictures[0].height, 32);

    encoder.stop();
    encoder.setVideoBitrate(2000000);
    EXPECT_EQ(video->starts, 4) << "a stopped encoder only stores the value";
    EXPECT_EQ(encoder.videoBitrate(), 2000000);
}

TEST_F(EncoderFFmpegTest, ResolutionFactorOutsideTheRangeIsClampedWithAWarning)
{
    struct Case {
        int given, stored;
        bool warned;
    };
    for (const Case& c : {Case{150, 100, true}, Case{10, 20, true}, Case{20, 20, false}, Case{100, 100, false}}) {
        LogCapture::instance().clear();
        encoder.setResolutionFactor(c.given);
        EXPECT_EQ(encoder.resolutionFactor(), c.stored) << c.given;
        EXPECT_EQ(LogCapture::instance().contains("W Resolution factor outside of valid range"), c.warned) << c.given;
    }
}

TEST_F(EncoderFFmpegTest, FailedSetupRefusesToStartAndLeavesNothingRunning)
{
    struct Case {
        const char* name;
        VideoFormat video;
        AudioFormat audio;
    };
    for (const Case& c : {Case{"2-byte samples", smallVideo, {44100, 2, 2}},
                          Case{"6 channels", smallVideo, {44100, 6, 4}},
                          Case{"rate MP3 lacks", smallVideo, {12345, 2, 4}},
                          Case{"3 bytes per pixel", {96, 64, 30, 3, 1}, stereo44k}}) {
        SCOPED_TRACE(c.name);
        LogCapture::instance().clear();
        makeProviders(c.video, c.audio);
        EXPECT_EQ(startError(encoder), "Condition \"status\" failed!");
        EXPECT_FALSE(encoder.isRunning());
        EXPECT_FALSE(video->isStarted());
        EXPECT_FALSE(audio->isStarted());
        EXPECT_TRUE(LogCapture::instance().contains("D Encoder thread stopping"));
    }
    // Nothing of the failed runs stays behind to block a good one.
    start();
    pushAndWait(0);
}

TEST_F(EncoderFFmpegTest, FrameOfAnotherSizeIsDroppedWithOneWarning)
{
    start();
    const Bytes wrong = testPicture(64, 64, 0);
    video->push(wrong);
    video->push(wrong);
    pushAndWait(1);
    encoder.stop();
    EXPECT_EQ(collector.count(DataType::Video), 1u);
    EXPECT_EQ(LogCapture::instance().countOf("W Frame of 16384 bytes dropped, the stream's frames have 24576 bytes"),
              1u);
}

TEST_F(EncoderFFmpegTest, FailureAfterStartReachesTheFailureHandler)
{
    std::promise<std::string> failure;
    encoder.setFailureHandler([&](const std::string& what) { failure.set_value(what); });
    start();
    encoder.setDataHandler([](const void*, unsigned, DataType) { throw std::runtime_error("sink gone"); });
    video->push(testPicture(96, 64, 0));

    auto reported = failure.get_future();
    ASSERT_EQ(reported.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    EXPECT_EQ(reported.get(), "sink gone");
    EXPECT_TRUE(LogCapture::instance().contains("E Exception caught in encoder thread!"));
    EXPECT_TRUE(LogCapture::instance().contains("E sink gone"));

    EXPECT_TRUE(encoder.isRunning()) << "the owner decides; stop still works";
    encoder.stop();
    EXPECT_FALSE(encoder.isRunning());
    EXPECT_FALSE(video->isStarted());
}
