#include <algorithm>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/hid-emulated-vmulti.h"
#include "platform/vmulti-reports.h"

namespace platform::hid {

namespace {

using namespace vmulti;

constexpr int mouseButtonCount = 5;
constexpr int modifierCount = 8;
constexpr uint8_t firstModifierUsage = 0xE0;

// The control collection: owns the sink and remembers what it holds down.
// Thread: whoever owns the device; it has no lock of its own.
class ControlCollection : public HidDevice {
public:
    explicit ControlCollection(std::unique_ptr<InputSink> sink) : sink_(std::move(sink)) {}

    ~ControlCollection() override
    {
        for (auto it = keysDown_.rbegin(); it != keysDown_.rend(); ++it)
            sink_->key(*it, false);
        for (int i = 0; i < mouseButtonCount; ++i) {
            if (buttons_ & (1u << i))
                sink_->button(i + 1, false);
        }
        sink_->sync();
    }

    std::optional<DeviceAttributes> attributes() override
    {
        return DeviceAttributes{vendorId, productId, 1};
    }

    std::optional<DeviceCaps> capabilities() override
    {
        return DeviceCaps{usagePage, controlUsage, 0, controlReportSize};
    }

    bool setNumInputBuffers(unsigned count) override { return count >= 2; }

    bool write(const uint8_t* data, size_t size) override
    {
        if (!data || size != controlReportSize || data[0] != controlReportId)
            return false;
        const uint8_t length = data[lengthOffset];
        const uint8_t id = data[reportIdOffset];
        if (length == relativeMouseReportLength && id == relativeMouseReportId)
            return mouse(data[mouseButtonsOffset], static_cast<int8_t>(data[mouseDxOffset]),
                         static_cast<int8_t>(data[mouseDyOffset]), static_cast<int8_t>(data[mouseWheelOffset]));
        if (length == keyboardReportLength && id == keyboardReportId)
            return keyboard(data[keyboardModifiersOffset], data + keyboardKeysOffset);
        return false;
    }

    bool setOutputReport(const uint8_t* data, size_t size) override { return write(data, size); }

private:
    bool mouse(uint8_t buttons, int8_t dx, int8_t dy, int8_t wheel)
    {
        bool ok = true;
        if (dx != 0 || dy != 0)
            ok = sink_->move(dx, dy) && ok;
        for (int i = 0; i < mouseButtonCount; ++i) {
            const uint8_t bit = static_cast<uint8_t>(1u << i);
            if ((buttons ^ buttons_) & bit) {
                ok = sink_->button(i + 1, (buttons & bit) != 0) && ok;
                buttons_ ^= bit;
            }
        }
        if (wheel != 0)
            ok = sink_->wheel(wheel) && ok;
        return sink_->sync() && ok;
    }

    bool keyboard(uint8_t modifiers, const uint8_t* usages)
    {
        // Modifiers first, so that they are down before the keys they modify.
        std::vector<uint16_t> wanted;
        for (int i = 0; i < modifierCount; ++i) {
            if (modifiers & (1u << i))
                wanted.push_back(hidUsageToLinuxKey(static_cast<uint8_t>(firstModifierUsage + i)));
        }
        for (size_t i = 0; i < keyboardKeySlots; ++i) {
            const uint16_t code = hidUsageToLinuxKey(usages[i]);
            if (code != 0 && std::find(wanted.begin(), wanted.end(), code) == wanted.end())
                wanted.push_back(code);
        }

        bool ok = true;
        for (auto it = keysDown_.rbegin(); it != keysDown_.rend(); ++it) {
            if (std::find(wanted.begin(), wanted.end(), *it) == wanted.end())
                ok = sink_->key(*it, false) && ok;
        }
        for (uint16_t code : wanted) {
            if (std::find(keysDown_.begin(), keysDown_.end(), code) == keysDown_.end())
                ok = sink_->key(code, true) && ok;
        }
        keysDown_ = std::move(wanted);
        return sink_->sync() && ok;
    }

    std::unique_ptr<InputSink> sink_;
    uint8_t buttons_ = 0;
    std::vector<uint16_t> keysDown_; // at most 14: eight modifiers and six keys
};

// The input collection carries nothing the PC reads; it exists so the device is complete.
class InputCollection : public HidDevice {
public:
    std::optional<DeviceAttributes> attributes() override
    {
        return DeviceAttributes{vendorId, productId, 1};
    }

    std::optional<DeviceCaps> capabilities() override
    {
        return DeviceCaps{usagePage, inputUsage, 33, 0};
    }

    bool setNumInputBuffers(unsigned count) override { return count >= 2; }
    bool write(const uint8_t*, size_t) override { return false; }
    bool setOutputReport(const uint8_t*, size_t) override { return false; }
};

} // namespace

EmulatedVmultiBackend::EmulatedVmultiBackend(InputSinkFactory openSink) : openSink_(std::move(openSink)) {}

std::optional<std::vector<std::string>> EmulatedVmultiBackend::enumerate()
{
    if (!openSink_ || !openSink_())
        return std::vector<std::string>{};
    return std::vector<std::string>{controlPath, inputPath};
}

std::unique_ptr<HidDevice> EmulatedVmultiBackend::open(const std::string& path)
{
    if (path == inputPath)
        return std::make_unique<InputCollection>();
    if (path != controlPath || !openSink_)
        return nullptr;
    auto sink = openSink_();
    if (!sink)
        return nullptr;
    return std::make_unique<ControlCollection>(std::move(sink));
}

std::shared_ptr<HidBackend> systemHidBackend()
{
    return std::make_shared<EmulatedVmultiBackend>();
}

} // namespace platform::hid
