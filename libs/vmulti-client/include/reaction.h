#pragma once

#include <array>
#include <cstdint>
#include <vector>

namespace IM {

// The device's numbers for what a button or a stick direction does.
namespace ActionCode {
constexpr int wheelUp = 80;
constexpr int wheelDown = 81;
constexpr int mouseButtonFirst = 96;
constexpr int mouseButtonLast = 100;
constexpr int keyFirst = 116;
constexpr int keyLast = 213;
constexpr int keyToUsageOffset = 112;
constexpr int modifierFirst = 224;
constexpr int modifierLast = 231;

enum class Class { none, key, modifier, mouseButton, wheel };

// Codes outside 0 to 254 belong to no class.
Class classify(int code);
} // namespace ActionCode

struct SensitivityData;

// One keyboard-and-mouse state; the all-zero value releases every key and button.
struct Reaction {
    static constexpr uint8_t maxKeys = 6;
    // One list of codes may hold one key fewer than a merged reaction.
    static constexpr uint8_t maxKeysPerList = 5;

    uint8_t modifiers = 0;
    std::array<uint8_t, maxKeys> keys{};
    uint8_t keyCount = 0;
    uint8_t mouseButtons = 0;
    int8_t wheel = 0;
    int8_t dx = 0;
    int8_t dy = 0;

    // Throw "Unexpected key code" or "Too many pressed keys"; codes before the failing one
    // have been added.
    static Reaction fromCodes(const std::vector<int>& codes);
    void addCodes(const std::vector<int>& codes);

    static Reaction fromJoystick(bool up, bool down, bool left, bool right, const SensitivityData& data);

    // False, and this reaction unchanged, when the keys would not fit.
    bool merge(const Reaction& other);
    Reaction& append(const Reaction& other);
    void setMove(const Reaction& other);
    void setActions(const Reaction& other);

    bool operator==(const Reaction& other) const;
    bool operator!=(const Reaction& other) const { return !(*this == other); }
};

// The tuning values the device sends with its mappings; only the stick-direction actions act.
struct SensitivityData {
    uint8_t imuGyroscopeSensitivityGain = 50;
    uint8_t imuAngleMotionThreshold = 50;
    uint8_t imuJoystickThreshold = 0;
    uint8_t joystickSensitivityGain = 20;
    uint8_t imuReportType = 0;
    uint8_t joystickFunction = 1;
    uint8_t joystickUpPrimaryAction = 0;
    uint8_t joystickDownPrimaryAction = 0;
    uint8_t joystickLeftPrimaryAction = 0;
    uint8_t joystickRightPrimaryAction = 0;
    uint8_t joystickUpSecondaryAction = 0;
    uint8_t joystickDownSecondaryAction = 0;
    uint8_t joystickLeftSecondaryAction = 0;
    uint8_t joystickRightSecondaryAction = 0;

    void dump() const;
};

} // namespace IM
