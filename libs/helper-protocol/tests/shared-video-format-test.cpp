/*
 * Checks SharedVideoFormat's msgpack wire form: a known format packs to a fixed byte string and
 * reads back equal. Arrays of the wrong length, a negative member, a member above 32 bits or a
 * string member each make reading throw type_error.
 */
#include <string>

#include <gtest/gtest.h>

#include "helper-protocol.h"

TEST(SharedVideoFormat, WireFormIsAnArrayOfFivePositiveIntegers)
{
    VideoFormat format;
    format.width = 1920;
    format.height = 1080;
    format.fps = 60;
    format.bytesPerPixelNum = 4;
    format.bytesPerPixelDen = 1;
    msgpack::sbuffer buffer;
    msgpack::pack(buffer, toSharedVideoFormat(format));
    const std::string expected("\x95\xcd\x07\x80\xcd\x04\x38\x3c\x04\x01", 10);
    EXPECT_EQ(std::string(buffer.data(), buffer.size()), expected);

    auto handle = msgpack::unpack(buffer.data(), buffer.size());
    // A round trip through the strict reader must give back every field unchanged.
    EXPECT_TRUE(toVideoFormat(handle.get().as<SharedVideoFormat>()) == format);
}

TEST(SharedVideoFormat, ReadingRejectsOtherShapes)
{
    const std::vector<msgpack::sbuffer> bad = [] {
        std::vector<msgpack::sbuffer> list(5);
        msgpack::pack(list[0], std::make_tuple(1, 2, 3, 4));
        msgpack::pack(list[1], std::make_tuple(1, 2, 3, 4, 5, 6));
        msgpack::pack(list[2], std::make_tuple(1, 2, -3, 4, 5));
        // This value is one past the 32-bit unsigned range, so the reader's bound check throws.
        msgpack::pack(list[3], std::make_tuple(1, 2, uint64_t{1} << 32, 4, 5));
        msgpack::pack(list[4], std::make_tuple(1, 2, std::string("3"), 4, 5));
        return list;
    }();
    for (const auto& buffer : bad) {
        auto handle = msgpack::unpack(buffer.data(), buffer.size());
        EXPECT_THROW(handle.get().as<SharedVideoFormat>(), msgpack::type_error);
    }
}
