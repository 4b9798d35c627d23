#pragma once

#include <array>
#include <memory>
#include <optional>
#include <unordered_map>

#include "user-input-packet.h"
#include "reaction.h"

// Turns controller packets into complete keyboard-and-mouse states by the device's mappings.
// Threads: setMappings comes from the Qt main thread and sendInput from the user-input thread;
// an internal mutex keeps each call whole. Mapping a packet and applying its reaction are two
// calls, so a caller that must not interleave with a release keeps them under its own lock.
class InputMapper {
public:
    static constexpr int maxButtons = 19;

    // Up, down, left, right, as the last packet of one device that carried the stick reported
    // them.
    using StickDirections = std::array<bool, 4>;

    InputMapper();
    ~InputMapper();
    InputMapper(const InputMapper&) = delete;
    InputMapper& operator=(const InputMapper&) = delete;

    // Buttons absent from `reactions` do nothing from now on; the next buttons-and-stick
    // packet releases everything. Stick actions that are no action code count as none.
    void setMappings(const std::unordered_map<int, IM::Reaction>& reactions, const IM::SensitivityData& data);

    // Empty for an IMU packet. Expects a packet that passed UserInputPacket::isValid. Stick
    // actions that cannot be built are left out; the buttons still act. Keeps one set of stick
    // directions, for a single device.
    std::optional<IM::Reaction> sendInput(const UserInputPacket& packet);

    // The same with the directions of the packet's own sender, which the caller keeps (and
    // guards) per device: a packet with the stick replaces them, one without acts on them, so
    // one device's stick never presses anything through another device's packets.
    std::optional<IM::Reaction> sendInput(const UserInputPacket& packet, StickDirections& directions);

private:
    struct impl_t;

    void initImpl();
    impl_t& impl();

    std::unique_ptr<impl_t> _impl;
};
