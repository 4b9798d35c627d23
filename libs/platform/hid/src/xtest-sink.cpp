#include <algorithm>
#include <cstdlib>
#include <memory>
#include <string>

#include <xcb/xcb.h>
#include <xcb/xtest.h>

#include "platform/hid-emulated-vmulti.h"

namespace platform::hid {

namespace {

struct ConnectionDeleter {
    void operator()(xcb_connection_t* connection) const { xcb_disconnect(connection); }
};
using Connection = std::unique_ptr<xcb_connection_t, ConnectionDeleter>;

struct FreeDeleter {
    void operator()(void* p) const { std::free(p); }
};
template <typename T>
using Reply = std::unique_ptr<T, FreeDeleter>;

// X keycodes are the Linux key codes shifted by 8.
constexpr int xKeycodeOffset = 8;
// HID buttons 1 to 5 (left, right, middle, back, forward) as X numbers them.
constexpr uint8_t xButtons[] = {1, 3, 2, 8, 9};
constexpr uint8_t xWheelUp = 4;
constexpr uint8_t xWheelDown = 5;

// Injects through the XTest extension of one display. XCB reports a lost connection as an
// error state instead of exiting the process, which Xlib's default I/O handler would do.
class XTestSink : public InputSink {
public:
    XTestSink(Connection connection, xcb_window_t root) : connection_(std::move(connection)), root_(root) {}

    bool key(uint16_t linuxCode, bool down) override
    {
        const int keycode = linuxCode + xKeycodeOffset;
        if (keycode > 255)
            return true; // the core protocol has no such key
        return fake(down ? XCB_KEY_PRESS : XCB_KEY_RELEASE, static_cast<uint8_t>(keycode));
    }

    bool button(int hidButton, bool down) override
    {
        if (hidButton < 1 || hidButton > 5)
            return false;
        return fake(down ? XCB_BUTTON_PRESS : XCB_BUTTON_RELEASE, xButtons[hidButton - 1]);
    }

    bool move(int dx, int dy) override
    {
        // Relative XTest motion goes through the pointer acceleration; placing the pointer at
        // its position plus the move keeps the device's counts exact.
        Reply<xcb_query_pointer_reply_t> pointer(
            xcb_query_pointer_reply(c(), xcb_query_pointer(c(), root_), nullptr));
        if (!pointer)
            return false;
        const int x = std::clamp(pointer->root_x + dx, -32768, 32767);
        const int y = std::clamp(pointer->root_y + dy, -32768, 32767);
        xcb_test_fake_input(c(), XCB_MOTION_NOTIFY, 0, XCB_CURRENT_TIME, pointer->root, static_cast<int16_t>(x),
                            static_cast<int16_t>(y), 0);
        return !xcb_connection_has_error(c());
    }

    bool wheel(int clicks) override
    {
        const uint8_t xButton = clicks > 0 ? xWheelUp : xWheelDown;
        bool ok = true;
        for (int i = 0; i < std::abs(clicks); ++i) {
            ok = fake(XCB_BUTTON_PRESS, xButton) && ok;
            ok = fake(XCB_BUTTON_RELEASE, xButton) && ok;
        }
        return ok;
    }

    bool sync() override
    {
        // A round trip: once it returns, the server has acted on every request before it.
        Reply<xcb_get_input_focus_reply_t> focus(
            xcb_get_input_focus_reply(c(), xcb_get_input_focus(c()), nullptr));
        // Errors of the unchecked requests arrive as events; nothing reads them, so they are
        // dropped here instead of piling up.
        while (xcb_generic_event_t* event = xcb_poll_for_queued_event(c()))
            std::free(event);
        return focus && !xcb_connection_has_error(c());
    }

private:
    xcb_connection_t* c() const { return connection_.get(); }

    bool fake(uint8_t type, uint8_t detail)
    {
        xcb_test_fake_input(c(), type, detail, XCB_CURRENT_TIME, XCB_NONE, 0, 0, 0);
        return !xcb_connection_has_error(c());
    }

    Connection connection_;
    xcb_window_t root_;
};

} // namespace

std::unique_ptr<InputSink> openXTestSink(const std::string& displayName)
{
    int screenNumber = 0;
    Connection connection(xcb_connect(displayName.empty() ? nullptr : displayName.c_str(), &screenNumber));
    if (!connection || xcb_connection_has_error(connection.get()))
        return nullptr;
    const xcb_query_extension_reply_t* extension = xcb_get_extension_data(connection.get(), &xcb_test_id);
    if (!extension || !extension->present)
        return nullptr;

    xcb_screen_iterator_t it = xcb_setup_roots_iterator(xcb_get_setup(connection.get()));
    for (int i = 0; i < screenNumber && it.rem; ++i)
        xcb_screen_next(&it);
    if (!it.rem)
        return nullptr;
    const xcb_window_t root = it.data->root;
    return std::make_unique<XTestSink>(std::move(connection), root);
}

std::unique_ptr<InputSink> openSystemInputSink()
{
    if (auto sink = openXTestSink())
        return sink;
    return openUinputSink();
}

} // namespace platform::hid
