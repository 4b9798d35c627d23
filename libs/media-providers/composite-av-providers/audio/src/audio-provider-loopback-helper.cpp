/*
 * Keeps the default output device busy with silence on a thread of its own. start creates a
 * cancellable pause and launches audioThread; stop cancels that pause and joins. audioThread calls
 * renderSilence again and again, and renderSilence connects a silence player, fills its buffer
 * with zeros and tops it up every period until the pause is cancelled or the connection fails.
 */
#include "audio-provider-loopback-helper.h"

#include <algorithm>
#include <cstdint>
#include <exception>

#include "loopback-check.h"
#include "platform/process-self.h"
#include "platform/pulse-audio.h"
#include "plog/Log.h"
#include "utils.h"

namespace {

constexpr int32_t kFirstRetryMs = 100;
constexpr int32_t kLongestRetryMs = 2000;

} // namespace

AudioProviderLoopbackHelper::AudioProviderLoopbackHelper()
{
    initImpl();
}

AudioProviderLoopbackHelper::~AudioProviderLoopbackHelper()
{
    // The thread is stopped before _impl is destroyed, since the thread reads impl().
    stop();
}

void AudioProviderLoopbackHelper::initImpl()
{
    loopback::check(!_impl, "!_impl");
    _impl = std::make_unique<impl_t>();
}

AudioProviderLoopbackHelper::impl_t& AudioProviderLoopbackHelper::impl()
{
    loopback::check(static_cast<bool>(_impl), "_impl");
    return *_impl;
}

void AudioProviderLoopbackHelper::start()
{
    loopback::check(!impl().started, "!impl().started");
    impl().started = true;
    // Created before the thread starts, so stop always finds a pause to cancel.
    impl().pause = std::make_shared<CancellablePause>();
    impl().thread = std::thread(&AudioProviderLoopbackHelper::audioThread, this);
}

void AudioProviderLoopbackHelper::stop()
{
    if (!impl().started)
        return;
    impl().pause->cancel();
    if (impl().thread.joinable())
        impl().thread.join();
}

void AudioProviderLoopbackHelper::audioThread()
{
    platform::setCurrentThreadName("vl-silence");
    // When the sound server goes away (a desktop's server restarts), play again on the next
    // one: retry with a growing, bounded pause, reporting only the first failure of a row.
    int32_t retryMs = kFirstRetryMs;
    bool reportFailure = true;
    Outcome outcome = Outcome::failed;
    for (;;) {
        try {
            outcome = renderSilence(reportFailure);
        } catch (const std::exception& e) {
            LOGE << "Exception caught: " << e.what();
            outcome = Outcome::failed;
        }
        // Only a stop ends the loop directly; failed and lost outcomes wait and then try a new
        // connection.
        if (outcome == Outcome::stopped || outcome == Outcome::stoppedWithError)
            break;
        // A connection that had played starts a fresh row: the pause restarts at 100 ms, and later
        // waits double up to 2000 ms (100, 200, 400, 800, 1600, 2000).
        if (outcome == Outcome::lost)
            retryMs = kFirstRetryMs;
        reportFailure = false;
        // A false return means stop cancelled the pause, which ends the thread without another
        // attempt.
        if (!impl().pause->pause(retryMs))
            break;
        retryMs = std::min(retryMs * 2, kLongestRetryMs);
    }
    if (outcome != Outcome::stopped) {
        LOGE << "audioThread finished with error!";
    }
}

AudioProviderLoopbackHelper::Outcome AudioProviderLoopbackHelper::renderSilence(bool reportFailure)
{
    platform::pulse::SilencePlayer player;
    auto failed = [&](const char* text, Outcome outcome = Outcome::failed) {
        // Lost connections are always logged; connect and setup failures only on the first attempt
        // of a row.
        if (reportFailure || outcome == Outcome::lost) {
            LOGE << text;
            LOGE << "Sound server: " << player.lastError();
        }
        return outcome;
    };

    if (!player.connect())
        return failed("Failed CoCreateInstance");
    platform::pulse::SinkFormat mixFormat;
    if (!player.readDefaultSink(mixFormat))
        return failed("Failed pAudioClient->GetMixFormat");
    // One second of buffer, as the refill period below is derived from it.
    if (!player.open(mixFormat, mixFormat.sampleRate))
        return failed("Failed pAudioClient->Initialize");
    uint32_t bufferFrames = 0;
    if (!player.freeFrames(bufferFrames) || bufferFrames == 0)
        return failed("Failed pAudioClient->GetBufferSize");
    if (!player.writeZeros(bufferFrames))
        return failed("Failed pRenderClient->ReleaseBuffer");

    // A fortieth of the buffer's duration: 25 ms for one second.
    const auto duration100ns = static_cast<int64_t>(bufferFrames * 500000.0 / mixFormat.sampleRate);
    // Another example: 24000 frames at 48000 Hz give 250000, hence 12 ms after integer division;
    // the floor of 1 ms keeps a very small buffer from giving a 0 ms period.
    const auto periodMs = static_cast<int32_t>(std::max<int64_t>(duration100ns / 10000 / 2, 1));

    if (!player.start())
        return failed("Failed pAudioClient->Start");

    for (;;) {
        // The pause serves as both the refill period and the stop signal: a cancel stops the
        // player, and a failing stop is reported as stoppedWithError.
        if (!impl().pause->pause(periodMs)) {
            if (!player.stop()) {
                LOGE << "Failed pAudioClient->Stop";
                return Outcome::stoppedWithError;
            }
            return Outcome::stopped;
        }
        uint32_t freeFrames = 0;
        if (!player.freeFrames(freeFrames))
            return failed("Failed pAudioClient->GetCurrentPadding (loop)", Outcome::lost);
        // Each period refills exactly the frames the player reports free.
        if (!player.writeZeros(freeFrames))
            return failed("Failed pRenderClient->ReleaseBuffer (loop)", Outcome::lost);
    }
}
