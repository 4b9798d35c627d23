/*
 * Makes 44100 Hz, two channels, four-byte samples the provider's current and only offered format.
 */
#include "audio-provider-null.h"

AudioProviderNull::AudioProviderNull()
{
    const AudioFormat format{44100, 2, 4};
    setCurrentFormat(format);
    setFormats({format});
}

AudioProviderNull::~AudioProviderNull() = default;
