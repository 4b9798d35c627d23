#pragma once

#include <cstdint>
#include <memory>

#include "platform/hid.h"
#include "reaction.h"

// Sends reactions to the vmulti device as one relative-mouse and one keyboard report.
// Threads: used from the user-input thread and the Qt main thread; an internal mutex keeps
// the two apart, since both build their reports in the one report buffer.
class VMultiClient {
public:
    // Throws "Error: Can't initialize vmulti. Failed condition:rsl" when the device is absent.
    explicit VMultiClient(std::shared_ptr<platform::hid::HidBackend> backend = platform::hid::systemHidBackend());
    ~VMultiClient();
    VMultiClient(const VMultiClient&) = delete;
    VMultiClient& operator=(const VMultiClient&) = delete;

    // Mouse first; returns the keyboard result.
    bool applyReaction(const IM::Reaction& reaction);
    void applyReactionMouse(const IM::Reaction& reaction);
    bool applyReactionKbd(const IM::Reaction& reaction);
    bool moveMouse(int8_t dx, int8_t dy);

private:
    struct impl_t;

    void initImpl();
    impl_t& impl();

    bool sendMouse(const IM::Reaction& reaction);
    bool sendKeyboard(const IM::Reaction& reaction);

    std::unique_ptr<impl_t> _impl;
};
