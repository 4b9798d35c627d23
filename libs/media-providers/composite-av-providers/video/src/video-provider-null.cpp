/*
 * A provider with one fixed format, which is both current and the only listed one.
 */
#include "video-provider-null.h"

VideoProviderNull::VideoProviderNull()
{
    // At 4/1 bytes per pixel, frameSize() gives 640 * 480 * 4 = 1228800.
    const VideoFormat format{640, 480, 30, 4, 1};
    setCurrentFormat(format);
    setFormats({format});
}

VideoProviderNull::~VideoProviderNull() = default;
