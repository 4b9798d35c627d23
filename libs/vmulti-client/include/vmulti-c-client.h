#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "platform/hid.h"
#include "platform/vmulti-reports.h"

// Function-style client of the vmulti virtual HID device over a plain state record.
// Threads: no lock; the caller keeps uses of one state apart.

struct vmultiClientState {
    std::shared_ptr<platform::hid::HidBackend> backend;
    std::unique_ptr<platform::hid::HidDevice> hControl; // usage 1: every report goes here
    std::unique_ptr<platform::hid::HidDevice> hInput;   // usage 2: nothing reads it
    std::array<uint8_t, platform::hid::vmulti::controlReportSize> report{};
};

std::unique_ptr<vmultiClientState> vmultiAlloc(std::shared_ptr<platform::hid::HidBackend> backend);
void vmultiFree(std::unique_ptr<vmultiClientState>& state);

bool vmultiConnect(vmultiClientState* state);
void vmultiDisconnect(vmultiClientState* state);

bool vmultiSendRelativeMouse(vmultiClientState* state, uint8_t buttons, int8_t dx, int8_t dy, int8_t wheel);
// `keys` points to six HID key usages; unused slots hold 0.
bool vmultiSendKeyboard(vmultiClientState* state, uint8_t modifiers, const uint8_t* keys);

bool vmultiWriteReport(bool useSetOutputReport, platform::hid::HidDevice* device, const uint8_t* buffer,
                       size_t length);

// Null when no collection of the device matches.
std::unique_ptr<platform::hid::HidDevice> findVmultiCollection(platform::hid::HidBackend& backend,
                                                               uint16_t usagePage, uint16_t usage);
std::unique_ptr<platform::hid::HidDevice> openVmultiInterface(platform::hid::HidBackend& backend,
                                                              const std::string& path, uint16_t usagePage,
                                                              uint16_t usage);
bool isVmultiCollection(platform::hid::HidDevice& device, uint16_t usagePage, uint16_t usage);
