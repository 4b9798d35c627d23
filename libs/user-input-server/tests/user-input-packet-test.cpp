/*
 * Checks the packet decoder on hand-built byte arrays: the field values and byte order, the
 * exact-length rule, and a table of validity cases, each built from one plain buttons packet.
 */
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <string>

#include "user-input-packet.h"

namespace {

using Bytes = std::array<uint8_t, 21>;

// All zeros with type 2 in the last byte: the smallest packet that isValid accepts as buttons
// input.
Bytes buttonsPacket()
{
    Bytes b{};
    b[20] = 2;
    return b;
}

} // namespace

TEST(UserInputPacket, DecodesLittleEndianFieldsAtTheirOffsets)
{
    Bytes b{};
    // Bytes 0 to 3 give 0x12345678, low byte first; DE AD BE EF fill the unread bytes 4 to 7; 00
    // 80 and FF 7F give the extremes -32768 and 32767; 0xF5 shows the direction byte kept whole,
    // high bits included.
    b = {0x78, 0x56, 0x34, 0x12, 0xDE, 0xAD, 0xBE, 0xEF, 0x01, 0x00, 0x80, 0xFF, 0x7F,
         0xF5, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x02};
    const auto packet = UserInputPacket::fromBytes(b.data(), b.size());
    ASSERT_TRUE(packet);
    EXPECT_EQ(packet->buttons, 0x12345678u);
    EXPECT_EQ(packet->hasStick, 1);
    EXPECT_EQ(packet->stickX, -32768);
    EXPECT_EQ(packet->stickY, 32767);
    EXPECT_EQ(packet->stickDirections, 0xF5);
    EXPECT_EQ(packet->type, 2);
    EXPECT_TRUE(packet->isValid());
    EXPECT_FALSE(packet->isImu());
}

TEST(UserInputPacket, OnlyTwentyOneBytesAreAPacket)
{
    // Twenty-two bytes, so every length tried here stays inside the array.
    const std::array<uint8_t, 22> bytes{};
    EXPECT_FALSE(UserInputPacket::fromBytes(bytes.data(), 20));
    EXPECT_FALSE(UserInputPacket::fromBytes(bytes.data(), 22));
    EXPECT_FALSE(UserInputPacket::fromBytes(bytes.data(), 0));
    EXPECT_FALSE(UserInputPacket::fromBytes(nullptr, 21));
}

TEST(UserInputPacket, ValidityByTypeAndPadding)
{
    struct Case {
        std::string name;
        int offset;     // -1: no change
        uint8_t value;
        uint8_t type;
        bool valid;
        bool imu;
    };
    const Case cases[] = {
        {"plain buttons packet", -1, 0, 2, true, false},
        {"imu packet", -1, 0, 1, true, true},
        {"imu ignores padding bytes", 14, 0xFF, 1, true, true},
        {"imu ignores last padding byte", 19, 0x01, 1, true, true},
        {"buttons padding1 first byte", 14, 0x01, 2, false, false},
        {"buttons padding1 last byte", 17, 0x80, 2, false, false},
        {"buttons padding2 first byte", 18, 0x01, 2, false, false},
        {"buttons padding2 last byte", 19, 0x01, 2, false, false},
        {"bytes 4 to 7 are ignored", 5, 0xAA, 2, true, false},
        {"high button bits are ignored", 3, 0xFF, 2, true, false},
        {"type 0", -1, 0, 0, false, false},
        {"type 3", -1, 0, 3, false, false},
        {"type 255", -1, 0, 255, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Bytes b = buttonsPacket();
        if (c.offset >= 0)
            b[static_cast<size_t>(c.offset)] = c.value;
        // The type byte is written after the case's own byte, so each case sets its type apart
        // from the offset it changes. Bytes 3 and 5 lie in buttons and in the unread gap, which
        // isValid does not look at.
        b[20] = c.type;
        const auto packet = UserInputPacket::fromBytes(b.data(), b.size());
        ASSERT_TRUE(packet);
        EXPECT_EQ(packet->isValid(), c.valid);
        EXPECT_EQ(packet->isImu(), c.imu);
    }
}
