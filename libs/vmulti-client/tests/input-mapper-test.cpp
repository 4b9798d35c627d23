/*
 * Tests InputMapper by feeding it button and stick packets, comparing the reactions it returns and
 * counting its warnings in the log lines captured by LogLines. The helpers build a buttons packet,
 * a stick packet on top of one, and an expected reaction from HID key usages. map() sets the
 * mappings and uses up the reset that every setMappings arms, so the next packet is the first to
 * act.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <unordered_map>

#include "input-mapper.h"
#include "log-lines.h"

namespace {

UserInputPacket buttons(uint32_t bits)
{
    UserInputPacket p;
    p.type = UserInputPacket::buttonsAndStickType;
    p.buttons = bits;
    return p;
}

UserInputPacket stick(int16_t x, int16_t y, uint8_t directions, uint32_t bits = 0)
{
    // The stick fields are set only here; a plain buttons() packet leaves them as the packet's
    // own.
    auto p = buttons(bits);
    p.hasStick = 1;
    p.stickX = x;
    p.stickY = y;
    p.stickDirections = directions;
    return p;
}

IM::Reaction keys(std::initializer_list<uint8_t> usages, uint8_t modifiers = 0)
{
    IM::Reaction r;
    // Slots follow the order given, and operator== compares order, so expected keys must be listed
    // in merge order.
    for (auto u : usages)
        r.keys[r.keyCount++] = u;
    r.modifiers = modifiers;
    return r;
}

class InputMapperTest : public ::testing::Test {
protected:
    // Cleared for each test so log counts see only this test's lines; each fixture also gets a
    // fresh mapper with fresh throttles.
    void SetUp() override { LogLines<>::instance().clear(); }

    // Maps and consumes the reset that new mappings arm.
    void map(const std::unordered_map<int, IM::Reaction>& reactions, const IM::SensitivityData& data = {})
    {
        mapper.setMappings(reactions, data);
        ASSERT_EQ(mapper.sendInput(buttons(0)), IM::Reaction());
    }

    InputMapper mapper;
};

} // namespace

TEST_F(InputMapperTest, FirstButtonsPacketAfterNewMappingsReleasesEverything)
{
    const auto pressed = buttons(1u << 3);
    // A fresh mapper starts with the reset armed, so even a pressed button gives an empty
    // reaction.
    EXPECT_EQ(mapper.sendInput(pressed), IM::Reaction()); // after construction

    mapper.setMappings({{3, IM::Reaction::fromCodes({116})}}, {});
    UserInputPacket imu;
    imu.type = UserInputPacket::imuType;
    imu.buttons = 1u << 3;
    EXPECT_EQ(mapper.sendInput(imu), std::nullopt);      // does not consume the reset
    EXPECT_EQ(mapper.sendInput(pressed), IM::Reaction()); // the reset
    EXPECT_EQ(mapper.sendInput(pressed), keys({4}));
}

TEST_F(InputMapperTest, PressedButtonsMergeInButtonOrder)
{
    map({{3, IM::Reaction::fromCodes({116})},
         {5, IM::Reaction::fromCodes({117, 225})},
         {7, IM::Reaction::fromCodes({80})},
         {8, IM::Reaction::fromCodes({80})}});
    // Buttons 3 and 5 give usages 4 and 5 in button order, and 225 adds modifier bit 0x02.
    EXPECT_EQ(mapper.sendInput(buttons((1u << 3) | (1u << 5))), keys({4, 5}, 0x02));
    // Unmapped buttons and the bits above button 18 change nothing.
    EXPECT_EQ(mapper.sendInput(buttons((1u << 3) | (1u << 4) | 0xFFF80000u)), keys({4}));
    // Buttons 7 and 8 both map to code 80; merge adds their wheel steps, 1 plus 1.
    const auto wheel = mapper.sendInput(buttons((1u << 7) | (1u << 8)));
    ASSERT_TRUE(wheel);
    EXPECT_EQ(wheel->wheel, 2);
}

TEST_F(InputMapperTest, ButtonsThatDoNotFitAreLeftOutWithAWarning)
{
    map({{0, IM::Reaction::fromCodes({116, 117, 118, 119})},
         {1, IM::Reaction::fromCodes({120, 121, 122, 97})},
         {2, IM::Reaction::fromCodes({96})}});
    auto expected = keys({4, 5, 6, 7});
    expected.mouseButtons = 0x01;
    // Button 0 fills four key slots and button 1's three keys don't fit, so its mouse button 97 is
    // left out too; button 2 still adds mouse bit 0x01.
    EXPECT_EQ(mapper.sendInput(buttons(0x7)), expected);
    EXPECT_EQ(LogLines<>::instance().count("Max pressed buttons count reached!"), 1u);
    // A device that sends it in every packet gets no line per packet.
    for (int i = 0; i < 100; ++i)
        EXPECT_EQ(mapper.sendInput(buttons(0x7)), expected);
    EXPECT_EQ(LogLines<>::instance().count("Max pressed buttons count reached!"), 1u);
}

TEST_F(InputMapperTest, StickIsClampedAndReplacesTheMove)
{
    map({});
    struct Case {
        int16_t x, y;
        int8_t dx, dy;
    };
    const Case cases[] = {
        {300, -300, 127, -128}, {0x7FFF, 0x0100, 127, 127}, {-32768, 5, -128, 5}, {-128, 127, -128, 127}, {0, 0, 0, 0},
    };
    for (const auto& c : cases) {
        const auto r = mapper.sendInput(stick(c.x, c.y, 0));
        ASSERT_TRUE(r);
        EXPECT_EQ(r->dx, c.dx) << c.x;
        EXPECT_EQ(r->dy, c.dy) << c.y;
    }
    // Without the stick flag the stick bytes are ignored.
    auto noStick = stick(100, 100, UserInputPacket::up);
    noStick.hasStick = 0;
    // The up direction is ignored too, since directions are stored only from packets that carry
    // the stick.
    EXPECT_EQ(mapper.sendInput(noStick), IM::Reaction());
}

TEST_F(InputMapperTest, StickDirectionsLastUntilAPacketWithTheStickChangesThem)
{
    IM::SensitivityData data;
    data.joystickUpPrimaryAction = 116;
    data.joystickUpSecondaryAction = 96;
    data.joystickLeftPrimaryAction = 117;
    map({{0, IM::Reaction::fromCodes({118})}}, data);

    auto upActions = IM::Reaction::fromCodes({116, 96});
    upActions.dx = 3;
    // High direction bits are ignored.
    EXPECT_EQ(mapper.sendInput(stick(3, 0, UserInputPacket::up | 0xF0)), upActions);
    // This packet carries no stick, so dx is back to 0 while the stored up direction still acts
    // after button 0's key.
    EXPECT_EQ(mapper.sendInput(buttons(1)), IM::Reaction::fromCodes({118, 116, 96}));
    // A stick packet with no directions clears the stored up, and the button is released as well.
    EXPECT_EQ(mapper.sendInput(stick(0, 0, 0)), IM::Reaction());

    // An empty map leaves the stick working.
    mapper.setMappings({}, data);
    // It returns the empty reset, but the left direction it carries is stored first.
    mapper.sendInput(stick(0, 0, UserInputPacket::left)); // the reset, which stores the direction
    auto left = IM::Reaction::fromCodes({117});
    EXPECT_EQ(mapper.sendInput(buttons(1)), left);
    left.dy = -9;
    EXPECT_EQ(mapper.sendInput(stick(0, -9, UserInputPacket::left)), left);

    // Directions kept per device: one device's stick acts through its own packets only, and
    // leaves the mapper's own set alone.
    InputMapper::StickDirections first{}, second{};
    // A set passed in here is updated instead of the mapper's own set, which still holds left.
    EXPECT_EQ(mapper.sendInput(stick(0, 0, UserInputPacket::up), first), IM::Reaction::fromCodes({116, 96}));
    // second never got a direction, and the empty map gives button 0 nothing.
    EXPECT_EQ(mapper.sendInput(buttons(1), second), IM::Reaction());
    EXPECT_EQ(mapper.sendInput(buttons(1), first), IM::Reaction::fromCodes({116, 96}));
    EXPECT_EQ(mapper.sendInput(buttons(1)), IM::Reaction::fromCodes({117}));
}

TEST_F(InputMapperTest, StickActionsThatCannotBeBuiltAreLeftOutAndTheButtonsStillAct)
{
    constexpr uint8_t up = UserInputPacket::up;
    constexpr uint8_t downLeftRight = UserInputPacket::down | UserInputPacket::left | UserInputPacket::right;
    struct Row {
        const char* name;
        uint8_t upPrimary, upSecondary;
        uint8_t directions;
        IM::Reaction stickPart; // what the stick adds to button 0's key
        const char* warning;
    };
    const Row rows[] = {
        {"primary not an action code", 7, 0, up, {}, "Unexpected key code 7 for a stick direction, left out"},
        // A secondary action acts only beside a primary one.
        {"primary beyond the codes, usable secondary", 255, 117, up, {}, "Unexpected key code 255"},
        {"secondary not an action code", 116, 5, up, IM::Reaction::fromCodes({116}), "Unexpected key code 5"},
        {"bad secondary beside a good direction", 116, 5, up | UserInputPacket::left,
         IM::Reaction::fromCodes({116, 118, 124}), "Unexpected key code 5"},
        // Six key codes among the set directions: more than one list holds.
        {"too many keys", 0, 0, downLeftRight, {}, nullptr},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        LogLines<>::instance().clear();
        IM::SensitivityData data;
        // setMappings sets bad codes such as 7, 255 and 5 to 0; once the up primary is 0, its
        // secondary 117 no longer acts.
        data.joystickUpPrimaryAction = row.upPrimary;
        data.joystickUpSecondaryAction = row.upSecondary;
        data.joystickDownPrimaryAction = 119;
        data.joystickDownSecondaryAction = 120;
        data.joystickLeftPrimaryAction = 118;
        data.joystickLeftSecondaryAction = 124;
        data.joystickRightPrimaryAction = 121;
        data.joystickRightSecondaryAction = 123;
        // A fresh mapper per row gives each row its own warning throttle and its own reset.
        InputMapper fresh; // a throttle of its own
        fresh.setMappings({{0, IM::Reaction::fromCodes({122})}}, data);

        // The reset is used up by the first packet, which stores the directions.
        EXPECT_EQ(fresh.sendInput(stick(1, 2, row.directions, 1)), IM::Reaction());
        IM::Reaction pressed = keys({10});
        pressed.merge(row.stickPart);
        EXPECT_EQ(fresh.sendInput(buttons(1)), pressed);
        EXPECT_EQ(fresh.sendInput(buttons(1)), pressed);
        // The directions stored by the first packet keep acting, though no stick packet has come
        // since.
        EXPECT_EQ(fresh.sendInput(buttons(0)), row.stickPart) << "the released button is released";
        EXPECT_EQ(fresh.sendInput(stick(0, 0, 0)), IM::Reaction());
        if (row.warning) {
            // setMappings runs once per row, so the bad action is found and logged once.
            EXPECT_EQ(LogLines<>::instance().matching(row.warning).size(), 1u) << "one line, then the throttle";
        } else {
            EXPECT_TRUE(LogLines<>::instance().linesAt(plog::warning).empty());
        }
    }
}

TEST_F(InputMapperTest, StickActionsThatDoNotFitBesideTheButtonsAreLeftOutSilently)
{
    IM::SensitivityData data;
    data.joystickUpPrimaryAction = 116;
    data.joystickUpSecondaryAction = 117;
    map({{0, IM::Reaction::fromCodes({122, 123, 124, 125, 126})}}, data);
    // Button 0's five keys leave no room for the stick's two; merge refuses the whole stick
    // reaction and nothing is logged.
    EXPECT_EQ(mapper.sendInput(stick(0, 0, UserInputPacket::up, 1)), keys({10, 11, 12, 13, 14}));
}
