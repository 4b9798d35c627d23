/*
 * Sizes and resets the per-run buffers. The audio ring is reused when its capacity is unchanged,
 * made anew for another size, and dropped when a run has no audio.
 */
#include "media-buffers.h"

#include <algorithm>

#include "frame-buffer.h"

MediaBuffers::MediaBuffers() : muxerOutput(std::make_unique<OutputCollector>()) {}

void MediaBuffers::prepare(uint32_t pictureBytes, uint32_t audioBytes, uint32_t pullFrames)
{
    for (auto* picture : {&currentPicture, &encoderPicture}) {
        fitFrameBuffer(*picture, pictureBytes);
        std::fill(picture->begin(), picture->end(), uint8_t{0});
    }
    fitFrameBuffer(audioScratch, audioBytes);
    if (audioBytes == 0)
        audioRing.reset();
    else if (audioRing && audioRing->capacity() == audioBytes)
        audioRing->clear();
    else
        audioRing = std::make_unique<CircularBuffer>(audioBytes);
    // With no audio the pull count is zeroed as well.
    audioPullFrames = audioBytes == 0 ? 0 : pullFrames;
    muxerOutput->reset();
}

void MediaBuffers::release()
{
    for (auto* buffer : {&currentPicture, &encoderPicture, &audioScratch})
        std::vector<uint8_t>().swap(*buffer);
    audioRing.reset();
    audioPullFrames = 0;
}
