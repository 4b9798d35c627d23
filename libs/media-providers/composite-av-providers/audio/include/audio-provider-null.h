#pragma once

#include "audio-provider-interface.h"

// Stands in for the sound card when a stream carries no audio: 44100 Hz stereo float,
// and it never has a frame waiting. No thread of its own.
class AudioProviderNull : public AudioProviderInterface {
public:
    AudioProviderNull();
    ~AudioProviderNull() override;

    unsigned getBuffer(unsigned, void*) override { return 0; }
    void flush() override {}

protected:
    void doStart() override {}
    void doStop() override {}
    void doSetFormat(const AudioFormat&) override {}
};
