/*
 * Tests the X11 capture layer: monitor ordering and equality, Connection's RandR monitor list as
 * monitors are added, cut, removed and the mode changes, ScreenGrabber copying a root-window
 * rectangle into a BGRA buffer both with and without shared memory, the alpha-setting copy routine
 * and the grabber's size limits. The screen is changed through the x11test helpers, which run X
 * command-line tools as other clients. Results that depend on the server catching up are therefore
 * polled with eventually(). Frames are checked against the tiled pattern, whose pixel value
 * x11test can compute for any root position.
 */
#include <chrono>
#include <cstring>
#include <stdexcept>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/x11-capture.h"
#include "x11-test-support.h"

using platform::x11::Connection;
using platform::x11::MonitorInfo;
using platform::x11::ScreenGrabber;

namespace {

// Every monitor built here is 100 x 100, so ordering depends only on position, name and the
// primary flag.
MonitorInfo mon(const char* name, int x, int y, bool primary = false)
{
    MonitorInfo m;
    m.name = name;
    m.x = x;
    m.y = y;
    m.width = 100;
    m.height = 100;
    m.primary = primary;
    return m;
}

std::vector<std::string> names(const std::vector<MonitorInfo>& monitors)
{
    std::vector<std::string> result;
    for (const auto& m : monitors)
        result.push_back(m.name);
    return result;
}

uint32_t pixelAt(const std::vector<uint8_t>& frame, uint32_t width, uint32_t x, uint32_t y)
{
    uint32_t px;
    // Four bytes per pixel, rows packed with no padding: pixel (x, y) starts at byte (y * width +
    // x) * 4, e.g. (2, 1) at width 37 starts at byte 156.
    std::memcpy(&px, frame.data() + (size_t(y) * width + x) * 4, 4);
    return px;
}

// The server applies another client's requests in its own time; poll briefly.
template <class Predicate>
bool eventually(Predicate predicate)
{
    // 50 tries 20 ms apart, about one second in all.
    for (int i = 0; i < 50; ++i) {
        if (predicate())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

} // namespace

TEST(MonitorOrder, PrimaryFirstThenRowColumnName)
{
    std::vector<MonitorInfo> monitors{mon("b", 0, 0), mon("right", 1920, 0), mon("a", 0, 0),
                                      mon("below", 0, 1080), mon("p", 1920, 1080, true), mon("left", -1280, 200)};
    platform::x11::sortMonitors(monitors);
    // Primary p leads; the rest go by row (y), then by x, with the name breaking ties: a and b
    // share (0, 0), right is further along row 0, left is at y 200 and below is at y 1080.
    EXPECT_EQ(names(monitors), (std::vector<std::string>{"p", "a", "b", "right", "left", "below"}));
}

TEST(MonitorInfoEquality, EveryFieldCounts)
{
    const MonitorInfo base = mon("m", 10, 20);
    // Eight copies, each differing from base in exactly one field, so equality has to compare each
    // of these fields, the millimetre sizes included.
    std::vector<MonitorInfo> changed(8, base);
    changed[0].name = "n";
    changed[1].primary = true;
    changed[2].x = 11;
    changed[3].y = 21;
    changed[4].width = 101;
    changed[5].height = 101;
    changed[6].widthMm = 1;
    changed[7].heightMm = 1;
    EXPECT_EQ(base, mon("m", 10, 20));
    for (size_t i = 0; i < changed.size(); ++i)
        EXPECT_NE(base, changed[i]) << "field " << i;
}

TEST(X11Connection, BadDisplayThrows)
{
    EXPECT_THROW(Connection(":987654"), std::runtime_error);
}

TEST(X11Connection, MonitorsFollowRandr)
{
    Connection conn;
    auto monitors = conn.monitors();
    // Relies on the test server starting with a single 1920 x 1080 output named screen.
    ASSERT_EQ(monitors.size(), 1u);
    EXPECT_EQ(monitors[0].name, "screen");
    EXPECT_EQ(monitors[0].width, 1920u);
    EXPECT_EQ(monitors[0].height, 1080u);

    ASSERT_TRUE(x11test::addMonitor("zz-top", 0, 0, 640, 480));
    ASSERT_TRUE(x11test::addMonitor("lower", 100, 600, 320, 240));
    // With no primary, screen and zz-top both sit at (0, 0) and are ordered by name; lower, at y
    // 600, comes after them.
    EXPECT_EQ(names(conn.monitors()), (std::vector<std::string>{"screen", "zz-top", "lower"}));

    ASSERT_TRUE(x11test::addMonitor("main", 640, 480, 320, 240, true));
    // main is primary, so it leads although it lies lowest and furthest right of the three.
    EXPECT_EQ(names(conn.monitors()), (std::vector<std::string>{"main", "screen", "zz-top", "lower"}));

    // Cut to the root window; wholly outside it, left out.
    ASSERT_TRUE(x11test::addMonitor("edge", 1800, 1000, 400, 300));
    ASSERT_TRUE(x11test::addMonitor("outside", 1920, 0, 400, 300));
    // edge, 400 x 300 at (1800, 1000), is cut to the 1920 x 1080 root: width 1920 - 1800 = 120,
    // height 1080 - 1000 = 80. outside starts at x 1920, so no part of it is on the root.
    monitors = conn.monitors();
    ASSERT_EQ(names(monitors), (std::vector<std::string>{"main", "screen", "zz-top", "lower", "edge"}));
    EXPECT_EQ(monitors[4].x, 1800);
    EXPECT_EQ(monitors[4].width, 120u);
    EXPECT_EQ(monitors[4].height, 80u);
    ASSERT_TRUE(x11test::removeMonitor("edge"));
    ASSERT_TRUE(x11test::removeMonitor("outside"));

    ASSERT_TRUE(x11test::removeMonitor("main"));
    ASSERT_TRUE(x11test::removeMonitor("zz-top"));
    // Shrinking the mode to 1280 x 720 changes the size reported for screen; lower stays listed.
    ASSERT_TRUE(x11test::setMode(1280, 720));
    monitors = conn.monitors();
    ASSERT_EQ(names(monitors), (std::vector<std::string>{"screen", "lower"}));
    EXPECT_EQ(monitors[0].width, 1280u);
    EXPECT_EQ(monitors[0].height, 720u);
}

// The parameter says whether the grabber is asked to use shared memory.
class GrabberTest : public ::testing::TestWithParam<bool> {};

TEST_P(GrabberTest, CopiesRectangleRowByRowWithOpaqueAlpha)
{
    Connection conn;
    ASSERT_TRUE(x11test::setRootPattern());
    // Odd sizes and offsets so that any stride or origin slip shifts the pattern.
    const uint32_t w = 37, h = 23;
    const int ox = 101, oy = 59;
    ScreenGrabber grabber(conn, w, h, GetParam());
    EXPECT_EQ(grabber.usesShm(), GetParam());
    // Eight guard bytes of 0xEE past the frame catch any write beyond frameSize().
    std::vector<uint8_t> frame(grabber.frameSize() + 8, 0xEE);
    // Retried until the top-left pixel matches, because xsetroot's change reaches the server in
    // its own time; only then is the whole rectangle compared.
    ASSERT_TRUE(eventually([&] {
        return grabber.grab(ox, oy, frame.data(), grabber.frameSize()) &&
               pixelAt(frame, w, 0, 0) == x11test::patternPixel(ox, oy);
    }));
    EXPECT_EQ(x11test::patternMismatch(frame, w, h, ox, oy), "");
    for (size_t i = grabber.frameSize(); i < frame.size(); ++i)
        ASSERT_EQ(frame[i], 0xEE) << "written past the frame";

    // The second grab passes the full buffer, which is larger than the frame and accepted.
    // 0x102030 reads back as 0xFF102030: bytes in B, G, R order with alpha forced opaque.
    ASSERT_TRUE(x11test::setRootSolid(0x102030));
    ASSERT_TRUE(eventually([&] {
        return grabber.grab(0, 0, frame.data(), frame.size()) && pixelAt(frame, w, w - 1, h - 1) == 0xFF102030u;
    }));
}

TEST_P(GrabberTest, RefusesRectangleOutsideScreenAndSmallBuffer)
{
    Connection conn;
    ScreenGrabber grabber(conn, 100, 100, GetParam());
    std::vector<uint8_t> frame(grabber.frameSize(), 0xEE);
    // x 1900 plus width 100 reaches 2000, past the root's right edge; a buffer one byte short of
    // frameSize() is refused too, and neither refusal writes to the buffer.
    EXPECT_FALSE(grabber.grab(1900, 0, frame.data(), frame.size()));
    EXPECT_FALSE(grabber.grab(0, 0, frame.data(), frame.size() - 1));
    EXPECT_EQ(frame[0], 0xEE);
    // The connection survives a refused request.
    EXPECT_TRUE(grabber.grab(0, 0, frame.data(), frame.size()));
    // A refused grab must leave no X error on the connection.
    EXPECT_FALSE(conn.hasError());
}

// Names the two instances Shm and GetImage after the parameter.
INSTANTIATE_TEST_SUITE_P(ShmAndPlain, GrabberTest, ::testing::Values(true, false),
                         [](const auto& info) { return info.param ? "Shm" : "GetImage"; });

TEST(CopyWithOpaqueAlpha, SetsEveryAlphaByteAndNothingElse)
{
    // Even and odd pixel counts, and a partial pixel at the end that is copied as it is.
    for (size_t bytes : {0u, 4u, 8u, 12u, 14u, 4001u}) {
        // Sizes 0, 4, 8, 12, 14 and 4001 are tested: 14 bytes are three pixels plus two leftover
        // bytes, and 4001 bytes are 1000 pixels plus one. Each destination gets 8 guard bytes.
        std::vector<uint8_t> src(bytes), dst(bytes + 8, 0xEE);
        for (size_t i = 0; i < bytes; ++i)
            src[i] = uint8_t(i * 7 + 1);
        platform::x11::copyWithOpaqueAlpha(dst.data(), src.data(), bytes);
        for (size_t i = 0; i < bytes; ++i) {
            // Byte 3 of each whole pixel is alpha; with 14 bytes, bytes 3, 7 and 11 become 0xFF
            // and bytes 12 and 13 are copied unchanged.
            const bool alpha = i % 4 == 3 && i < bytes / 4 * 4;
            ASSERT_EQ(dst[i], alpha ? 0xFF : src[i]) << bytes << " bytes, byte " << i;
        }
        for (size_t i = bytes; i < dst.size(); ++i)
            ASSERT_EQ(dst[i], 0xEE) << "written past the end";
    }
}

TEST(ScreenGrabberSize, RejectsZeroAndOversize)
{
    Connection conn;
    // A width of zero and a width of 70000, which does not fit in 16 bits, both throw.
    EXPECT_THROW(ScreenGrabber(conn, 0, 10), std::runtime_error);
    EXPECT_THROW(ScreenGrabber(conn, 70000, 10), std::runtime_error);
}
