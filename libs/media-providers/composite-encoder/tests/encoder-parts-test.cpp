/*
 * Tests the encoder's parts alone, without providers or an encoder thread. They cover the byte
 * ring that holds audio between passes, the size and time stamp arithmetic, the sliced scaler and
 * the start code patcher. They also cover the muxer's bounded output, the reusable media buffers
 * and the H.264 encoder's thread setting. Each test builds one part directly and checks exact
 * values traced from its inputs.
 */
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <numeric>
#include <set>
#include <stdexcept>
#include <vector>

#include <gtest/gtest.h>

#include "circular-buffer.h"
#include "encoder-test-support.h"
#include "media-buffers.h"
#include "mpegts-muxer.h"
#include "platform/allocation-count.h"
#include "video-encoder.h"

using enctest::Bytes;
using enctest::LogCapture;

namespace {

Bytes sequence(uint32_t from, uint32_t count)
{
    Bytes bytes(count);
    // Counts in uint8_t starting at `from`, so values wrap past 255.
    std::iota(bytes.begin(), bytes.end(), static_cast<uint8_t>(from));
    return bytes;
}

} // namespace

TEST(EncoderCircularBuffer, KeepsOrderAcrossTheWrapAndCutsWritesAtTheFreeRoom)
{
    CircularBuffer ring(10);
    // A ring of 10 bytes takes all 7.
    EXPECT_EQ(ring.write(sequence(0, 7).data(), 7), 7u);
    Bytes out(10);
    EXPECT_EQ(ring.read(out.data(), 5), 5u);
    EXPECT_EQ(Bytes(out.begin(), out.begin() + 5), sequence(0, 5));

    // 2 bytes left + 8 written: wraps past the end of the storage.
    EXPECT_EQ(ring.write(sequence(7, 8).data(), 8), 8u);
    EXPECT_EQ(ring.size(), 10u);
    EXPECT_EQ(ring.write(sequence(0, 1).data(), 1), 0u) << "a full ring stores nothing";
    // Asks for 20 but gets the 10 stored, bytes 5 to 14, in write order across the wrap.
    EXPECT_EQ(ring.read(out.data(), 20), 10u);
    EXPECT_EQ(out, sequence(5, 10));
    EXPECT_EQ(ring.read(out.data(), 1), 0u);
}

TEST(EncoderCircularBuffer, WriteLargerThanTheFreeRoomStoresOnlyTheRoom)
{
    CircularBuffer ring(10000);
    Bytes big(10000, 7);
    ASSERT_EQ(ring.write(big.data(), 6000), 6000u);
    // After 6000 bytes only 4000 fit, and the write returns what it stored.
    EXPECT_EQ(ring.write(big.data(), 10000), 4000u);
    EXPECT_EQ(ring.size(), 10000u);
}

TEST(EncoderCircularBuffer, PositionsEndingExactlyAtTheEndStartOverAtZero)
{
    CircularBuffer ring(8);
    Bytes out(8);
    ASSERT_EQ(ring.write(sequence(0, 8).data(), 8), 8u);
    ASSERT_EQ(ring.read(out.data(), 8), 8u);
    // Both positions are back at 0: the next 8 bytes go in and come out in one piece.
    ASSERT_EQ(ring.write(sequence(20, 8).data(), 8), 8u);
    ASSERT_EQ(ring.read(out.data(), 8), 8u);
    EXPECT_EQ(out, sequence(20, 8));
}

TEST(EncoderVideoMath, ScaledSizeIsEvenAndFollowsTheFactor)
{
    struct Case {
        uint32_t width, height;
        int percent;
        uint32_t expectedWidth, expectedHeight;
    };
    // 1920*33/100 = 633.6 comes out as 634, and 1080*33/100 = 356.4 as 356. 101x75 at 100 percent
    // rises to 102x76.
    for (const Case& c : {Case{1920, 1080, 100, 1920, 1080}, Case{1920, 1080, 50, 960, 540},
                          Case{1920, 1080, 33, 634, 356}, Case{1366, 768, 50, 684, 384},
                          Case{101, 75, 100, 102, 76}}) {
        const ScaledSize size = scaledSize(c.width, c.height, c.percent);
        EXPECT_EQ(size.width, c.expectedWidth) << c.width << "x" << c.height << "@" << c.percent;
        EXPECT_EQ(size.height, c.expectedHeight) << c.width << "x" << c.height << "@" << c.percent;
    }
}

TEST(EncoderVideoMath, PtsFollowsTheClockAndAlwaysIncreases)
{
    using std::chrono::milliseconds;
    // 1.5 s at 45 frames a second is 67.5 frame units, which gives 67.
    EXPECT_EQ(nextPts(milliseconds(1500), 45, -1), 67);
    EXPECT_EQ(nextPts(milliseconds(0), 45, -1), 0);
    // A second frame within the same interval gets the next stamp, not the same one.
    EXPECT_EQ(nextPts(milliseconds(1510), 45, 67), 68);
    // 3 s gives 135, already above 68, so the clock value stands.
    EXPECT_EQ(nextPts(milliseconds(3000), 45, 68), 135);
}

TEST(EncoderScaler, EveryRowOfEverySliceLandsWhereItBelongs)
{
    // Each source row has its own grey; the sliced scaler must put each one in its place
    // at full size and pick every second one at half size. The source stays untouched.
    const uint32_t width = 320, height = 480;
    Bytes bgra(size_t{width} * height * 4);
    // Greys cycle from 16 to 235 in steps of 7, so adjacent rows differ clearly; every alpha byte
    // is 0xFF.
    const auto grey = [](uint32_t row) { return static_cast<uint8_t>(row * 7 % 220 + 16); };
    for (uint32_t y = 0; y < height; ++y)
        for (uint32_t x = 0; x < width * 4; ++x)
            bgra[size_t{y} * width * 4 + x] = x % 4 == 3 ? 0xFF : grey(y);
    const Bytes original = bgra;
    for (const int percent : {100, 50}) {
        SCOPED_TRACE(percent);
        const ScaledSize size = scaledSize(width, height, percent);
        // At 50 percent the output is 160x240.
        Scaler scaler(VideoFormat{width, height, 45, 4, 1}, size);
        ffmpeg::FramePtr frame(av_frame_alloc());
        frame->format = AV_PIX_FMT_YUV420P;
        frame->width = static_cast<int>(size.width);
        frame->height = static_cast<int>(size.height);
        // Lets FFmpeg choose the planes' line sizes, which scale() must follow.
        ASSERT_EQ(av_frame_get_buffer(frame.get(), 0), 0);
        // Two passes show that the scaler gives the same rows when it is used again.
        for (int pass = 0; pass < 2; ++pass) {
            scaler.scale(bgra.data(), *frame);
            // Point sampling takes one of the source rows that the output row covers.
            const uint32_t step = height / size.height;
            for (uint32_t y = 0; y < size.height; ++y) {
                for (uint32_t x : {0u, size.width / 2, size.width - 1}) {
                    const int luma = frame->data[0][y * frame->linesize[0] + x];
                    bool found = false;
                    for (uint32_t source = y * step; source < (y + 1) * step; ++source)
                        found = found || std::abs(luma - (16 + grey(source) * 219 / 255)) <= 2;
                    ASSERT_TRUE(found) << "row " << y << " column " << x << " luma " << luma;
                }
            }
        }
    }
    EXPECT_EQ(bgra, original);
}

TEST(EncoderStartCodes, ShortStartCodesGrowToFourBytesAndLongOnesStay)
{
    StartCodePatcher patcher;
    const Bytes packet = {0, 0, 1, 0x67, 0xAA, 0, 0, 1, 0x68, 0xBB, 0, 0, 1, 0x65, 0xCC};
    const Bytes expected = {0, 0, 0, 1, 0x67, 0xAA, 0, 0, 0, 1, 0x68, 0xBB, 0, 0, 0, 1, 0x65, 0xCC};
    // Each three-byte code gains a leading zero, so 15 bytes grow to 18.
    EXPECT_EQ(patcher.patch(packet.data(), static_cast<uint32_t>(packet.size())), expected);

    const Bytes alreadyLong = {0, 0, 0, 1, 0x65, 0, 0, 0, 1, 0x41};
    // Four-byte codes come back unchanged.
    EXPECT_EQ(patcher.patch(alreadyLong.data(), static_cast<uint32_t>(alreadyLong.size())), alreadyLong);
}

TEST(EncoderMuxerOutput, RefusesAWriteThatWouldFillTheBufferAndEveryWriteAfterIt)
{
    LogCapture::instance().clear();
    // A room of 100 bytes.
    OutputCollector output(100);
    Bytes bytes = sequence(0, 60);
    ASSERT_EQ(write_packet(&output, bytes.data(), 60), 60);
    // A write is refused once the total would reach the capacity, and the 60 bytes already held
    // are kept.
    EXPECT_EQ(write_packet(&output, bytes.data(), 40), AVERROR(EIO)) << "60 + 40 reaches the capacity";
    EXPECT_EQ(output.used(), 60u);
    EXPECT_EQ(Bytes(output.data(), output.data() + 60), bytes);
    EXPECT_TRUE(LogCapture::instance().contains("E AVIO write error: buffer overflow"));

    // Until the thread has raised the stored error, nothing more goes in.
    EXPECT_EQ(write_packet(&output, bytes.data(), 1), AVERROR(EIO));
    EXPECT_TRUE(LogCapture::instance().contains("E Unhandled exception in avio write_packet"));
    // The stored exception carries the overflow message.
    ASSERT_TRUE(output.error);
    try {
        std::rethrow_exception(output.error);
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "AVIO write error: buffer overflow");
    }
}

TEST(EncoderMediaBuffers, ARestartOfTheSameFormatsReusesEveryBufferAndAnotherSizeGetsItsOwn)
{
    MediaBuffers buffers;
    // 64 picture bytes and 32 audio bytes; the end of the test shows the scratch and the ring
    // sized to the audio bytes.
    buffers.prepare(64, 32, 4);
    // Both picture addresses are kept as a set, because the run below swaps the two buffers.
    const std::set<const uint8_t*> pictures{buffers.currentPicture.data(), buffers.encoderPicture.data()};
    const uint8_t* scratch = buffers.audioScratch.data();
    const CircularBuffer* ring = buffers.audioRing.get();

    // A run fills them and swaps the pictures, as the encoder thread does.
    buffers.currentPicture.assign(64, 7);
    std::swap(buffers.currentPicture, buffers.encoderPicture);
    buffers.currentPicture.assign(64, 9);
    ASSERT_EQ(buffers.audioRing->write(sequence(0, 20).data(), 20), 20u);

    // The same sizes bring back the same storage, but zeroed and emptied.
    buffers.prepare(64, 32, 4);
    EXPECT_EQ((std::set<const uint8_t*>{buffers.currentPicture.data(), buffers.encoderPicture.data()}), pictures);
    EXPECT_EQ(buffers.audioScratch.data(), scratch);
    EXPECT_EQ(buffers.audioRing.get(), ring);
    EXPECT_EQ(buffers.currentPicture, Bytes(64, 0)) << "each run starts from a black picture";
    EXPECT_EQ(buffers.encoderPicture, Bytes(64, 0));
    EXPECT_EQ(buffers.audioRing->size(), 0u) << "no audio of the last run";

    // A smaller picture gets buffers of exactly its size, not the larger ones kept on.
    buffers.prepare(40, 32, 4);
    for (const auto* picture : {&buffers.currentPicture, &buffers.encoderPicture}) {
        EXPECT_EQ(picture->size(), 40u);
        EXPECT_EQ(picture->capacity(), 40u);
        EXPECT_EQ(pictures.count(picture->data()), 0u);
    }
    EXPECT_EQ(buffers.audioScratch.data(), scratch);

    // Zero audio bytes make no ring and a pull of 0 frames.
    buffers.prepare(40, 0, 4);
    EXPECT_FALSE(buffers.audioRing) << "no ring for audio the set-up will refuse";
    EXPECT_EQ(buffers.audioPullFrames, 0u);

    // A stopped stream keeps nothing of a frame's size, and the next run starts as the first.
    buffers.prepare(64, 32, 4);
    // release() frees the storage itself, not only its contents.
    buffers.release();
    for (const auto* buffer : {&buffers.currentPicture, &buffers.encoderPicture, &buffers.audioScratch})
        EXPECT_EQ(buffer->capacity(), 0u);
    EXPECT_FALSE(buffers.audioRing);
    // After release, prepare builds everything again at the requested sizes.
    buffers.prepare(64, 32, 4);
    EXPECT_EQ(buffers.currentPicture, Bytes(64, 0));
    EXPECT_EQ(buffers.audioScratch.size(), 32u);
    EXPECT_EQ(buffers.audioRing->capacity(), 32u);
}

// Counted, not compared by address: a buffer freed and made again at each start often
// comes back where it was, and costs a page fault per page each time.
TEST(EncoderMediaBuffers, ARestartMakesNothingOfAFramesSizeUntilTheSizeChanges)
{
    // A 1920x1080 BGRA picture, a 1280x720 one, and the audio size that is handed to the
    // allocation counter below.
    constexpr uint32_t picture = 1920 * 1080 * 4, smaller = 1280 * 720 * 4, audio = 2 * 48000 * 2 * 4;
    MediaBuffers buffers;
    buffers.prepare(picture, audio, 1152);
    {
        // Counts only while it exists, so the prepare above, which first makes the buffers, is not
        // counted.
        const platform::testing::LargeAllocations made(audio);
        for (int run = 0; run < 3; ++run)
            buffers.prepare(picture, audio, 1152);
        EXPECT_EQ(made.count(), 0) << "restarts of the same formats";
    }
    const platform::testing::LargeAllocations made(audio);
    buffers.prepare(smaller, audio, 1152);
    // A second prepare of the same smaller size allocates nothing more.
    buffers.prepare(smaller, audio, 1152);
    EXPECT_EQ(made.count(), 2) << "the two pictures of another size, once";
}

TEST(EncoderH264Setup, SliceThreadingGivesABoundedThreadCountAndOffGivesOne)
{
    // With slice threading allowed, the encoder uses videoWorkerThreads(); refused, it uses a
    // single thread.
    for (const bool allow : {true, false}) {
        VideoSettings settings;
        settings.bitrate = 1024000;
        settings.allowSliceThreading = allow;
        const H264Encoder encoder({64, 48}, 45, settings);
        if (allow) {
            EXPECT_EQ(encoder.context()->thread_count, videoWorkerThreads());
            EXPECT_GT(encoder.context()->thread_count, 1);
            EXPECT_LE(encoder.context()->thread_count, 4);
        } else
            EXPECT_EQ(encoder.context()->thread_count, 1);
    }
}
