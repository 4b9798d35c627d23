#pragma once

#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

struct xcb_connection_t;

namespace x11test {

// Reads the X server's view of the pointer and keyboard on a connection of its own, so that
// a test sees what injected input did, and draws on the screen for tests that watch it.
// Threads: one thread per probe.
class XProbe {
public:
    // Pointer button bits of buttonMask(), as the X server reports them.
    static constexpr uint16_t button1Mask = 0x100;
    static constexpr uint16_t button2Mask = 0x200;
    static constexpr uint16_t button3Mask = 0x400;

    XProbe();
    ~XProbe();
    XProbe(const XProbe&) = delete;
    XProbe& operator=(const XProbe&) = delete;

    bool ok() const;
    int width() const { return width_; }
    int height() const { return height_; }

    void warp(int16_t x, int16_t y);
    std::pair<int, int> pointer();
    // Buttons 1 to 3 held down.
    uint16_t buttonMask();
    // The X key code `keycode` is held down.
    bool keyDown(uint8_t keycode);

    // From now on buttonPresses() reports the presses on the root window.
    void watchButtons();
    // X button numbers pressed since the last call.
    std::vector<int> buttonPresses();

    // Fills `count` small rectangles on the root window in one go, in alternating colours,
    // and returns once the server has drawn them.
    void drawOnRoot(int count);

private:
    struct Disconnect {
        void operator()(xcb_connection_t* connection) const;
    };

    xcb_connection_t* c() const { return connection_.get(); }
    // A round trip: everything sent before it has reached the server.
    void sync();

    std::unique_ptr<xcb_connection_t, Disconnect> connection_;
    uint32_t root_ = 0;
    int width_ = 0;
    int height_ = 0;
};

} // namespace x11test
