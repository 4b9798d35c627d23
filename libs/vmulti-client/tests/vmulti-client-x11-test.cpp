#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <xcb/xcb.h>

#include "platform/hid-emulated-vmulti.h"
#include "vmulti-client.h"

namespace {

// X keycodes of the keys the tests press: a and left shift.
constexpr uint8_t keycodeA = 30 + 8;
constexpr uint8_t keycodeLeftShift = 42 + 8;

// Replies and events of xcb are malloc'ed.
struct FreeDeleter {
    void operator()(void* p) const { std::free(p); }
};
template <class T>
using Reply = std::unique_ptr<T, FreeDeleter>;

// Reads the X server's view of the pointer and keyboard on a connection of its own.
class XProbe {
public:
    XProbe()
    {
        int screen = 0;
        connection_.reset(xcb_connect(nullptr, &screen));
        if (!ok())
            return;
        xcb_screen_iterator_t it = xcb_setup_roots_iterator(xcb_get_setup(c()));
        for (int i = 0; i < screen; ++i)
            xcb_screen_next(&it);
        root_ = it.data->root;
        width_ = it.data->width_in_pixels;
        height_ = it.data->height_in_pixels;
    }

    bool ok() const { return !xcb_connection_has_error(c()); }
    int width() const { return width_; }
    int height() const { return height_; }

    void warp(int16_t x, int16_t y)
    {
        xcb_warp_pointer(c(), XCB_NONE, root_, 0, 0, 0, 0, x, y);
        sync();
    }

    std::pair<int, int> pointer()
    {
        Reply<xcb_query_pointer_reply_t> reply(xcb_query_pointer_reply(c(), xcb_query_pointer(c(), root_), nullptr));
        return {reply->root_x, reply->root_y};
    }

    uint16_t buttonMask()
    {
        Reply<xcb_query_pointer_reply_t> reply(xcb_query_pointer_reply(c(), xcb_query_pointer(c(), root_), nullptr));
        return reply->mask & (XCB_BUTTON_MASK_1 | XCB_BUTTON_MASK_2 | XCB_BUTTON_MASK_3);
    }

    bool keyDown(uint8_t keycode)
    {
        Reply<xcb_query_keymap_reply_t> reply(xcb_query_keymap_reply(c(), xcb_query_keymap(c()), nullptr));
        return reply->keys[keycode / 8] & (1u << (keycode % 8));
    }

    void watchButtons()
    {
        const uint32_t mask = XCB_EVENT_MASK_BUTTON_PRESS | XCB_EVENT_MASK_BUTTON_RELEASE;
        xcb_change_window_attributes(c(), root_, XCB_CW_EVENT_MASK, &mask);
        sync();
    }

    // X button numbers pressed since the last call.
    std::vector<int> buttonPresses()
    {
        sync();
        std::vector<int> presses;
        while (Reply<xcb_generic_event_t> event{xcb_poll_for_event(c())}) {
            if ((event->response_type & 0x7F) == XCB_BUTTON_PRESS)
                presses.push_back(reinterpret_cast<xcb_button_press_event_t*>(event.get())->detail);
        }
        return presses;
    }

private:
    struct Disconnect {
        void operator()(xcb_connection_t* connection) const { xcb_disconnect(connection); }
    };

    xcb_connection_t* c() const { return connection_.get(); }
    // A round trip: everything sent before it has reached the server.
    void sync()
    {
        Reply<xcb_get_input_focus_reply_t> reply(xcb_get_input_focus_reply(c(), xcb_get_input_focus(c()), nullptr));
    }

    std::unique_ptr<xcb_connection_t, Disconnect> connection_;
    xcb_window_t root_ = XCB_NONE;
    int width_ = 0;
    int height_ = 0;
};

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
    EXPECT_EQ(x.pointer(), std::make_pair(right, bottom));
    client.applyReaction(move(-3, -4));
    EXPECT_EQ(x.pointer(), std::make_pair(right - 3, bottom - 4));

    x.warp(2, 1);
    client.applyReaction(move(-128, -128));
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
    x.buttonPresses();

    client.applyReaction(IM::Reaction::fromCodes({96, 97, 98}));
    EXPECT_EQ(x.buttonMask(), XCB_BUTTON_MASK_1 | XCB_BUTTON_MASK_2 | XCB_BUTTON_MASK_3);
    EXPECT_EQ(x.buttonPresses(), (std::vector<int>{1, 3, 2}));
    client.applyReaction(IM::Reaction::fromCodes({99, 100}));
    EXPECT_EQ(x.buttonMask(), 0);
    EXPECT_EQ(x.buttonPresses(), (std::vector<int>{8, 9}));

    IM::Reaction wheel;
    wheel.wheel = 1;
    client.applyReaction(wheel);
    wheel.wheel = -2;
    client.applyReaction(wheel);
    EXPECT_EQ(x.buttonPresses(), (std::vector<int>{4, 5, 5}));
}

TEST(VMultiClientX11, ClosingTheDeviceReleasesWhatItHolds)
{
    XProbe x;
    auto backend = xtestOnly();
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
    EXPECT_EQ(x.buttonMask(), XCB_BUTTON_MASK_1);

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
