#pragma once

#include <chrono>
#include <cstdint>

#include <msgpack.hpp>

#include "video-provider-interface.h"

// What velmor-link and screen-host share on their RPC link: the wire form of a video
// format, the ports, the frame channel's name prefix and the time-outs of the calls.

// On the wire: a msgpack array of five positive integers, in this order.
struct SharedVideoFormat {
    uint32_t width = 0;
    uint32_t height = 0;
    uint32_t fps = 0;
    uint32_t bytesPerPixelNum = 0;
    uint32_t bytesPerPixelDen = 0;

    bool operator==(const SharedVideoFormat& other) const;
};

SharedVideoFormat toSharedVideoFormat(const VideoFormat& format);
VideoFormat toVideoFormat(const SharedVideoFormat& format);

namespace helper {

// Both servers listen on the loopback address only.
inline constexpr const char* kLoopback = "127.0.0.1";
inline constexpr uint16_t kProviderPort = 16153;  // served by velmor-link
inline constexpr uint16_t kHelperPort = 16154;    // served by screen-host
// The frame channel's name is this, a hyphen and a random part that velmor-link picks
// afresh for each helper (fc::uniqueName), so no other user can take it first.
inline constexpr const char* kChannelNamePrefix = "ipc-addr";

// A peer that stops answering must not hold either program for ever.
inline constexpr std::chrono::milliseconds kConnectTimeout{5000};       // connecting, "connect"
inline constexpr std::chrono::milliseconds kStartTimeout{5000};         // "start"
inline constexpr std::chrono::milliseconds kCallTimeout{3000};          // formats, channel, logging set-up
inline constexpr std::chrono::milliseconds kVideoChangedTimeout{15000}; // "videoChanged"
// A frame asked for through the frame channel takes milliseconds even on a loaded machine;
// a helper that owes one this long has hung (or was stopped) and is given up.
inline constexpr std::chrono::milliseconds kFrameAnswerTimeout{3000};

} // namespace helper

namespace msgpack {
MSGPACK_API_VERSION_NAMESPACE(MSGPACK_DEFAULT_API_NS)
{
namespace adaptor {

// Reading is strict: exactly five integers that fit 32 bits unsigned, else type_error.
template <>
struct convert<SharedVideoFormat> {
    const msgpack::object& operator()(const msgpack::object& o, SharedVideoFormat& v) const
    {
        if (o.type != msgpack::type::ARRAY || o.via.array.size != 5)
            throw msgpack::type_error();
        uint32_t* fields[] = {&v.width, &v.height, &v.fps, &v.bytesPerPixelNum, &v.bytesPerPixelDen};
        for (uint32_t i = 0; i < 5; ++i) {
            const msgpack::object& item = o.via.array.ptr[i];
            if (item.type != msgpack::type::POSITIVE_INTEGER || item.via.u64 > UINT32_MAX)
                throw msgpack::type_error();
            *fields[i] = static_cast<uint32_t>(item.via.u64);
        }
        return o;
    }
};

template <>
struct pack<SharedVideoFormat> {
    template <typename Stream>
    msgpack::packer<Stream>& operator()(msgpack::packer<Stream>& o, const SharedVideoFormat& v) const
    {
        o.pack_array(5);
        o.pack_uint32(v.width);
        o.pack_uint32(v.height);
        o.pack_uint32(v.fps);
        o.pack_uint32(v.bytesPerPixelNum);
        o.pack_uint32(v.bytesPerPixelDen);
        return o;
    }
};

} // namespace adaptor
} // MSGPACK_API_VERSION_NAMESPACE
} // namespace msgpack
