#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "circular-buffer.h"
#include "mpegts-muxer.h"

// What the providers' callbacks fill and the encoder thread reads, kept from one run to
// the next: a restart of the same formats reuses every buffer, so a stream started again
// and again makes nothing of a frame's size. A buffer is made again only for another size.
// Threads: the owner's thread prepares it while no encoder thread runs; afterwards every
// user holds the encoder's data mutex, but for the muxer output (the encoder thread's).
struct MediaBuffers {
    MediaBuffers();

    // Sizes the buffers for a run: pictures of `pictureBytes`, zero-filled; an audio ring
    // and a pull buffer of `audioBytes` each, emptied (none for 0); the muxer output empty.
    void prepare(uint32_t pictureBytes, uint32_t audioBytes, uint32_t pullFrames);
    // Gives the pictures and the audio buffers back, for a stream that stopped: an idle
    // program keeps no frames. The next prepare makes them anew.
    void release();

    std::vector<uint8_t> currentPicture;
    // The picture the encoder thread works on; swapped with currentPicture, so a new
    // frame never waits for the scaler.
    std::vector<uint8_t> encoderPicture;
    std::vector<uint8_t> audioScratch;
    std::unique_ptr<CircularBuffer> audioRing;
    uint32_t audioPullFrames = 0;
    // Collects what the muxer writes during one loop pass.
    std::unique_ptr<OutputCollector> muxerOutput;
};
