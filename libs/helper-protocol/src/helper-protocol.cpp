/*
 * Converts video formats field by field between VideoFormat and its wire form SharedVideoFormat,
 * and compares wire forms member by member.
 */
#include "helper-protocol.h"

bool SharedVideoFormat::operator==(const SharedVideoFormat& other) const
{
    return width == other.width && height == other.height && fps == other.fps
        && bytesPerPixelNum == other.bytesPerPixelNum && bytesPerPixelDen == other.bytesPerPixelDen;
}

SharedVideoFormat toSharedVideoFormat(const VideoFormat& format)
{
    // The brace order must follow SharedVideoFormat's declaration: width, height, fps, numerator,
    // denominator.
    return {format.width, format.height, format.fps, format.bytesPerPixelNum, format.bytesPerPixelDen};
}

VideoFormat toVideoFormat(const SharedVideoFormat& format)
{
    VideoFormat result;
    result.width = format.width;
    result.height = format.height;
    result.fps = format.fps;
    result.bytesPerPixelNum = format.bytesPerPixelNum;
    result.bytesPerPixelDen = format.bytesPerPixelDen;
    return result;
}
