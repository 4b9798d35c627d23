#pragma once

#include "video-provider-interface.h"

// Stands in for the screen when a stream carries no video: 640x480 at 30 fps, and it
// never delivers a frame. No thread of its own.
class VideoProviderNull : public VideoProviderInterface {
public:
    VideoProviderNull();
    ~VideoProviderNull() override;

protected:
    void doStart() override {}
    void doStop() override {}
    void doSetFormat(const VideoFormat&) override {}
};
