/*
 * Defines the same function-style vmulti client, with its constants kept in this file and its byte
 * positions written out. A connect finds the control and input collections by vendor id, product
 * id, usage page and usage. Each send clears the state's report buffer and fills the enclosed
 * report behind the outer control id. It then writes the whole buffer to the control collection.
 */
#include "vmulticlient.h"

#include <utility>

namespace {

constexpr uint16_t vmultiVendorId = 0x00FF;
constexpr uint16_t vmultiProductId = 0xBACC;
constexpr uint16_t vmultiUsagePage = 0xFF00;
constexpr uint16_t controlUsage = 1;
constexpr uint16_t inputUsage = 2;
// Handed to setNumInputBuffers on the input collection during connect.
constexpr unsigned inputBufferCount = 10;

constexpr uint8_t controlReportId = 0x40;
constexpr uint8_t relativeMouseReportId = 4;
// Counts the enclosed bytes 2 to 6: report id, buttons, dx, dy and wheel.
constexpr uint8_t relativeMouseReportLength = 5;
constexpr uint8_t keyboardReportId = 7;
// Counts bytes 2 to 10: report id, modifiers, byte 4 (which the fill leaves zero) and six key
// slots.
constexpr uint8_t keyboardReportLength = 9;
constexpr size_t keyboardKeySlots = 6;

bool writeControlReport(vmultiClientState* state)
{
    // The full buffer goes out every time, not only the enclosed length.
    return vmultiWriteReport(false, state->hControl.get(), state->report.data(), state->report.size());
}

} // namespace

std::unique_ptr<vmultiClientState> vmultiAlloc(std::shared_ptr<platform::hid::HidBackend> backend)
{
    auto state = std::make_unique<vmultiClientState>();
    state->backend = std::move(backend);
    return state;
}

void vmultiFree(std::unique_ptr<vmultiClientState>& state)
{
    state.reset();
}

bool vmultiConnect(vmultiClientState* state)
{
    if (!state || !state->backend)
        return false;
    state->hControl = findVmultiCollection(*state->backend, vmultiUsagePage, controlUsage);
    if (!state->hControl)
        return false;
    // Opened only after the control collection, and dropped together with it on any failure below.
    state->hInput = findVmultiCollection(*state->backend, vmultiUsagePage, inputUsage);
    if (!state->hInput) {
        vmultiDisconnect(state);
        return false;
    }
    // A refused buffer count also fails the connect and closes both handles.
    if (!state->hInput->setNumInputBuffers(inputBufferCount)) {
        vmultiDisconnect(state);
        return false;
    }
    return true;
}

void vmultiDisconnect(vmultiClientState* state)
{
    if (!state)
        return;
    state->hControl.reset();
    state->hInput.reset();
}

bool vmultiSendRelativeMouse(vmultiClientState* state, uint8_t buttons, int8_t dx, int8_t dy, int8_t wheel)
{
    // Cleared each time, so the bytes after the enclosed report never carry an older one.
    state->report.fill(0);
    state->report[0] = controlReportId;
    state->report[1] = relativeMouseReportLength;
    state->report[2] = relativeMouseReportId;
    state->report[3] = buttons;
    // Signed values are stored as their two's complement bytes, so a dx of -1 goes out as 0xFF.
    state->report[4] = static_cast<uint8_t>(dx);
    state->report[5] = static_cast<uint8_t>(dy);
    state->report[6] = static_cast<uint8_t>(wheel);
    return writeControlReport(state);
}

bool vmultiSendKeyboard(vmultiClientState* state, uint8_t modifiers, const uint8_t* keys)
{
    state->report.fill(0);
    state->report[0] = controlReportId;
    state->report[1] = keyboardReportLength;
    state->report[2] = keyboardReportId;
    state->report[3] = modifiers;
    for (size_t i = 0; i < keyboardKeySlots; ++i)
        state->report[5 + i] = keys[i];
    return writeControlReport(state);
}

bool vmultiWriteReport(bool useSetOutputReport, platform::hid::HidDevice* device, const uint8_t* buffer,
                       size_t length)
{
    if (!device)
        return false;
    // A null device fails without a write, which is what every send gets after vmultiDisconnect.
    return useSetOutputReport ? device->setOutputReport(buffer, length) : device->write(buffer, length);
}

std::unique_ptr<platform::hid::HidDevice> findVmultiCollection(platform::hid::HidBackend& backend,
                                                               uint16_t usagePage, uint16_t usage)
{
    const auto paths = backend.enumerate();
    if (!paths)
        return nullptr;
    for (const auto& path : *paths) {
        // When more than one device matches, enumeration order decides which one is used.
        if (auto device = openVmultiInterface(backend, path, usagePage, usage))
            return device;
    }
    return nullptr;
}

std::unique_ptr<platform::hid::HidDevice> openVmultiInterface(platform::hid::HidBackend& backend,
                                                              const std::string& path, uint16_t usagePage,
                                                              uint16_t usage)
{
    auto device = backend.open(path);
    if (device && !isVmultiCollection(*device, usagePage, usage))
        device.reset();
    return device;
}

bool isVmultiCollection(platform::hid::HidDevice& device, uint16_t usagePage, uint16_t usage)
{
    const auto attributes = device.attributes();
    // A device whose attributes can't be read counts as no match.
    if (!attributes || attributes->vendorId != vmultiVendorId || attributes->productId != vmultiProductId)
        return false;
    const auto caps = device.capabilities();
    return caps && caps->usagePage == usagePage && caps->usage == usage;
}
