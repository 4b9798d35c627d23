/*
 * Classifies action codes through a table built at compile time and turns lists of codes into a
 * Reaction. Keys fill the key list, modifiers and mouse buttons set bits, and the wheel codes set
 * the wheel. fromJoystick collects the codes of the set stick directions and builds them through
 * fromCodes. merge combines reactions, such as those of several pressed buttons, and refuses any
 * merge that would overflow the key list. Bad input to the builders throws std::runtime_error;
 * merge returns false instead, and append turns that false into a throw.
 */
#include "reaction.h"

#include <stdexcept>
#include <utility>

#include "plog/Log.h"

namespace IM {

namespace ActionCode {

namespace {

constexpr int tableSize = 255;

// Ranges are tested in the order key, modifier, mouse button, wheel, so a code in two ranges takes
// the first; a code in none stays none.
constexpr std::array<Class, tableSize> makeTable()
{
    std::array<Class, tableSize> table{};
    for (int code = 0; code < tableSize; ++code) {
        Class c = Class::none;
        if (code >= keyFirst && code <= keyLast)
            c = Class::key;
        else if (code >= modifierFirst && code <= modifierLast)
            c = Class::modifier;
        else if (code >= mouseButtonFirst && code <= mouseButtonLast)
            c = Class::mouseButton;
        else if (code == wheelUp || code == wheelDown)
            c = Class::wheel;
        table[static_cast<size_t>(code)] = c;
    }
    return table;
}

constexpr auto table = makeTable();

// 99 and 100 are buttons 5 and 4, in this order.
constexpr std::array<uint8_t, 5> mouseButtonBits{0x01, 0x02, 0x04, 0x10, 0x08};

} // namespace

Class classify(int code)
{
    // Guards the table index: any negative code, and 255, is no action code, since the table
    // covers 0 to 254.
    if (code < 0 || code >= tableSize)
        return Class::none;
    return table[static_cast<size_t>(code)];
}

} // namespace ActionCode

Reaction Reaction::fromCodes(const std::vector<int>& codes)
{
    Reaction reaction;
    reaction.addCodes(codes);
    return reaction;
}

void Reaction::addCodes(const std::vector<int>& codes)
{
    using namespace ActionCode;
    for (int code : codes) {
        switch (classify(code)) {
        case Class::key:
            // Throws at the limit rather than after it, so keys is never written past the list;
            // fromCodes then discards the half-built reaction.
            if (keyCount >= maxKeysPerList)
                throw std::runtime_error("Too many pressed keys");
            // The tests show code 116 becoming usage 4.
            keys[keyCount++] = static_cast<uint8_t>(code - keyToUsageOffset);
            break;
        case Class::modifier:
            // Each modifier code sets one bit counted from modifierFirst; in the tests, 225 sets
            // 0x02.
            modifiers = static_cast<uint8_t>(modifiers | (1u << (code - modifierFirst)));
            break;
        case Class::mouseButton:
            mouseButtons = static_cast<uint8_t>(mouseButtons | mouseButtonBits[static_cast<size_t>(code - mouseButtonFirst)]);
            break;
        case Class::wheel:
            // Assigns rather than adds, so within one list the last wheel code wins; adding
            // happens only across reactions, in merge.
            wheel = code == wheelUp ? 1 : -1;
            break;
        case Class::none:
            // One code outside the four classes aborts the whole list; InputMapper catches this
            // for stick actions.
            throw std::runtime_error("Unexpected key code");
        }
    }
}

Reaction Reaction::fromJoystick(bool up, bool down, bool left, bool right, const SensitivityData& data)
{
    // The fixed order up, down, left, right, with primary before secondary, decides key order: up
    // with 116 and 96 gives codes {116, 96}.
    const std::pair<bool, std::pair<uint8_t, uint8_t>> directions[] = {
        {up, {data.joystickUpPrimaryAction, data.joystickUpSecondaryAction}},
        {down, {data.joystickDownPrimaryAction, data.joystickDownSecondaryAction}},
        {left, {data.joystickLeftPrimaryAction, data.joystickLeftSecondaryAction}},
        {right, {data.joystickRightPrimaryAction, data.joystickRightSecondaryAction}},
    };
    std::vector<int> codes;
    for (const auto& [set, actions] : directions) {
        // A secondary action acts only together with a primary one.
        if (!set || actions.first == 0)
            continue;
        codes.push_back(actions.first);
        if (actions.second != 0)
            codes.push_back(actions.second);
    }
    return fromCodes(codes);
}

bool Reaction::merge(const Reaction& other)
{
    // Checked before any field changes, so a refused merge leaves this reaction as it was, mouse
    // bits and movement included.
    if (keyCount + other.keyCount > maxKeys)
        return false;
    // Other's keys follow this reaction's own, so earlier merged reactions keep the earlier slots.
    for (uint8_t i = 0; i < other.keyCount; ++i)
        keys[keyCount + i] = other.keys[i];
    keyCount = static_cast<uint8_t>(keyCount + other.keyCount);
    modifiers |= other.modifiers;
    mouseButtons |= other.mouseButtons;
    // Two's complement wrap, as the report bytes do.
    dx = static_cast<int8_t>(static_cast<uint8_t>(dx) + static_cast<uint8_t>(other.dx));
    // For example, dx 100 merged with dx 100 sums to byte 200, which reads back as -56.
    dy = static_cast<int8_t>(static_cast<uint8_t>(dy) + static_cast<uint8_t>(other.dy));
    wheel = static_cast<int8_t>(static_cast<uint8_t>(wheel) + static_cast<uint8_t>(other.wheel));
    return true;
}

Reaction& Reaction::append(const Reaction& other)
{
    if (!merge(other))
        throw std::runtime_error("Can't append reaction");
    return *this;
}

// Takes only the movement, leaving keys, modifiers, buttons and wheel alone; sendInput uses it to
// let the stick replace the move.
void Reaction::setMove(const Reaction& other)
{
    dx = other.dx;
    dy = other.dy;
}

// The reverse of setMove: everything but dx and dy comes from other.
void Reaction::setActions(const Reaction& other)
{
    const int8_t keepDx = dx;
    const int8_t keepDy = dy;
    *this = other;
    dx = keepDx;
    dy = keepDy;
}

bool Reaction::operator==(const Reaction& other) const
{
    // Compares the whole keys array, including slots past keyCount, so two reactions are equal
    // only if their unused slots also match.
    return modifiers == other.modifiers && keys == other.keys && keyCount == other.keyCount &&
           mouseButtons == other.mouseButtons && wheel == other.wheel && dx == other.dx && dy == other.dy;
}

void SensitivityData::dump() const
{
    const std::pair<const char*, uint8_t> values[] = {
        {"IMU gyroscope sensitivity gain:      ", imuGyroscopeSensitivityGain},
        {"IMU angle motion threshold:          ", imuAngleMotionThreshold},
        {"IMU joystick threshold or dead-zone: ", imuJoystickThreshold},
        {"Joystick sensitivity gain: ", joystickSensitivityGain},
        {"IMU report type: ", imuReportType},
        {"Joystick function: ", joystickFunction},
        {"Joystick Up Primary Action: ", joystickUpPrimaryAction},
        {"Joystick Down Primary Action: ", joystickDownPrimaryAction},
        {"Joystick Left Primary Action: ", joystickLeftPrimaryAction},
        {"Joystick Right Primary Action: ", joystickRightPrimaryAction},
        {"Joystick Up Secondary Action: ", joystickUpSecondaryAction},
        {"Joystick Down Secondary Action: ", joystickDownSecondaryAction},
        {"Joystick Left Secondary Action: ", joystickLeftSecondaryAction},
        {"Joystick Right Secondary Action: ", joystickRightSecondaryAction},
    };
    // The cast prints each uint8_t as a number rather than as a character.
    for (const auto& [label, value] : values)
        LOGV << label << static_cast<unsigned>(value);
}

} // namespace IM
