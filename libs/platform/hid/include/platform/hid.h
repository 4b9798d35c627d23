#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

// The HID layer under the vmulti functions: enumerate device interfaces, open one, read its
// identity and top-level collection, and write reports to it.
namespace platform::hid {

struct DeviceAttributes {
    uint16_t vendorId = 0;
    uint16_t productId = 0;
    uint16_t versionNumber = 0;
};

struct DeviceCaps {
    uint16_t usagePage = 0;
    uint16_t usage = 0;
    uint16_t inputReportLength = 0;
    uint16_t outputReportLength = 0;
};

// One open top-level collection; closing is destruction. Threads: one user at a time.
class HidDevice {
public:
    virtual ~HidDevice() = default;

    virtual std::optional<DeviceAttributes> attributes() = 0;
    virtual std::optional<DeviceCaps> capabilities() = 0;
    virtual bool setNumInputBuffers(unsigned count) = 0;
    // A synchronous write of one report, its report id first.
    virtual bool write(const uint8_t* data, size_t size) = 0;
    // The same report sent as an output report on the control pipe.
    virtual bool setOutputReport(const uint8_t* data, size_t size) = 0;
};

// Threads: enumerate and open may come from any thread; each opened device belongs to its
// caller.
class HidBackend {
public:
    virtual ~HidBackend() = default;

    // The paths of the present device interfaces; empty when the list cannot be read.
    virtual std::optional<std::vector<std::string>> enumerate() = 0;
    // Null when the path cannot be opened.
    virtual std::unique_ptr<HidDevice> open(const std::string& path) = 0;
};

// The devices of this machine: the emulated vmulti device when an input sink (the X display
// through XTest, or uinput) can be opened now, else none.
std::shared_ptr<HidBackend> systemHidBackend();

} // namespace platform::hid
