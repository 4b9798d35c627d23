/*
 * Implements XProbe over XCB. The constructor opens a connection of its own to the default display
 * and records the root window and size of the chosen screen, and each query sends a request and
 * then blocks on its reply. Requests that change server state end with sync(), a round trip, so
 * the server has applied them before the caller reads anything back. Replies and events are
 * released with free() through Reply, and the Disconnect deleter closes the connection when the
 * probe goes away.
 */
#include "x11-probe.h"

#include <cstdlib>

#include <xcb/xcb.h>

namespace x11test {

namespace {

// Replies and events of xcb are malloc'ed.
struct FreeDeleter {
    void operator()(void* p) const { std::free(p); }
};
template <class T>
using Reply = std::unique_ptr<T, FreeDeleter>;

} // namespace

// Deleter for connection_; unique_ptr calls it only for a non-null pointer.
void XProbe::Disconnect::operator()(xcb_connection_t* connection) const
{
    xcb_disconnect(connection);
}

XProbe::XProbe()
{
    int screen = 0;
    // xcb_connect returns a connection object even when it fails, so ok() is asked instead of
    // testing for null; on failure root and size stay 0.
    connection_.reset(xcb_connect(nullptr, &screen));
    if (!ok())
        return;
    xcb_screen_iterator_t it = xcb_setup_roots_iterator(xcb_get_setup(c()));
    // Steps the roots iterator forward to the screen number that xcb_connect took from the display
    // name.
    for (int i = 0; i < screen; ++i)
        xcb_screen_next(&it);
    root_ = it.data->root;
    width_ = it.data->width_in_pixels;
    height_ = it.data->height_in_pixels;
}

XProbe::~XProbe() = default;

bool XProbe::ok() const
{
    return !xcb_connection_has_error(c());
}

void XProbe::warp(int16_t x, int16_t y)
{
    xcb_warp_pointer(c(), XCB_NONE, root_, 0, 0, 0, 0, x, y);
    sync();
}

std::pair<int, int> XProbe::pointer()
{
    // Coordinates relative to the root window.
    Reply<xcb_query_pointer_reply_t> reply(xcb_query_pointer_reply(c(), xcb_query_pointer(c(), root_), nullptr));
    return {reply->root_x, reply->root_y};
}

uint16_t XProbe::buttonMask()
{
    Reply<xcb_query_pointer_reply_t> reply(xcb_query_pointer_reply(c(), xcb_query_pointer(c(), root_), nullptr));
    return reply->mask & (XCB_BUTTON_MASK_1 | XCB_BUTTON_MASK_2 | XCB_BUTTON_MASK_3);
}

bool XProbe::keyDown(uint8_t keycode)
{
    Reply<xcb_query_keymap_reply_t> reply(xcb_query_keymap_reply(c(), xcb_query_keymap(c()), nullptr));
    // keys is a 256-bit map in which keycode k is bit k % 8 of byte k / 8; for example, keycode 38
    // is bit 6 of byte 4.
    return reply->keys[keycode / 8] & (1u << (keycode % 8));
}

void XProbe::watchButtons()
{
    const uint32_t mask = XCB_EVENT_MASK_BUTTON_PRESS | XCB_EVENT_MASK_BUTTON_RELEASE;
    // Selects presses and releases on the root window; sync() makes sure the selection is in place
    // before any input is injected.
    xcb_change_window_attributes(c(), root_, XCB_CW_EVENT_MASK, &mask);
    sync();
}

std::vector<int> XProbe::buttonPresses()
{
    sync();
    std::vector<int> presses;
    while (Reply<xcb_generic_event_t> event{xcb_poll_for_event(c())}) {
        // The top bit of response_type marks events sent with SendEvent; masking it off keeps such
        // presses as well.
        if ((event->response_type & 0x7F) == XCB_BUTTON_PRESS)
            presses.push_back(reinterpret_cast<xcb_button_press_event_t*>(event.get())->detail);
    }
    return presses;
}

void XProbe::drawOnRoot(int count)
{
    const xcb_gcontext_t gc = xcb_generate_id(c());
    xcb_create_gc(c(), gc, root_, 0, nullptr);
    for (int i = 0; i < count; ++i) {
        // The two colours alternate, so consecutive rectangles always differ.
        const uint32_t colour = (i % 2) ? 0x00FF00u : 0xFF00FFu;
        xcb_change_gc(c(), gc, XCB_GC_FOREGROUND, &colour);
        // 4 x 4 cells laid on a 64 x 64 grid from the origin: i = 65 lands at (4, 4), and from i =
        // 4096 on the positions repeat.
        const xcb_rectangle_t rect{int16_t(i % 64 * 4), int16_t(i / 64 % 64 * 4), 4, 4};
        xcb_poly_fill_rectangle(c(), root_, gc, 1, &rect);
    }
    xcb_free_gc(c(), gc);
    // Returns only once the server has processed every rectangle.
    sync();
}

void XProbe::sync()
{
    // The reply is discarded; waiting for it is the point, since the server answers requests in
    // order.
    Reply<xcb_get_input_focus_reply_t> reply(xcb_get_input_focus_reply(c(), xcb_get_input_focus(c()), nullptr));
}

// The header defines these bits without XCB; this check keeps them equal to XCB's.
static_assert(XProbe::button1Mask == XCB_BUTTON_MASK_1 && XProbe::button2Mask == XCB_BUTTON_MASK_2 &&
                  XProbe::button3Mask == XCB_BUTTON_MASK_3,
              "the X server's button bits");

} // namespace x11test
