#include "input-mapper.h"

#include <algorithm>
#include <array>
#include <cassert>
#include <cstdint>
#include <mutex>
#include <stdexcept>
#include <vector>

#include "log-throttle.h"
#include "plog/Log.h"

struct InputMapper::impl_t {
    std::mutex mutex;
    bool resetPending = true;
    // A device can press too many buttons in every packet, or send stick actions that are
    // no action code with every mappings command; one line now and then says so.
    LogThrottle tooManyButtons;
    LogThrottle badStickAction;
    std::vector<std::optional<IM::Reaction>> buttonReactions = std::vector<std::optional<IM::Reaction>>(maxButtons);
    IM::SensitivityData sensitivityData;
    IM::Reaction current;
    StickDirections directions{};
};

InputMapper::InputMapper()
{
    initImpl();
}

InputMapper::~InputMapper() = default;

void InputMapper::initImpl()
{
    assert(!_impl && "!_impl");
    _impl = std::make_unique<impl_t>();
}

InputMapper::impl_t& InputMapper::impl()
{
    assert(_impl && "_impl");
    return *_impl;
}

namespace {

int8_t clampToInt8(int16_t value)
{
    return static_cast<int8_t>(std::clamp<int>(value, -128, 127));
}

// Takes every stick-direction action that is no action code as no action (the command
// takes any byte there); the first such code, or 0.
int withoutBadStickActions(IM::SensitivityData& data)
{
    int bad = 0;
    for (uint8_t* action : {&data.joystickUpPrimaryAction, &data.joystickDownPrimaryAction,
                            &data.joystickLeftPrimaryAction, &data.joystickRightPrimaryAction,
                            &data.joystickUpSecondaryAction, &data.joystickDownSecondaryAction,
                            &data.joystickLeftSecondaryAction, &data.joystickRightSecondaryAction}) {
        if (*action != 0 && IM::ActionCode::classify(*action) == IM::ActionCode::Class::none) {
            if (bad == 0)
                bad = *action;
            *action = 0;
        }
    }
    return bad;
}

} // namespace

void InputMapper::setMappings(const std::unordered_map<int, IM::Reaction>& reactions,
                              const IM::SensitivityData& data)
{
    auto& d = impl();
    std::lock_guard<std::mutex> lock(d.mutex);
    d.buttonReactions.assign(maxButtons, std::nullopt);
    for (auto it = reactions.begin(); it != reactions.end(); ++it) {
        assert(it->first >= 0 && it->first < maxButtons && "it->first >= 0 && it->first < maxButtons");
        if (it->first < 0 || it->first >= maxButtons)
            continue;
        d.buttonReactions[static_cast<size_t>(it->first)] = it->second;
    }
    d.sensitivityData = data;
    // Left out here, once, so that while the stick points towards such an action the buttons
    // of every packet still act.
    if (const int bad = withoutBadStickActions(d.sensitivityData)) {
        if (const auto suffix = d.badStickAction.pass()) {
            LOGW << "Unexpected key code " << bad << " for a stick direction, left out" << *suffix;
        }
    }
    d.resetPending = true;
}

std::optional<IM::Reaction> InputMapper::sendInput(const UserInputPacket& packet)
{
    return sendInput(packet, impl().directions);
}

std::optional<IM::Reaction> InputMapper::sendInput(const UserInputPacket& packet, StickDirections& directions)
{
    if (packet.isImu())
        return std::nullopt;

    auto& d = impl();
    std::lock_guard<std::mutex> lock(d.mutex);

    IM::Reaction reaction;
    for (int i = 0; i < maxButtons; ++i) {
        const auto& mapped = d.buttonReactions[static_cast<size_t>(i)];
        if (!(packet.buttons & (1u << i)) || !mapped)
            continue;
        if (!reaction.merge(*mapped)) {
            if (const auto suffix = d.tooManyButtons.pass()) {
                LOGW << "Max pressed buttons count reached!" << *suffix;
            }
        }
    }
    d.current = reaction;

    if (packet.hasStick) {
        directions = {(packet.stickDirections & UserInputPacket::up) != 0,
                        (packet.stickDirections & UserInputPacket::down) != 0,
                        (packet.stickDirections & UserInputPacket::left) != 0,
                        (packet.stickDirections & UserInputPacket::right) != 0};
        IM::Reaction move;
        move.dx = clampToInt8(packet.stickX);
        move.dy = clampToInt8(packet.stickY);
        d.current.setMove(move);
    }

    // Stick actions that do not fit beside the buttons' keys, or hold more keys than one list
    // may, are left out whole.
    try {
        d.current.merge(IM::Reaction::fromJoystick(directions[0], directions[1], directions[2], directions[3],
                                                   d.sensitivityData));
    } catch (const std::runtime_error&) {
    }

    if (d.resetPending) {
        d.resetPending = false;
        d.current = IM::Reaction();
    }
    return d.current;
}
