/*
 * Checks how IM::Reaction turns numeric action codes into keys, modifier bits, mouse button bits
 * and wheel steps, how two reactions combine, and how joystick directions and SensitivityData
 * logging behave. Two helpers build an expected reaction from a key list and capture the message
 * fromCodes throws, so table cases can compare whole reactions with operator==.
 */
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "log-lines.h"
#include "reaction.h"

namespace {

// Fills keys in order and counts them, so callers pass at most six keys, the size of the keys
// array.
IM::Reaction keysReaction(std::vector<uint8_t> keys)
{
    IM::Reaction r;
    for (auto k : keys)
        r.keys[r.keyCount++] = k;
    return r;
}

// Returns the runtime_error text, or an empty string when fromCodes accepts the codes.
std::string errorOf(const std::vector<int>& codes)
{
    try {
        IM::Reaction::fromCodes(codes);
    } catch (const std::runtime_error& e) {
        return e.what();
    }
    return {};
}

} // namespace

TEST(Reaction, CodesBuildTheirReaction)
{
    struct Case {
        std::vector<int> codes;
        std::vector<uint8_t> keys;
        uint8_t modifiers;
        uint8_t mouseButtons;
        int8_t wheel;
    };
    // The table shows the mapping: codes 116 to 213 become keys by subtracting 112 (116 gives 4,
    // 213 gives 0x65), 224 to 231 set modifier bits from 0x01 up to 0x80, 96 to 100 set mouse
    // button bits, and 80 and 81 set the wheel, with the later of the two winning. Duplicate codes
    // stay as separate keys, and an empty list gives the default reaction.
    const Case cases[] = {
        {{116, 225}, {4}, 0x02, 0, 0},
        {{213}, {0x65}, 0, 0, 0},
        {{224, 231}, {}, 0x81, 0, 0},
        {{80, 81}, {}, 0, 0, -1},
        {{81, 80}, {}, 0, 0, 1},
        {{96, 97, 98, 99, 100}, {}, 0, 0x1F, 0},
        {{99}, {}, 0, 0x10, 0},
        {{100}, {}, 0, 0x08, 0},
        {{116, 116, 117, 118, 119}, {4, 4, 5, 6, 7}, 0, 0, 0},
        {{}, {}, 0, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.codes));
        auto expected = keysReaction(c.keys);
        expected.modifiers = c.modifiers;
        expected.mouseButtons = c.mouseButtons;
        expected.wheel = c.wheel;
        EXPECT_EQ(IM::Reaction::fromCodes(c.codes), expected);
    }
}

TEST(Reaction, CodesOutsideTheClassesOrASixthKeyFail)
{
    // Each value sits just outside one of the accepted ranges, or far outside all of them.
    for (int code : {-1, 0, 79, 82, 95, 101, 115, 214, 223, 232, 254, 255, 1000})
        EXPECT_EQ(errorOf({code}), "Unexpected key code") << code;
    EXPECT_EQ(errorOf({116, 117, 118, 119, 120, 121}), "Too many pressed keys");
    // Five keys plus a modifier pass, because modifiers do not count toward the key limit.
    EXPECT_EQ(errorOf({116, 117, 118, 119, 120, 224}), "");
}

TEST(Reaction, MergeAddsWithWrapAndRefusesASeventhKey)
{
    auto three = keysReaction({4, 5, 6});
    three.modifiers = 0x01;
    three.dx = 100;
    three.wheel = 127;
    const auto before = three;
    // Three plus four keys exceeds six, so merge returns false and leaves every field as it was.
    EXPECT_FALSE(three.merge(keysReaction({7, 8, 9, 10})));
    EXPECT_EQ(three, before);

    auto other = keysReaction({7, 8, 9});
    other.modifiers = 0x10;
    other.mouseButtons = 0x04;
    other.dx = 100;
    other.dy = -1;
    other.wheel = 1;
    ASSERT_TRUE(three.merge(other));
    // Fields add in int8_t and wrap: dx 100 + 100 = 200 becomes -56, and wheel 127 + 1 becomes
    // -128. Modifiers and buttons are ORed, and keys are appended after the existing ones.
    EXPECT_EQ(three.keyCount, 6);
    EXPECT_EQ(three.keys, (std::array<uint8_t, 6>{4, 5, 6, 7, 8, 9}));
    EXPECT_EQ(three.modifiers, 0x11);
    EXPECT_EQ(three.mouseButtons, 0x04);
    EXPECT_EQ(three.dx, -56);
    EXPECT_EQ(three.dy, -1);
    EXPECT_EQ(three.wheel, -128);

    auto full = keysReaction({1, 2, 3, 4, 5, 6});
    // Unlike merge, append reports overflow by throwing.
    EXPECT_THROW(full.append(keysReaction({7})), std::runtime_error);
}

TEST(Reaction, SetMoveAndSetActionsSplitTheFields)
{
    // 116 gives one key and 96 gives one mouse button.
    auto a = IM::Reaction::fromCodes({116, 96});
    IM::Reaction move;
    move.dx = 5;
    move.dy = -6;
    // setMove copies only dx and dy, so the key from 116 stays.
    a.setMove(move);
    EXPECT_EQ(a.dx, 5);
    EXPECT_EQ(a.dy, -6);
    EXPECT_EQ(a.keyCount, 1);

    // setActions replaces keys, buttons and modifiers with the other reaction's, but keeps the
    // movement set above.
    a.setActions(IM::Reaction::fromCodes({225}));
    EXPECT_EQ(a.keyCount, 0);
    EXPECT_EQ(a.mouseButtons, 0);
    EXPECT_EQ(a.modifiers, 0x02);
    EXPECT_EQ(a.dx, 5);
}

TEST(Reaction, JoystickTakesSecondaryOnlyWithPrimary)
{
    IM::SensitivityData data;
    data.joystickDownSecondaryAction = 117;
    // A secondary action alone yields nothing, because a direction contributes only when its
    // primary action is set.
    EXPECT_EQ(IM::Reaction::fromJoystick(false, true, false, false, data), IM::Reaction());

    data.joystickUpPrimaryAction = 116;
    data.joystickUpSecondaryAction = 117;
    data.joystickLeftPrimaryAction = 118;
    data.joystickRightPrimaryAction = 119;
    // The arguments are pressed flags for up, down, left and right. Up gives its primary then its
    // secondary, left gives its primary, and the zero left secondary adds nothing, giving keys 4,
    // 5, 6.
    EXPECT_EQ(IM::Reaction::fromJoystick(true, false, true, false, data), keysReaction({4, 5, 6}));
    EXPECT_EQ(IM::Reaction::fromJoystick(false, false, false, false, data), IM::Reaction());

    data.joystickRightSecondaryAction = 5;
    // Joystick codes go through the same checks as fromCodes, so 5 throws.
    EXPECT_THROW(IM::Reaction::fromJoystick(false, false, false, true, data), std::runtime_error);
    data.joystickRightSecondaryAction = 120;
    data.joystickDownPrimaryAction = 121;
    try {
        // With all four directions pressed, the set actions exceed the key limit.
        IM::Reaction::fromJoystick(true, true, true, true, data);
        FAIL() << "six key codes must fail";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Too many pressed keys");
    }
}

TEST(SensitivityData, DumpWritesEveryValueUnderItsLabelInFieldOrder)
{
    // Clears earlier captured lines so only the output of dump is compared.
    LogLines<>::instance().clear();
    IM::SensitivityData data;
    data.imuReportType = 3;
    data.joystickRightSecondaryAction = 231;
    data.dump();
    // Apart from the two fields set above, these are the values of a default-constructed
    // SensitivityData.
    const std::vector<std::string> expected{
        "IMU gyroscope sensitivity gain:      50",
        "IMU angle motion threshold:          50",
        "IMU joystick threshold or dead-zone: 0",
        "Joystick sensitivity gain: 20",
        "IMU report type: 3",
        "Joystick function: 1",
        "Joystick Up Primary Action: 0",
        "Joystick Down Primary Action: 0",
        "Joystick Left Primary Action: 0",
        "Joystick Right Primary Action: 0",
        "Joystick Up Secondary Action: 0",
        "Joystick Down Secondary Action: 0",
        "Joystick Left Secondary Action: 0",
        "Joystick Right Secondary Action: 231",
    };
    EXPECT_EQ(LogLines<>::instance().lines(), expected);
}
