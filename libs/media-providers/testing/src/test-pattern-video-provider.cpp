/*
 * Draws and reads back the test pattern: a band of 18 cells across the top sixth of the picture,
 * above eight colour bars that shift with the counter. render writes a full BGRA frame;
 * readCounter and readCounterFromLuma each hand readCells a brightness function, and readCells
 * samples each cell's centre and rebuilds the 16 bits. The provider feeds rendered frames to the
 * base class either from its own thread, paced by the format's rate, or from emitFrame and
 * emitRepeat on the caller's thread.
 */
#include "test-pattern-video-provider.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <functional>
#include <stdexcept>

#include "platform/process-self.h"

namespace {

constexpr uint32_t kCells = 18; // white marker, black marker, 16 counter bits (MSB first)
constexpr uint32_t kBits = 16;

struct Bgra {
    uint8_t b, g, r, a;
};
constexpr Bgra kWhite{255, 255, 255, 255};
constexpr Bgra kBlack{0, 0, 0, 255};
constexpr Bgra kBars[] = {
    {255, 255, 255, 255}, {0, 255, 255, 255}, {255, 255, 0, 255}, {0, 255, 0, 255},
    {255, 0, 255, 255},   {0, 0, 255, 255},   {255, 0, 0, 255},   {0, 0, 0, 255},
};

uint32_t bandHeight(uint32_t height)
{
    // 480 rows give an 80-row band; under 12 rows the band is below 2 and readCells gives up.
    return height / 6;
}

bool cellIsWhite(uint32_t cell, uint32_t counter)
{
    if (cell == 0)
        return true;
    if (cell == 1)
        return false;
    // Cell 2 carries bit 15 and cell 17 bit 0, so only the low 16 bits of counter show; counter 5
    // whitens cells 15 and 17.
    return (counter >> (kBits - 1 - (cell - 2))) & 1u;
}

void putPixel(char* at, const Bgra& colour)
{
    std::memcpy(at, &colour, sizeof colour);
}

std::optional<uint32_t> readCells(uint32_t width, uint32_t height,
                                  const std::function<int(uint32_t x, uint32_t y)>& brightness)
{
    const uint32_t cellWidth = width / kCells;
    const uint32_t band = bandHeight(height);
    // Under 36 pixels of width or 12 rows there are too few pixels per cell to read.
    if (cellWidth < 2 || band < 2)
        return std::nullopt;
    // The middle half of each cell, away from the edges that encoding smears.
    auto mean = [&](uint32_t cell) {
        // For 640x480, cellWidth is 35 and band 80: cell c is sampled over 17 columns from 35c + 8
        // and rows 20 to 59.
        const uint32_t x0 = cell * cellWidth + cellWidth / 4;
        const uint32_t x1 = x0 + std::max(1u, cellWidth / 2);
        const uint32_t y0 = band / 4;
        const uint32_t y1 = y0 + std::max(1u, band / 2);
        long sum = 0;
        for (uint32_t y = y0; y < y1; ++y)
            for (uint32_t x = x0; x < x1; ++x)
                sum += brightness(x, y);
        return sum / static_cast<long>((x1 - x0) * (y1 - y0));
    };
    // The markers must read clearly white (160 or more) and clearly black (96 or less), else the
    // picture is taken as not showing the pattern.
    if (mean(0) < 160 || mean(1) > 96)
        return std::nullopt;
    uint32_t counter = 0;
    for (uint32_t cell = 2; cell < kCells; ++cell)
        counter = (counter << 1) | (mean(cell) >= 128 ? 1u : 0u);
    return counter;
}

} // namespace

TestPatternVideoProvider::TestPatternVideoProvider(VideoFormat format, bool runThread)
    : m_runThread(runThread)
{
    setCurrentFormat(format);
    setFormats({format});
}

TestPatternVideoProvider::~TestPatternVideoProvider()
{
    stop();
}

void TestPatternVideoProvider::render(uint32_t counter, const VideoFormat& format, std::vector<char>& out)
{
    const uint32_t width = format.width;
    const uint32_t height = format.height;
    out.resize(format.frameSize());
    // frameSize() must equal width * height * 4, so any other pixel layout throws.
    if (out.size() != static_cast<size_t>(width) * height * 4)
        throw std::runtime_error("The test pattern is BGRA only");
    if (width == 0 || height == 0)
        return;
    const size_t stride = static_cast<size_t>(width) * 4;
    const uint32_t band = bandHeight(height);
    const uint32_t cellWidth = width / kCells;

    std::vector<char> row(stride);
    for (uint32_t x = 0; x < width; ++x) {
        // With width under 18, cellWidth is 0 and the whole band is black; pixels past the 18th
        // cell, 10 of them at width 640, are black too.
        const uint32_t cell = cellWidth ? x / cellWidth : kCells;
        putPixel(&row[x * 4], cell < kCells && cellIsWhite(cell, counter) ? kWhite : kBlack);
    }
    // Every band row is identical, so one row is built and copied.
    for (uint32_t y = 0; y < band; ++y)
        std::memcpy(&out[y * stride], row.data(), stride);

    // The bars move 4 pixels per frame and wrap at width; uint64_t keeps counter * 4 from
    // overflowing.
    const uint32_t offset = static_cast<uint32_t>((uint64_t(counter) * 4) % width);
    for (uint32_t x = 0; x < width; ++x)
        putPixel(&row[x * 4], kBars[((uint64_t(x) + offset) % width) * 8 / width]);
    for (uint32_t y = band; y < height; ++y)
        std::memcpy(&out[y * stride], row.data(), stride);
}

std::optional<uint32_t> TestPatternVideoProvider::readCounter(const void* bgra, uint32_t width,
                                                               uint32_t height, uint32_t stride)
{
    const auto* pixels = static_cast<const uint8_t*>(bgra);
    return readCells(width, height, [&](uint32_t x, uint32_t y) {
        const uint8_t* p = pixels + size_t(y) * stride + size_t(x) * 4;
        // Luma from R, G and B with weights 77, 150 and 29, which sum to 256, so white gives 255
        // and black 0.
        return (p[2] * 77 + p[1] * 150 + p[0] * 29) >> 8;
    });
}

std::optional<uint32_t> TestPatternVideoProvider::readCounterFromLuma(const uint8_t* luma, uint32_t width,
                                                                      uint32_t height, uint32_t stride)
{
    // Limited-range luma (16..235) still falls clearly on either side of the thresholds.
    return readCells(width, height, [&](uint32_t x, uint32_t y) { return int(luma[size_t(y) * stride + x]); });
}

void TestPatternVideoProvider::emitFrame()
{
    std::vector<char> frame;
    // Post-increment: the first frame shows 0 and framesEmitted counts it.
    render(m_counter++, getFormat(), frame);
    pushFrame(frame.data(), static_cast<unsigned>(frame.size()));
}

void TestPatternVideoProvider::emitRepeat()
{
    std::vector<char> frame;
    // Re-renders the last counter instead of keeping its pixels; before any frame it shows 0.
    render(m_counter > 0 ? m_counter - 1 : 0, getFormat(), frame);
    pushRepeat(frame.data(), static_cast<unsigned>(frame.size()));
}

void TestPatternVideoProvider::changeFormat(const VideoFormat& format)
{
    setCurrentFormat(format);
    setFormats({format});
    // The format is applied before the handler is told, so getFormat already returns the new size.
    notifyFormatChanged();
}

void TestPatternVideoProvider::doStart()
{
    // Without the thread, frames come only from emitFrame and emitRepeat.
    if (!m_runThread)
        return;
    m_stop = false;
    m_thread = std::thread([this] { produce(); });
}

void TestPatternVideoProvider::doStop()
{
    m_stop = true;
    if (m_thread.joinable())
        m_thread.join();
}

void TestPatternVideoProvider::doSetFormat(const VideoFormat& format)
{
    // Only validates: valid formats of exactly 4 bytes per pixel pass, anything else throws.
    if (!format.isValid() || format.bytesPerPixelNum != 4 || format.bytesPerPixelDen != 1)
        throw std::runtime_error("Error: Not supported. Failed condition:false");
}

void TestPatternVideoProvider::produce()
{
    platform::setCurrentThreadName("vl-test-video");
    using Clock = std::chrono::steady_clock;
    // The base class drops what comes before start() has returned; frame 0 waits for that,
    // so the counters a sink sees always begin at 0.
    while (!m_stop && !isStarted())
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    auto next = Clock::now();
    while (!m_stop) {
        // Read per frame, so a changeFormat takes effect on the next frame.
        const VideoFormat format = getFormat();
        render(m_counter++, format, m_frame);
        pushFrame(m_frame.data(), static_cast<unsigned>(m_frame.size()));
        // Each deadline advances from the previous one, not from now, so the rate does not drift;
        // fps 0 counts as 1, and 30 fps gives steps of 33.3 ms.
        next += std::chrono::duration_cast<Clock::duration>(
            std::chrono::duration<double>(1.0 / std::max(1u, format.fps)));
        // Short sleeps keep stop() quick at low rates.
        while (!m_stop && Clock::now() < next)
            std::this_thread::sleep_for(std::min<Clock::duration>(next - Clock::now(), std::chrono::milliseconds(5)));
        // More than a second behind, the schedule restarts from now instead of pushing a burst of
        // late frames.
        if (Clock::now() - next > std::chrono::seconds(1))
            next = Clock::now();
    }
}
