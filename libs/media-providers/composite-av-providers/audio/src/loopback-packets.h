#pragma once

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <vector>

#include "loopback-check.h"

// The packet arithmetic of the loopback provider's getBuffer, apart from the sound server so
// that packets of every shape (silent ones included) can be fed to it.
namespace loopback {

// Moves up to `bytes` from the front of `pending` to `destination`; returns how many.
inline size_t takePending(std::vector<char>& pending, char* destination, size_t bytes)
{
    const size_t taken = std::min(bytes, pending.size());
    if (taken == 0)
        return 0;
    std::memcpy(destination, pending.data(), taken);
    pending.erase(pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(taken));
    return taken;
}

// A null source appends zeros: the rest of a silent packet.
inline void appendPending(std::vector<char>& pending, const char* source, size_t bytes)
{
    if (source)
        pending.insert(pending.end(), source, source + bytes);
    else
        pending.resize(pending.size() + bytes, 0);
}

// Fills up to `frames` frames of `frameSize` bytes at `destination`, first from `pending`,
// then from the packets that nextPacket() hands out while it has any (an empty packet ends
// it). A packet needs frames(), data() and silent(), and counts as read when it goes. The
// part of the last packet that did not fit waits in `pending`. Returns the frames filled;
// never waits and never pads.
template <class NextPacket>
unsigned fillFrames(NextPacket&& nextPacket, std::vector<char>& pending, unsigned frames, size_t frameSize,
    void* destination)
{
    const size_t wanted = static_cast<size_t>(frames) * frameSize;
    auto* out = static_cast<char*>(destination);
    const size_t taken = takePending(pending, out, wanted);
    if (taken == wanted)
        return frames;
    auto restFrames = static_cast<unsigned>((wanted - taken) / frameSize);
    out += taken;

    while (restFrames > 0) {
        auto packet = nextPacket();
        if (!packet)
            break;
        const unsigned used = std::min<unsigned>(packet.frames(), restFrames);
        const size_t usedBytes = used * frameSize;
        if (packet.silent())
            std::memset(out, 0, usedBytes);
        else
            std::memcpy(out, packet.data(), usedBytes);
        out += usedBytes;
        restFrames -= used;
        if (packet.frames() > used) {
            check(restFrames == 0, "restFrames == 0");
            const size_t restBytes = (packet.frames() - used) * frameSize;
            appendPending(pending, packet.silent() ? nullptr : static_cast<const char*>(packet.data()) + usedBytes,
                restBytes);
        }
    }
    return frames - restFrames;
}

} // namespace loopback
