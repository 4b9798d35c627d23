/*
 * Implements the lifecycle shared by audio providers: start and stop guard the started flag around
 * the subclass's doStart and doStop, setFormat passes a changed format to doSetFormat before
 * storing it, and notify forwards to the encoder's handler only while started.
 */
#include "audio-provider-interface.h"

#include <algorithm>
#include <stdexcept>
#include <string>
#include <utility>

#include "plog/Log.h"

namespace {
// Records of the provider interfaces go to an instance that no program creates.
constexpr int kLog = 4;

// A broken call contract (a programming error, never outside input) throws, so the
// caller's boundary logs it instead of the process aborting.
void check(bool condition, const char* text)
{
    if (!condition)
        throw std::logic_error(std::string("Assertion \"") + text + "\" failed!");
}
} // namespace

AudioProviderInterface::AudioProviderInterface()
{
    LOGD_(kLog);
}

AudioProviderInterface::~AudioProviderInterface()
{
    LOGD_(kLog);
}

void AudioProviderInterface::start()
{
    LOGI_(kLog);
    check(!m_isStarted, "!m_isStarted");
    check(m_currentFormat.isValid(), "m_currentFormat.isValid()");
    // The flag is set before doStart so that a notify from the provider's thread during startup
    // passes its check; a throwing doStart puts it back to false.
    m_isStarted = true;
    try {
        doStart();
    } catch (...) {
        m_isStarted = false;
        throw;
    }
}

void AudioProviderInterface::stop()
{
    LOGI_(kLog);
    if (!m_isStarted)
        return;
    // doStop runs while the flag is still true, so notifications issued until the provider's
    // thread stops still pass the check; if doStop throws, the provider stays marked started.
    doStop();
    m_isStarted = false;
}

std::vector<char> AudioProviderInterface::getBuffer2(unsigned frames)
{
    LOGV_(kLog);
    const size_t frameBytes = m_currentFormat.frameBytes();
    std::vector<char> buffer(frameBytes * frames);
    const unsigned delivered = getBuffer(frames, buffer.data());
    // The count is clamped to frames, so a subclass that reports more never grows the vector past
    // what was filled; 3 frames of stereo float give 24 bytes.
    buffer.resize(frameBytes * std::min(delivered, frames));
    return buffer;
}

void AudioProviderInterface::setNotifyHandler(NotifyHandler handler)
{
    m_notifyHandler = std::move(handler);
}

void AudioProviderInterface::setFormat(const AudioFormat& format)
{
    check(!m_isStarted, "!m_isStarted");
    // An equal format skips doSetFormat, and a refusing doSetFormat throws before m_currentFormat
    // changes.
    if (format == m_currentFormat)
        return;
    doSetFormat(format);
    m_currentFormat = format;
}

AudioFormat AudioProviderInterface::getFormat() const
{
    return m_currentFormat;
}

std::vector<AudioFormat> AudioProviderInterface::getFormats() const
{
    return m_formats;
}

void AudioProviderInterface::notify()
{
    LOGV_(kLog);
    check(m_isStarted, "m_isStarted");
    if (m_notifyHandler)
        m_notifyHandler();
}

void AudioProviderInterface::setCurrentFormat(const AudioFormat& format)
{
    m_currentFormat = format;
}

void AudioProviderInterface::setFormats(const std::vector<AudioFormat>& formats)
{
    m_formats = formats;
}
