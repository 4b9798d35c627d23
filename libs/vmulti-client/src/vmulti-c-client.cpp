/*
 * Finds the vmulti device among the HID paths and sends it relative-mouse and keyboard reports
 * through a state record. vmultiConnect opens the control collection, then the input one, and sets
 * the input buffer count. Every send then fills the state's one report buffer and writes it whole
 * to the control collection. The state owns the backend and both device handles, so freeing it
 * closes them.
 */
#include "vmulti-c-client.h"

#include <utility>
#include <vector>

#include "platform/vmulti-reports.h"

using namespace platform::hid::vmulti;

namespace {

// The number of input reports the input collection may queue; it is set once, in vmultiConnect.
constexpr unsigned inputBufferCount = 10;

// Cleared each time, so the bytes after the enclosed report never carry an older one.
void startReport(vmultiClientState* state, uint8_t length, uint8_t id)
{
    state->report.fill(0);
    // Byte 0 is the outer control report id; the length and id at their offsets describe the
    // report enclosed after it.
    state->report[0] = controlReportId;
    state->report[lengthOffset] = length;
    state->report[reportIdOffset] = id;
}

bool writeControlReport(vmultiClientState* state)
{
    // Always writes the full buffer size, whatever length the enclosed report has, and uses write
    // rather than setOutputReport.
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
    // The control collection is looked up first; without it, nothing else is opened.
    state->hControl = findVmultiCollection(*state->backend, usagePage, controlUsage);
    if (!state->hControl)
        return false;
    state->hInput = findVmultiCollection(*state->backend, usagePage, inputUsage);
    if (!state->hInput) {
        // Releases the control handle opened above, so a failed connect leaves no handle open.
        vmultiDisconnect(state);
        return false;
    }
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
    // Needs a non-null state; with no control handle open, the write returns false.
    startReport(state, relativeMouseReportLength, relativeMouseReportId);
    state->report[mouseButtonsOffset] = buttons;
    state->report[mouseDxOffset] = static_cast<uint8_t>(dx);
    state->report[mouseDyOffset] = static_cast<uint8_t>(dy);
    state->report[mouseWheelOffset] = static_cast<uint8_t>(wheel);
    return writeControlReport(state);
}

bool vmultiSendKeyboard(vmultiClientState* state, uint8_t modifiers, const uint8_t* keys)
{
    startReport(state, keyboardReportLength, keyboardReportId);
    state->report[keyboardModifiersOffset] = modifiers;
    // Reads exactly keyboardKeySlots bytes from keys, so the caller's array must hold that many.
    for (size_t i = 0; i < keyboardKeySlots; ++i)
        state->report[keyboardKeysOffset + i] = keys[i];
    return writeControlReport(state);
}

bool vmultiWriteReport(bool useSetOutputReport, platform::hid::HidDevice* device, const uint8_t* buffer,
                       size_t length)
{
    if (!device)
        return false;
    // A null device, as after vmultiDisconnect, fails here without touching the backend.
    return useSetOutputReport ? device->setOutputReport(buffer, length) : device->write(buffer, length);
}

std::unique_ptr<platform::hid::HidDevice> findVmultiCollection(platform::hid::HidBackend& backend,
                                                               uint16_t usagePage, uint16_t usage)
{
    const auto paths = backend.enumerate();
    // A failed enumeration gives no device, the same as finding no match.
    if (!paths)
        return nullptr;
    for (const auto& path : *paths) {
        // The first path whose device matches wins; later paths are not opened.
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
    // The ids are checked first; capabilities are read only for a device whose vendor and product
    // ids match.
    if (!attributes || attributes->vendorId != vendorId || attributes->productId != productId)
        return false;
    const auto caps = device.capabilities();
    return caps && caps->usagePage == usagePage && caps->usage == usage;
}
