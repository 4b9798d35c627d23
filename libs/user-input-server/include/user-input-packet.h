#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

// One controller datagram, decoded field by field from its little-endian bytes.
// Bytes 4 to 7 carry nothing the PC reads.
struct UserInputPacket {
    static constexpr size_t size = 21;

    enum Type : uint8_t { imuType = 1, buttonsAndStickType = 2 };

    // Bits of `stickDirections`; the four high bits mean nothing.
    enum Direction : uint8_t { up = 0x01, down = 0x02, left = 0x04, right = 0x08 };

    uint32_t buttons = 0;
    uint8_t hasStick = 0;
    int16_t stickX = 0;
    int16_t stickY = 0;
    uint8_t stickDirections = 0;
    uint32_t padding1 = 0;
    uint16_t padding2 = 0;
    uint8_t type = 0;

    // Empty unless `length` is exactly `size`; nothing is read from a datagram of another length.
    static std::optional<UserInputPacket> fromBytes(const void* data, size_t length);

    bool isValid() const;
    bool isImu() const;
};
