/*
 * Runs the FFmpeg encoder end to end and checks what its data handler receives. Video chunks must
 * each be one whole H.264 frame in Annex B form. Muxed chunks must form a transport stream
 * carrying the same pictures, and Audio chunks must decode as MP3. The fixture's useProviders
 * wires a ChunkCollector and both providers into the encoder before start(). emitAndWait pushes
 * one test frame and blocks until its chunk arrives, which keeps frame counts in step. Many tests
 * read the shared LogCapture, which SetUp clears, to observe the encoder thread's passes,
 * restarts, warnings and ending.
 */
#include <algorithm>
#include <chrono>
#include <cstring>
#include <future>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/log.h>
}

#include "audio-provider-null.h"
#include "av-encoder-ffmpeg.h"
#include "encoder-test-support.h"
#include "error-text.h"
#include "test-pattern-video-provider.h"
#include "tone-audio-provider.h"

using namespace enctest;
using DataType = AVEncoderInterface::DataType;

namespace {

// 144x96 at 30 frames a second with 4 bytes a pixel. It is small enough that each frame fits one
// PES with a length, and it halves evenly to 72x48.
constexpr VideoFormat smallVideo{144, 96, 30, 4, 1};

// How many frames a stream parser has completed after each chunk is fed to it, as a
// receiver that reads the video port one chunk at a time would see them.
std::vector<int> framesCompletedAfterEachChunk(const std::vector<Bytes>& chunks)
{
    std::vector<int> completed;
    // The parser needs a codec context even though nothing is decoded here; both are freed before
    // returning.
    AVCodecParserContext* parser = av_parser_init(AV_CODEC_ID_H264);
    const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_H264);
    AVCodecContext* context = avcodec_alloc_context3(codec);
    int frames = 0;
    for (const auto& chunk : chunks) {
        // The parser reads a little past the end of what it is given.
        Bytes padded(chunk);
        padded.resize(chunk.size() + AV_INPUT_BUFFER_PADDING_SIZE, 0);
        const uint8_t* data = padded.data();
        int left = static_cast<int>(chunk.size());
        // A chunk may hold more than the parser takes in one call, so it is fed until consumed. A
        // call that takes nothing ends the chunk rather than looping forever.
        while (left > 0) {
            uint8_t* out = nullptr;
            int outSize = 0;
            const int used = av_parser_parse2(parser, context, &out, &outSize, data, left, AV_NOPTS_VALUE,
                                              AV_NOPTS_VALUE, 0);
            if (used <= 0)
                break;
            data += used;
            left -= used;
            // A nonzero outSize means the parser has just finished a frame. The parser is never
            // flushed, so a chunk's frame counts only if that chunk itself lets the parser close
            // it.
            frames += outSize > 0 ? 1 : 0;
        }
        // Running total: entry i is the number of frames completed once chunk i has been fed, and
        // the test expects i + 1.
        completed.push_back(frames);
    }
    avcodec_free_context(&context);
    av_parser_close(parser);
    return completed;
}

// The PES packet length field of every video PES that starts in the stream.
std::vector<unsigned> videoPesLengths(const Bytes& ts)
{
    std::vector<unsigned> lengths;
    // Walks whole 188-byte transport packets; a trailing partial packet is ignored.
    for (size_t at = 0; at + 188 <= ts.size(); at += 188) {
        const uint8_t* packet = ts.data() + at;
        // The payload unit start flag: a PES begins in this packet.
        const bool unitStart = packet[1] & 0x40;
        size_t payload = 4;
        // With an adaptation field present, its length byte at offset 4, plus that byte itself,
        // come before the payload.
        if (packet[3] & 0x20)
            payload += 1 + packet[4];
        // Skips packets that start no PES or carry no payload. It also skips any whose payload
        // leaves fewer than the 6 bytes of start code, stream id and length.
        if (!unitStart || !(packet[3] & 0x10) || payload + 6 > 188)
            continue;
        const uint8_t* pes = packet + payload;
        // A PES start code followed by a video stream id, 0xE0 to 0xEF. The next two bytes are the
        // big-endian PES length, where 0 would mean unbounded.
        if (pes[0] == 0 && pes[1] == 0 && pes[2] == 1 && (pes[3] & 0xF0) == 0xE0)
            lengths.push_back(unsigned(pes[4]) << 8 | pes[5]);
    }
    return lengths;
}
// The fields are rate, channels and bytes per sample; the failed-setup cases below vary each of
// them.
constexpr AudioFormat stereo44k{44100, 2, 4};

// Audio that arrives only when the test delivers it, as silence, on the test's thread.
class ScriptedAudioProvider : public AudioProviderInterface {
public:
    ScriptedAudioProvider()
    {
        setFormats({stereo44k});
        setCurrentFormat(stereo44k);
    }
    void deliver(unsigned frames)
    {
        // Replaces, not adds to, what is waiting, so each delivery should follow the encoder
        // taking the last one. notify() tells the encoder there is audio to pull.
        m_waiting = frames;
        notify();
    }
    unsigned getBuffer(unsigned frames, void* destination) override
    {
        // Hands out at most what was delivered, as silence, so the encoder sees exactly the
        // scripted amounts. For example, 1000 waiting and 1152 asked gives 1000 and leaves 0.
        const unsigned n = std::min(frames, m_waiting);
        std::memset(destination, 0, size_t{n} * stereo44k.frameBytes());
        m_waiting -= n;
        return n;
    }
    // Drops anything still waiting.
    void flush() override { m_waiting = 0; }

protected:
    void doStart() override {}
    void doStop() override {}
    void doSetFormat(const AudioFormat&) override {}

private:
    unsigned m_waiting = 0;
};

std::vector<std::string> linesStartingWith(const std::string& prefix)
{
    std::vector<std::string> result;
    for (const auto& line : LogCapture::instance().lines()) {
        // rfind from position 0 can only match at the start, so this is a prefix test; the prefix
        // is cut off the returned text.
        if (line.rfind(prefix, 0) == 0)
            result.push_back(line.substr(prefix.size()));
    }
    return result;
}

bool waitForLine(const std::string& line, size_t times = 1)
{
    // Polls every 10 ms for up to 3000 rounds, about 30 seconds, until the line has appeared
    // `times` times. The final count decides, so a line arriving in the last round still passes.
    for (int i = 0; i < 3000 && LogCapture::instance().countOf(line) < times; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return LogCapture::instance().countOf(line) >= times;
}

Bytes concat(const std::vector<Bytes>& parts)
{
    Bytes all;
    for (const auto& part : parts)
        all.insert(all.end(), part.begin(), part.end());
    return all;
}

std::vector<uint32_t> counters(const std::vector<Picture>& pictures)
{
    std::vector<uint32_t> result;
    for (const auto& picture : pictures)
        result.push_back(picture.counter().value_or(0xFFFFFFFF));
    return result;
}

class EncoderFFmpegTest : public ::testing::Test {
protected:
    // Every test reads the process-wide log, so each starts from an empty one.
    void SetUp() override { LogCapture::instance().clear(); }

    void useProviders(std::shared_ptr<TestPatternVideoProvider> videoProvider,
                      std::shared_ptr<AudioProviderInterface> audioProvider, ChunkCollector& chunks)
    {
        video = std::move(videoProvider);
        // The handler and both providers are set before start(), since providers cannot be
        // replaced while the encoder runs.
        encoder.setDataHandler(chunks.handler());
        encoder.setVideoProvider(video);
        encoder.setAudioProvider(std::move(audioProvider));
    }

    // Frames only when the test emits them; a tone in real time.
    void start(const VideoFormat& videoFormat = smallVideo)
    {
        useProviders(std::make_shared<TestPatternVideoProvider>(videoFormat, false),
                     std::make_shared<ToneAudioProvider>(stereo44k, 1000.0), collector);
        encoder.start();
    }

    // One frame, then its Video chunk: the frames reach the encoder far faster than
    // their frame rate.
    void emitAndWait(ChunkCollector& chunks)
    {
        // Counts before emitting, so a chunk from an earlier frame cannot satisfy the wait.
        const size_t before = chunks.count(DataType::Video);
        video->emitFrame();
        ASSERT_TRUE(chunks.waitFor(DataType::Video, before + 1)) << "frame " << video->framesEmitted();
    }

    // Each run of the encoder thread, restarts included, logs this line once.
    size_t encoderRuns() { return LogCapture::instance().countOf("D Encoder thread started"); }

    ChunkCollector collector;
    std::shared_ptr<TestPatternVideoProvider> video;
    AVEncoderFFmpeg encoder;
};

} // namespace

TEST_F(EncoderFFmpegTest, VideoChunksAndTransportStreamCarryTheSameDecodablePictures)
{
    start();
    constexpr uint32_t frames = 100; // past the GOP of 90: two key frames
    // Each frame is waited for before the next, so the number of Video chunks can be compared with
    // the frames emitted.
    for (uint32_t i = 0; i < frames; ++i)
        emitAndWait(collector);
    encoder.stop();
    // Taken now: the decoders below log through the same logger.
    const auto lines = LogCapture::instance().lines();
    ASSERT_GE(lines.size(), 2u);
    // Stopping logs these two lines in this order, and the thread logs nothing after them.
    EXPECT_EQ(lines[lines.size() - 2], "D Encoder thread stopped");
    EXPECT_EQ(lines.back(), "D Encoder thread stopping") << "the thread's last record";

    const auto videoChunks = collector.of(DataType::Video);
    ASSERT_EQ(videoChunks.size(), frames);
    int keyFrames = 0;
    // Each chunk must begin with a start code and use four-byte start codes only. It must hold no
    // SEI (type 6) and exactly one access unit delimiter (type 9), and that delimiter must be its
    // last six bytes.
    for (size_t i = 0; i < videoChunks.size(); ++i) {
        const NalScan scan = scanAnnexB(videoChunks[i]);
        EXPECT_TRUE(scan.startsWithStartCode) << "chunk " << i;
        EXPECT_TRUE(scan.allStartCodesLong) << "chunk " << i;
        EXPECT_EQ(std::count(scan.types.begin(), scan.types.end(), 6), 0) << "SEI in chunk " << i;
        ASSERT_GE(videoChunks[i].size(), 6u);
        EXPECT_EQ(Bytes(videoChunks[i].end() - 6, videoChunks[i].end()), (Bytes{0, 0, 0, 1, 0x09, 0xF0}))
            << "chunk " << i << " ends with the delimiter that opens the next frame";
        EXPECT_EQ(std::count(scan.types.begin(), scan.types.end(), 9), 1) << "chunk " << i;
        // A chunk with an IDR slice (type 5) must carry an SPS (7) and a PPS (8) before it, so a
        // receiver can begin decoding there.
        const auto idr = std::find(scan.types.begin(), scan.types.end(), 5);
        if (idr != scan.types.end()) {
            ++keyFrames;
            EXPECT_NE(std::find(scan.types.begin(), idr, 7), idr) << "no SPS before the IDR of chunk " << i;
            EXPECT_NE(std::find(scan.types.begin(), idr, 8), idr) << "no PPS before the IDR of chunk " << i;
        }
    }
    // With a GOP of 90, frames 0 and 90 of the 100 are the key frames.
    EXPECT_EQ(keyFrames, 2);

    // A receiver's parser finishes each frame with its own chunk, not with the next one.
    const std::vector<int> completed = framesCompletedAfterEachChunk(videoChunks);
    for (size_t i = 0; i < completed.size(); ++i)
        ASSERT_EQ(completed[i], int(i) + 1) << "chunk " << i;

    // Decoding all the chunks gives every frame, and the test pattern's counters show them in
    // order, 0 to 99.
    const auto pictures = decodeH264(videoChunks);
    ASSERT_EQ(pictures.size(), frames);
    EXPECT_EQ(pictures.front().width, 144);
    EXPECT_EQ(pictures.front().height, 96);
    std::vector<uint32_t> expected(frames);
    for (uint32_t i = 0; i < frames; ++i)
        expected[i] = i;
    EXPECT_EQ(counters(pictures), expected) << "every frame, in order";

    const auto muxed = collector.of(DataType::Muxed);
    for (const auto& chunk : muxed) {
        // Each Muxed chunk holds whole 188-byte packets, starting on the sync byte 0x47.
        EXPECT_EQ(chunk.size() % 188, 0u);
        EXPECT_EQ(chunk.front(), 0x47);
    }
    // Small frames: every video PES gives its length, so a demuxer need not wait for the next.
    const std::vector<unsigned> pesLengths = videoPesLengths(concat(muxed));
    // One PES per frame, and none with the unbounded length 0.
    EXPECT_EQ(pesLengths.size(), frames);
    EXPECT_EQ(std::count(pesLengths.begin(), pesLengths.end(), 0u), 0);
    // Demuxing the joined chunks must find one program holding only an H.264 stream, with the
    // service name and provider the muxer writes.
    const TransportStream ts = demuxTs(concat(muxed));
    ASSERT_TRUE(ts.opened);
    EXPECT_EQ(ts.programs, 1u);
    EXPECT_EQ(ts.codecIds, std::vector<int>{AV_CODEC_ID_H264});
    EXPECT_EQ(ts.serviceName, "Velmor Link");
    EXPECT_EQ(ts.serviceProvider, "Velmor Link");
    // The frames came much faster than 30 a second, and still no time stamp repeats.
    ASSERT_EQ(ts.pts.size(), frames) << "every frame reaches the transport stream";
    for (size_t i = 1; i < ts.pts.size(); ++i)
        EXPECT_GT(ts.pts[i], ts.pts[i - 1]) << "packet " << i;
    // No SEI reaches the transport stream either, since the filter sits before the muxer stream.
    for (const auto& packet : ts.packets) {
        const NalScan scan = scanAnnexB(packet);
        EXPECT_EQ(std::count(scan.types.begin(), scan.types.end(), 6), 0) << "SEI in the transport stream";
    }
    // The transport stream's packets decode to exactly the pictures of the Video chunks.
    EXPECT_TRUE(decodeH264(ts.packets) == pictures);
    // The muxer must have refused no packet during the run.
    EXPECT_FALSE(LogCapture::instance().contains("W av_write_frame, error -22, skip"));

}

TEST_F(EncoderFFmpegTest, ARepeatEncodesTheLastPictureAgain)
{
    start();
    video->emitRepeat();  // no picture yet: nothing to repeat
    emitAndWait(collector);
    // Each repeat must bring its own Video chunk, encoding the last picture again.
    for (int i = 0; i < 2; ++i) {
        const size_t before = collector.count(DataType::Video);
        video->emitRepeat();
        ASSERT_TRUE(collector.waitFor(DataType::Video, before + 1)) << "repeat " << i;
    }
    emitAndWait(collector);
    encoder.stop();
    const auto videoChunks = collector.of(DataType::Video);
    ASSERT_EQ(videoChunks.size(), 4u);
    // The counters are 0, 0, 0, 1: the first picture, two repeats of it, then the second picture.
    // The early repeat added nothing.
    EXPECT_EQ(counters(decodeH264(videoChunks)), (std::vector<uint32_t>{0, 0, 0, 1}));
}

TEST_F(EncoderFFmpegTest, ToneComesBackAsMp3AtItsFrequencyRateAndChannels)
{
    // Three formats, each with its own collector and run; the fixture's encoder is started and
    // stopped for each.
    for (const AudioFormat format : {stereo44k, AudioFormat{48000, 1, 4}, AudioFormat{32000, 2, 4}}) {
        SCOPED_TRACE(std::to_string(format.sampleRate) + " Hz, " + std::to_string(format.channels) + " channels");
        ChunkCollector chunks;
        useProviders(std::make_shared<TestPatternVideoProvider>(smallVideo, false),
                     std::make_shared<ToneAudioProvider>(format, 1000.0), chunks);
        encoder.start();
        // About half a second of the tone.
        ASSERT_TRUE(chunks.waitFor(DataType::Audio, 16));
        encoder.stop();

        // No frame is emitted, so there are neither Video nor Muxed chunks, yet audio still comes
        // out.
        EXPECT_EQ(chunks.count(DataType::Video), 0u);
        EXPECT_EQ(chunks.count(DataType::Muxed), 0u) << "no video, no transport stream";
        const DecodedAudio decoded = decodeMp3(chunks.of(DataType::Audio));
        EXPECT_EQ(decoded.sampleRate, static_cast<int>(format.sampleRate));
        EXPECT_EQ(decoded.channels, static_cast<int>(format.channels));
        // More than a third of a second survives the MP3 round trip on the first channel, and it
        // measures within 10 Hz of the 1000 Hz tone.
        EXPECT_GT(decoded.firstChannel.size(), format.sampleRate / 3);
        EXPECT_NEAR(measureFrequency(decoded.firstChannel, decoded.sampleRate), 1000.0, 10.0);
    }
}

TEST_F(EncoderFFmpegTest, AudioIsEncodedInWholeCodecFramesAndTheRestWaitsInTheRing)
{
    auto audio = std::make_shared<ScriptedAudioProvider>();
    useProviders(std::make_shared<TestPatternVideoProvider>(smallVideo, false), audio, collector);
    encoder.start();

    audio->deliver(0); // nothing delivered: no pass
    audio->deliver(1000);
    // The encoder logs what it has against the 1152 frames of one MP3 codec frame. 1000 is too
    // few, so nothing is encoded yet.
    ASSERT_TRUE(waitForLine("V Have/need frames: 1000/1152"));
    audio->deliver(2000);
    // 2000 more makes 3000 waiting. Two codec frames are taken, leaving 1848 and then 696, which
    // stays in the ring.
    ASSERT_TRUE(waitForLine("V Have/need frames: 696/1152"));
    encoder.stop();

    // Exactly four passes: 1000 is short, 3000 and 1848 each encode one codec frame, and 696 is
    // short. The two short passes each log ...not enough.
    EXPECT_EQ(linesStartingWith("V Have/need frames: "),
              (std::vector<std::string>{"1000/1152", "3000/1152", "1848/1152", "696/1152"}));
    EXPECT_EQ(LogCapture::instance().countOf("V ...not enough"), 2u);
    EXPECT_EQ(collector.count(DataType::Muxed), 0u) << "audio alone makes no transport stream";
}

TEST_F(EncoderFFmpegTest, EveryEndOfARunHandsOnTheAudioTheCodecStillHeldAndFFmpegHasNothingToWarnAbout)
{
    auto audio = std::make_shared<ScriptedAudioProvider>();
    useProviders(std::make_shared<TestPatternVideoProvider>(smallVideo, false), audio, collector);
    constexpr unsigned kFrames = 10 * 1152; // whole codec frames: the ring ends empty
    encoder.start();
    for (size_t run = 1; run <= 2; ++run) {
        // Ten codec frames per run, so each run's last pass reports 0/1152. In the second run that
        // line is its second occurrence.
        audio->deliver(kFrames);
        ASSERT_TRUE(waitForLine("V Have/need frames: 0/1152", run));
        if (run == 1)
            encoder.setVideoBitrate(2000000); // a restart ends the first run
    }
    encoder.stop();

    // Across both run endings nothing is logged at warning or error level, and nothing is reported
    // left in the queue.
    for (const auto& line : LogCapture::instance().lines()) {
        EXPECT_TRUE(line[0] != 'W' && line[0] != 'E') << line;
        EXPECT_EQ(line.find("left in the queue"), std::string::npos) << line;
    }
    // The codec's look-ahead comes out too, so every sample delivered can be played.
    EXPECT_GE(decodeMp3(collector.of(DataType::Audio)).firstChannel.size(), 2 * kFrames);
}

TEST_F(EncoderFFmpegTest, FFmpegsOwnLinesAreWrittenAStepBelowItsLevel)
{
    struct Case {
        int level;
        const char* line;
    };
    // Each FFmpeg level is written with the program's letter one step less severe: fatal as E,
    // error as W, warning as I, info as D and verbose as V.
    const Case cases[] = {{AV_LOG_FATAL, "E FFmpeg: fatal"},   {AV_LOG_ERROR, "W FFmpeg: error"},
                          {AV_LOG_WARNING, "I FFmpeg: warning"}, {AV_LOG_INFO, "D FFmpeg: info"},
                          {AV_LOG_VERBOSE, "V FFmpeg: verbose"}};
    for (const auto& c : cases) {
        // After the encoder's construction, as in the program.
        av_log(nullptr, c.level, "%s\n", c.line + std::strlen("X FFmpeg: "));
        EXPECT_TRUE(LogCapture::instance().contains(c.line)) << c.line;
    }
}

TEST_F(EncoderFFmpegTest, EncodedSizeFollowsTheFactorWithOddSizesRaisedToEven)
{
    struct Case {
        VideoFormat source;
        int percent;
        int width, height;
    };
    // 181x97 at 100 percent rises to 182x98. 400*33/100 = 132 and 240*33/100 = 79.2 give 132x80.
    // 300x170 at 33 percent gives 99 and 56.1, so 100x56.
    for (const Case& c : {Case{{181, 97, 30, 4, 1}, 100, 182, 98}, Case{{288, 192, 30, 4, 1}, 50, 144, 96},
                          Case{{400, 240, 30, 4, 1}, 33, 132, 80}, Case{{300, 170, 30, 4, 1}, 33, 100, 56}}) {
        SCOPED_TRACE(std::to_string(c.source.width) + "x" + std::to_string(c.source.height) + "@" +
                     std::to_string(c.percent));
        ChunkCollector chunks;
        // Set while stopped, so it only takes effect at the next start.
        encoder.setResolutionFactor(c.percent);
        useProviders(std::make_shared<TestPatternVideoProvider>(c.source, false),
                     std::make_shared<AudioProviderNull>(), chunks);
        encoder.start();
        emitAndWait(chunks);
        encoder.stop();
        const auto pictures = decodeH264(chunks.of(DataType::Video));
        ASSERT_EQ(pictures.size(), 1u);
        EXPECT_EQ(pictures[0].width, c.width);
        EXPECT_EQ(pictures[0].height, c.height);
        EXPECT_EQ(pictures[0].counter(), 0u) << "the whole picture is scaled, not cut";
    }
}

TEST_F(EncoderFFmpegTest, SettingChangedWhileRunningRestartsTheEncoderWithTheNewValue)
{
    start();
    emitAndWait(collector);
    // One run so far: the first start.
    ASSERT_EQ(encoderRuns(), 1u);

    // Each of these three setters, called while running, starts a new encoder thread. That brings
    // the count to 4, while the video provider stays started.
    encoder.setVideoBitrate(500000);
    encoder.setAllowSliceThreading(false);
    encoder.setResolutionFactor(50);
    EXPECT_EQ(encoderRuns(), 4u) << "one new encoder thread per change";
    EXPECT_TRUE(encoder.isRunning());
    EXPECT_TRUE(video->isStarted());
    EXPECT_EQ(encoder.videoBitrate(), 500000);
    EXPECT_FALSE(encoder.allowSliceThreading());

    emitAndWait(collector);
    // The new run starts with its own parameter sets, so its first chunk decodes alone.
    const auto pictures = decodeH264({collector.of(DataType::Video).back()});
    ASSERT_EQ(pictures.size(), 1u);
    // 50 percent of 144x96 is 72x48, so the last change is the one in effect.
    EXPECT_EQ(pictures[0].width, 72);
    EXPECT_EQ(pictures[0].height, 48);

    encoder.stop();
    // After stop, the setter only stores the value for the next start.
    encoder.setVideoBitrate(2000000);
    EXPECT_EQ(encoderRuns(), 4u) << "a stopped encoder only stores the value";
    EXPECT_FALSE(video->isStarted());
    EXPECT_EQ(encoder.videoBitrate(), 2000000);
}

TEST_F(EncoderFFmpegTest, ResolutionFactorOutsideTheRangeIsClampedWithAWarning)
{
    struct Case {
        int given, stored;
        bool warned;
    };
    // Valid factors run from 20 to 100. 150 and 10 are clamped to the nearer end with a warning,
    // while the two ends themselves pass without one.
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
    // Each case has one format that the encoder's set-up refuses, and start() throws the same
    // condition text for all four.
    for (const Case& c : {Case{"2-byte samples", smallVideo, {44100, 2, 2}},
                          Case{"6 channels", smallVideo, {44100, 6, 4}},
                          Case{"rate MP3 lacks", smallVideo, {12345, 2, 4}},
                          Case{"3 bytes per pixel", {144, 96, 30, 3, 1}, stereo44k}}) {
        SCOPED_TRACE(c.name);
        LogCapture::instance().clear();
        auto audio = std::make_shared<AudioProviderNull>();
        audio->setFormat(c.audio);
        useProviders(std::make_shared<TestPatternVideoProvider>(c.video, false), audio, collector);
        EXPECT_EQ(errorOf([&] { encoder.start(); }), "Condition \"status\" failed!");
        // A failed start leaves the encoder and both providers stopped, and the encoder thread has
        // already ended.
        EXPECT_FALSE(encoder.isRunning());
        EXPECT_FALSE(video->isStarted());
        EXPECT_FALSE(audio->isStarted());
        EXPECT_TRUE(LogCapture::instance().contains("D Encoder thread stopping")) << "the thread has ended";
    }
    // Nothing of the failed runs stays behind to block a good one.
    start();
    emitAndWait(collector);
}

TEST_F(EncoderFFmpegTest, FrameOfAnotherSizeIsDroppedWithOneWarning)
{
    start();
    // A monitor change: frames of the new size come before the owner stops the stream.
    video->changeFormat({96, 64, 30, 4, 1});
    video->emitFrame();
    video->emitFrame();
    video->changeFormat(smallVideo);
    emitAndWait(collector);
    encoder.stop();
    EXPECT_EQ(collector.count(DataType::Video), 1u);
    // 96*64*4 = 24576 bytes against 144*96*4 = 55296. Both wrong-size frames are dropped, yet the
    // warning appears once.
    EXPECT_EQ(LogCapture::instance().countOf("W Frame of 24576 bytes dropped, the stream's frames have 55296 bytes"),
              1u);
    // The one frame encoded is the third emitted, counter 2, so the two dropped frames took
    // counters 0 and 1.
    EXPECT_EQ(decodeH264(collector.of(DataType::Video)).at(0).counter(), 2u);
}

TEST_F(EncoderFFmpegTest, FailureAfterStartReachesTheFailureHandler)
{
    std::promise<std::string> failure;
    // The promise carries the handler's message to the test thread, which waits on it below.
    encoder.setFailureHandler([&](const std::string& what) { failure.set_value(what); });
    // No audio, so nothing is pushed, and the handler read, before the frame below.
    useProviders(std::make_shared<TestPatternVideoProvider>(smallVideo, false), std::make_shared<AudioProviderNull>(),
                 collector);
    encoder.start();
    // Replaced after start(), so the first data pushed, the chunk of the frame below, throws in
    // the encoder thread.
    encoder.setDataHandler([](const void*, unsigned, DataType) { throw std::runtime_error("sink gone"); });
    video->emitFrame();

    auto reported = failure.get_future();
    // Waits up to 30 seconds for the report rather than forever.
    ASSERT_EQ(reported.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    EXPECT_EQ(reported.get(), "sink gone");
    EXPECT_TRUE(LogCapture::instance().contains("E Exception caught in encoder thread!"));
    EXPECT_TRUE(LogCapture::instance().contains("E sink gone"));

    EXPECT_TRUE(encoder.isRunning()) << "the owner decides; stop still works";
    encoder.stop();
    EXPECT_FALSE(encoder.isRunning());
    EXPECT_FALSE(video->isStarted());
}
