/*
 * Turns a 21-byte controller datagram into a UserInputPacket. fromBytes refuses any other length,
 * copies the bytes into a fixed array and reads each field at its offset; isValid then judges the
 * decoded type and padding. The offset table is checked at compile time so that the fields from
 * stickX onward sit back to back and end at byte 21.
 */
#include "user-input-packet.h"

#include <array>
#include <cstring>
#include <type_traits>

namespace {

// Byte offsets in the datagram.
constexpr size_t buttonsOffset = 0;
constexpr size_t hasStickOffset = 8;
constexpr size_t stickXOffset = 9;
constexpr size_t stickYOffset = 11;
constexpr size_t directionsOffset = 13;
constexpr size_t padding1Offset = 14;
constexpr size_t padding2Offset = 18;
constexpr size_t typeOffset = 20;

static_assert(typeOffset + sizeof(uint8_t) == UserInputPacket::size, "the datagram is 21 bytes");
static_assert(padding2Offset + sizeof(uint16_t) == typeOffset);
static_assert(padding1Offset + sizeof(uint32_t) == padding2Offset);
static_assert(directionsOffset + sizeof(uint8_t) == padding1Offset);
static_assert(stickYOffset + sizeof(int16_t) == directionsOffset);
static_assert(stickXOffset + sizeof(int16_t) == stickYOffset);

using Bytes = std::array<uint8_t, UserInputPacket::size>;

// Assembled byte by byte, so the result does not depend on the host's byte order.
template <typename T>
T readLittleEndian(const Bytes& bytes, size_t offset)
{
    using U = std::make_unsigned_t<T>;
    // The bytes are gathered in the unsigned twin of T and only then copied bitwise into T, so a
    // signed field takes its sign from the top byte: bytes 0x00 0x80 build 0x8000, which reads as
    // int16_t -32768.
    U value = 0;
    for (size_t i = 0; i < sizeof(T); ++i)
        value = static_cast<U>(value | static_cast<U>(bytes[offset + i]) << (8 * i));
    T result;
    std::memcpy(&result, &value, sizeof(T));
    return result;
}

} // namespace

std::optional<UserInputPacket> UserInputPacket::fromBytes(const void* data, size_t length)
{
    if (length != size || !data)
        return std::nullopt;
    // A datagram of the right length is copied once; every later read indexes this array within
    // its 21 bytes.
    Bytes bytes;
    std::memcpy(bytes.data(), data, size);

    UserInputPacket packet;
    packet.buttons = readLittleEndian<uint32_t>(bytes, buttonsOffset);
    packet.hasStick = bytes[hasStickOffset];
    packet.stickX = readLittleEndian<int16_t>(bytes, stickXOffset);
    packet.stickY = readLittleEndian<int16_t>(bytes, stickYOffset);
    packet.stickDirections = bytes[directionsOffset];
    packet.padding1 = readLittleEndian<uint32_t>(bytes, padding1Offset);
    packet.padding2 = readLittleEndian<uint16_t>(bytes, padding2Offset);
    packet.type = bytes[typeOffset];
    return packet;
}

// Type 1 passes whatever the padding holds; type 2 needs both padding fields to be zero; every
// other type fails.
bool UserInputPacket::isValid() const
{
    if (type == imuType)
        return true;
    return type == buttonsAndStickType && padding1 == 0 && padding2 == 0;
}

bool UserInputPacket::isImu() const
{
    return type == imuType;
}
