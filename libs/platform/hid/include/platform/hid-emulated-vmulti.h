#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/hid.h"

namespace platform::hid {

// Where the emulated device's keyboard and mouse events go. Threads: used by the thread that
// owns the device that holds it; no lock. Key codes are Linux input codes;
// buttons are HID mouse buttons 1 to 5.
class InputSink {
public:
    virtual ~InputSink() = default;

    virtual bool key(uint16_t linuxCode, bool down) = 0;
    virtual bool button(int hidButton, bool down) = 0;
    virtual bool move(int dx, int dy) = 0;
    // Positive clicks turn the wheel away from the user.
    virtual bool wheel(int clicks) = 0;
    // Returns once every event so far has reached its destination; false when it is gone.
    virtual bool sync() = 0;
};

using InputSinkFactory = std::function<std::unique_ptr<InputSink>()>;

// XTest on the X display `displayName` (empty: $DISPLAY); null when it cannot be reached.
std::unique_ptr<InputSink> openXTestSink(const std::string& displayName = {});
// A uinput keyboard-and-mouse; null when /dev/uinput cannot be opened for writing.
std::unique_ptr<InputSink> openUinputSink();
// The X display first (it is what the user sees), then uinput.
std::unique_ptr<InputSink> openSystemInputSink();

// Linux key code of a HID keyboard usage (page 7); 0 when there is none.
uint16_t hidUsageToLinuxKey(uint8_t usage);

// Presents the vmulti device (identity and reports in platform/vmulti-reports.h) while a
// sink can be opened. The control collection takes the control reports carrying a
// relative-mouse or a keyboard report, turns their full states into press and release
// events, and releases everything it pressed when it is closed.
// Threads: the backend keeps no state of its own; each opened collection belongs to its owner.
class EmulatedVmultiBackend : public HidBackend {
public:
    static constexpr const char* controlPath = "emulated-vmulti/control";
    static constexpr const char* inputPath = "emulated-vmulti/input";

    explicit EmulatedVmultiBackend(InputSinkFactory openSink = openSystemInputSink);

    // Looks for a sink each time, so a display that appears later is found.
    std::optional<std::vector<std::string>> enumerate() override;
    std::unique_ptr<HidDevice> open(const std::string& path) override;

private:
    InputSinkFactory openSink_;
};

} // namespace platform::hid
