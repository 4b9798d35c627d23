#include <array>
#include <cstdint>

#include "platform/hid-emulated-vmulti.h"

namespace platform::hid {

namespace {

// HID keyboard usages 0x04 to 0x65 and the modifiers 0xE0 to 0xE7, as Linux numbers the keys.
constexpr std::array<uint16_t, 0x66> keyTable{
    0,   0,   0,   0,   30,  48,  46,  32,  18,  33,  34,  35,  23,  36,  37,  38,  // 0x00
    50,  49,  24,  25,  16,  19,  31,  20,  22,  47,  17,  45,  21,  44,  2,   3,   // 0x10
    4,   5,   6,   7,   8,   9,   10,  11,  28,  1,   14,  15,  57,  12,  13,  26,  // 0x20
    27,  43,  43,  39,  40,  41,  51,  52,  53,  58,  59,  60,  61,  62,  63,  64,  // 0x30
    65,  66,  67,  68,  87,  88,  99,  70,  119, 110, 102, 104, 111, 107, 109, 106, // 0x40
    105, 108, 103, 69,  98,  55,  74,  78,  96,  79,  80,  81,  75,  76,  77,  71,  // 0x50
    72,  73,  82,  83,  86,  127,                                                   // 0x60
};

constexpr std::array<uint16_t, 8> modifierTable{29, 42, 56, 125, 97, 54, 100, 126};

} // namespace

uint16_t hidUsageToLinuxKey(uint8_t usage)
{
    if (usage < keyTable.size())
        return keyTable[usage];
    if (usage >= 0xE0 && usage <= 0xE7)
        return modifierTable[usage - 0xE0];
    return 0;
}

} // namespace platform::hid
