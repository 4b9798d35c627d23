/*
 * Runs VMultiClient against a real X display and checks, through an X probe, where the pointer
 * lands, which keys and buttons are down, and which button presses arrive. Most tests use the
 * default client. Others build an emulated vmulti backend over XTest to write raw reports or to
 * control when the display is reached. The last test expects DISPLAY to be set.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "platform/hid-emulated-vmulti.h"
#include "vmulti-client.h"
#include "x11-probe.h"

namespace {

// X keycodes of the keys the tests press: a and left shift.
constexpr uint8_t keycodeA = 30 + 8;
constexpr uint8_t keycodeLeftShift = 42 + 8;

using x11test::XProbe;

// Emulated vmulti backend whose sink comes from openXTestSink.
std::shared_ptr<platform::hid::HidBackend> xtestOnly()
{
    return std::make_shared<platform::hid::EmulatedVmultiBackend>([] { return platform::hid::openXTestSink(); });
}

IM::Reaction move(int8_t dx, int8_t dy)
{
    IM::Reaction r;
    r.dx = dx;
    r.dy = dy;
    return r;
}

} // namespace

TEST(VMultiClientX11, MovesThePointerByExactlyTheReaction)
{
    XProbe x;
    ASSERT_TRUE(x.ok());
    VMultiClient client;
    // Movement is relative: 500 - 7 = 493 and 400 + 12 = 412, then 493 + 127 = 620 and 412 - 128 =
    // 284. The zero reaction leaves the pointer where it is.
    x.warp(500, 400);
    client.applyReaction(move(-7, 12));
    EXPECT_EQ(x.pointer(), std::make_pair(493, 412));
    client.applyReaction(move(127, -128));
    EXPECT_EQ(x.pointer(), std::make_pair(620, 284));
    client.applyReaction(IM::Reaction());
    EXPECT_EQ(x.pointer(), std::make_pair(620, 284));
}

TEST(VMultiClientX11, AtTheScreenEdgeThePointerStopsAndComesBackByTheMove)
{
    XProbe x;
    ASSERT_TRUE(x.ok());
    VMultiClient client;
    const int right = x.width() - 1;
    const int bottom = x.height() - 1;
    x.warp(static_cast<int16_t>(right - 5), static_cast<int16_t>(bottom - 5));
    client.applyReaction(move(100, 100));
    // The pointer clamps at the last pixel and the next move starts from there, so the overshoot
    // is not kept.
    EXPECT_EQ(x.pointer(), std::make_pair(right, bottom));
    client.applyReaction(move(-3, -4));
    EXPECT_EQ(x.pointer(), std::make_pair(right - 3, bottom - 4));

    x.warp(2, 1);
    client.applyReaction(move(-128, -128));
    // The same holds at the top-left corner, where 2 - 128 clamps to 0.
    EXPECT_EQ(x.pointer(), std::make_pair(0, 0));
    client.applyReaction(move(5, 6));
    EXPECT_EQ(x.pointer(), std::make_pair(5, 6));
}

TEST(VMultiClientX11, KeysAndModifiersAreDownUntilTheZeroReaction)
{
    XProbe x;
    VMultiClient client;
    client.applyReaction(IM::Reaction::fromCodes({116, 225}));
    EXPECT_TRUE(x.keyDown(keycodeA));
    EXPECT_TRUE(x.keyDown(keycodeLeftShift));
    // Keys stay down until a reaction omits them: this one keeps shift and releases a, and the
    // empty reaction releases both.
    client.applyReaction(IM::Reaction::fromCodes({225}));
    EXPECT_FALSE(x.keyDown(keycodeA));
    EXPECT_TRUE(x.keyDown(keycodeLeftShift));
    client.applyReaction(IM::Reaction());
    EXPECT_FALSE(x.keyDown(keycodeA));
    EXPECT_FALSE(x.keyDown(keycodeLeftShift));
}

TEST(VMultiClientX11, MouseButtonsAndWheelArrive)
{
    XProbe x;
    x.watchButtons();
    VMultiClient client;
    // Drains the presses seen so far, so later checks see only what the reactions cause.
    x.buttonPresses();

    client.applyReaction(IM::Reaction::fromCodes({96, 97, 98}));
    EXPECT_EQ(x.buttonMask(), XProbe::button1Mask | XProbe::button2Mask | XProbe::button3Mask);
    // Mouse bits 0x01, 0x02 and 0x04 press X buttons 1, 3 and 2, in that order.
    EXPECT_EQ(x.buttonPresses(), (std::vector<int>{1, 3, 2}));
    client.applyReaction(IM::Reaction::fromCodes({99, 100}));
    EXPECT_EQ(x.buttonMask(), 0);
    // Codes 99 and 100 press buttons 8 and 9 and, by omitting 96 to 98, release the first three.
    EXPECT_EQ(x.buttonPresses(), (std::vector<int>{8, 9}));

    IM::Reaction wheel;
    wheel.wheel = 1;
    client.applyReaction(wheel);
    wheel.wheel = -2;
    client.applyReaction(wheel);
    // Each wheel step is one press: +1 gives button 4, and -2 gives two presses of button 5.
    EXPECT_EQ(x.buttonPresses(), (std::vector<int>{4, 5, 5}));
}

TEST(VMultiClientX11, ClosingTheDeviceReleasesWhatItHolds)
{
    XProbe x;
    auto backend = xtestOnly();
    // Writes raw reports to the emulated control device, bypassing VMultiClient.
    auto device = backend->open(platform::hid::EmulatedVmultiBackend::controlPath);
    ASSERT_TRUE(device);
    std::vector<uint8_t> keyboard(65, 0);
    keyboard[0] = 0x40;
    keyboard[1] = 9;
    keyboard[2] = 7;
    keyboard[3] = 0x02;
    keyboard[5] = 4;
    std::vector<uint8_t> mouse(65, 0);
    mouse[0] = 0x40;
    mouse[1] = 5;
    mouse[2] = 4;
    mouse[3] = 0x01;
    ASSERT_TRUE(device->write(keyboard.data(), keyboard.size()));
    ASSERT_TRUE(device->write(mouse.data(), mouse.size()));
    EXPECT_TRUE(x.keyDown(keycodeA));
    EXPECT_EQ(x.buttonMask(), XProbe::button1Mask);

    // Destroying the device alone releases the key, modifier and button it held.
    device.reset();
    EXPECT_FALSE(x.keyDown(keycodeA));
    EXPECT_FALSE(x.keyDown(keycodeLeftShift));
    EXPECT_EQ(x.buttonMask(), 0);
}

TEST(VMultiClientX11, DeviceIsLookedUpAgainAtEachConstruction)
{
    const char* displayVariable = std::getenv("DISPLAY");
    ASSERT_NE(displayVariable, nullptr);
    const std::string display = displayVariable;
    ::unsetenv("DISPLAY");
    try {
        VMultiClient client(xtestOnly());
        ADD_FAILURE() << "no display, no device";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Error: Can't initialize vmulti. Failed condition:rsl");
    }
    ::setenv("DISPLAY", display.c_str(), 1);
    EXPECT_NO_THROW(VMultiClient client(xtestOnly()));
}
