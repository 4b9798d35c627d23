#include "av-encoder-ffmpeg.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <stdexcept>
#include <utility>

#include "platform/process-self.h"
#include "plog/Log.h"
#include "util-ex.h"

#include "ffmpeg-guards.h"
#include "media-buffers.h"
#include "mp3-encoder.h"
#include "mpegts-muxer.h"
#include "video-encoder.h"

namespace {

// Formats the MP3 path can take at all; anything else is left to the set-up to refuse,
// without sizing buffers after it first.
bool isPlausibleAudio(const AudioFormat& format)
{
    return format.bytesPerSample == 4 && (format.channels == 1 || format.channels == 2) && format.sampleRate > 0 &&
           format.sampleRate <= 384000;
}

// Runs `action`, logging instead of throwing: for paths that must go on (stop, the
// destructor).
template <typename Action>
void logExceptions(Action&& action)
{
    try {
        action();
    } catch (const std::exception& e) {
        LOGE_(2) << "Exception caught: " << e.what();
    } catch (...) {
        LOGE_(2) << "Exception caught: unknown exception";
    }
}

} // namespace

// The FFmpeg objects of one run, made and freed by the encoder thread. Declared so that
// the audio objects go first and the muxer last.
struct AVEncoderFFmpeg::Run {
    std::unique_ptr<MpegTsMuxer> muxer;
    std::unique_ptr<Scaler> scaler;
    std::unique_ptr<H264Encoder> video;
    std::unique_ptr<Mp3Encoder> audio;
    std::chrono::steady_clock::time_point origin;
    int64_t lastPts = -1;
    bool scaled = false;  // the encoder's frame holds a picture that a repeat may reuse
    StartCodePatcher patcher;
    std::vector<float> audioFrame;
};

AVEncoderFFmpeg::AVEncoderFFmpeg() : m_buffers(std::make_unique<MediaBuffers>())
{
    LOGV_(2);
    ffmpeg::routeLogToEncoderLogger();
}

AVEncoderFFmpeg::~AVEncoderFFmpeg()
{
    LOGV_(2);
    logExceptions([this] { doStop(); });
}

template <typename T>
void AVEncoderFFmpeg::changeSetting(T& setting, T value)
{
    const bool wasRunning = m_running;
    doStop();
    setting = value;
    if (wasRunning)
        doStart();
}

void AVEncoderFFmpeg::setVideoBitrate(int bitsPerSecond)
{
    LOGV_(2);
    changeSetting(m_videoBitrate, bitsPerSecond);
}

int AVEncoderFFmpeg::videoBitrate()
{
    return m_videoBitrate;
}

void AVEncoderFFmpeg::setResolutionFactor(int percent)
{
    LOGV_(2);
    if (percent < minResolutionFactor || percent > maxResolutionFactor) {
        LOGW_(2) << "Resolution factor outside of valid range";
        percent = std::clamp(percent, minResolutionFactor, maxResolutionFactor);
    }
    changeSetting(m_resolutionFactor, percent);
}

int AVEncoderFFmpeg::resolutionFactor() const
{
    return m_resolutionFactor;
}

void AVEncoderFFmpeg::setAllowSliceThreading(bool allow)
{
    LOGV_(2);
    changeSetting(m_allowSliceThreading, allow);
}

bool AVEncoderFFmpeg::allowSliceThreading() const
{
    return m_allowSliceThreading;
}

void AVEncoderFFmpeg::setFailureHandler(FailureHandler handler)
{
    m_failureHandler = std::move(handler);
}

void AVEncoderFFmpeg::releaseBuffers()
{
    if (m_running)
        return;
    std::lock_guard<std::mutex> lock(m_dataMutex);
    m_buffers->release();
}

void AVEncoderFFmpeg::doStart()
{
    LOGV_(2);
    auto audio = getAudioProvider();
    auto video = getVideoProvider();
    if (!audio)
        throw std::runtime_error("Condition \"getAudioProvider()\" failed!");
    if (!video)
        throw std::runtime_error("Condition \"getVideoProvider()\" failed!");

    m_running = true;
    const AudioFormat audioFormat = audio->getFormat();
    const VideoFormat videoFormat = video->getFormat();
    {
        std::lock_guard<std::mutex> lock(m_dataMutex);
        m_events.clear();
        m_droppedFrameSize = 0;
        const bool withAudio = isPlausibleAudio(audioFormat);
        m_buffers->prepare(videoFormat.frameSize(),
                           withAudio ? audioFormat.sampleRate * audioFormat.frameBytes() * 2 : 0,
                           2 * audioFormat.sampleRate);
    }
    m_audioFormat = audioFormat;
    m_videoFormat = videoFormat;
    {
        std::lock_guard<std::mutex> lock(m_setupMutex);
        m_setupResult.reset();
    }
    m_audioSource = audio;
    m_videoSource = video;

    audio->setNotifyHandler([this] { onNewAudio(); });
    video->setDataHandler([this](const void* data, unsigned size) { onNewVideo(data, size); });
    video->setRepeatHandler([this] { onRepeatedVideo(); });

    try {
        audio->start();
        video->start();
        m_thread = std::thread([this] { encoderThread(); });
    } catch (...) {
        audio->stop();
        video->stop();
        audio->setNotifyHandler({});
        video->setDataHandler({});
        video->setRepeatHandler({});
        m_audioSource.reset();
        m_videoSource.reset();
        m_running = false;
        throw;
    }

    bool status = false;
    {
        std::unique_lock<std::mutex> lock(m_setupMutex);
        m_setupCondition.wait(lock, [this] { return m_setupResult.has_value(); });
        status = *m_setupResult;
    }
    if (!status) {
        doStop();
        throw std::runtime_error("Condition \"status\" failed!");
    }
}

void AVEncoderFFmpeg::doStop()
{
    LOGV_(2);
    if (!m_running)
        return;
    m_running = false;

    // A stopped provider calls nobody; the handlers are removed as well, so that a
    // provider that outlives this encoder can never call into it.
    logExceptions([this] { m_audioSource->stop(); });
    logExceptions([this] { m_videoSource->stop(); });
    m_audioSource->setNotifyHandler({});
    m_videoSource->setDataHandler({});
    m_videoSource->setRepeatHandler({});

    {
        std::lock_guard<std::mutex> lock(m_dataMutex);
        m_events.stopRequested = true;
    }
    m_dataCondition.notify_all();
    if (m_thread.joinable())
        m_thread.join();

    m_audioSource.reset();
    m_videoSource.reset();
}

void AVEncoderFFmpeg::onNewAudio()
{
    LOGV_(2);
    std::lock_guard<std::mutex> lock(m_dataMutex);
    auto& buffers = *m_buffers;
    if (!buffers.audioRing || !m_audioSource)
        return;
    const unsigned frames =
        std::min(m_audioSource->getBuffer(buffers.audioPullFrames, buffers.audioScratch.data()),
                 buffers.audioPullFrames);
    if (frames == 0)
        return;
    // What does not fit is dropped: the ring holds two seconds, and a longer stall of
    // the encoder thread loses the oldest unread audio's successors, never memory.
    buffers.audioRing->write(buffers.audioScratch.data(), frames * m_audioFormat.frameBytes());
    m_events.audioReady = true;
    m_dataCondition.notify_all();
}

void AVEncoderFFmpeg::onNewVideo(const void* data, unsigned size)
{
    LOGV_(2);
    std::lock_guard<std::mutex> lock(m_dataMutex);
    auto& picture = m_buffers->currentPicture;
    if (picture.empty())
        return;
    if (!data || size != picture.size()) {
        // A frame of the next format can arrive before the owner stops the stream for
        // the format change; one warning per size is enough.
        if (size != m_droppedFrameSize) {
            LOGW_(2) << "Frame of " << size << " bytes dropped, the stream's frames have " << picture.size()
                     << " bytes";
            m_droppedFrameSize = size;
        }
        return;
    }
    std::memcpy(picture.data(), data, size);
    m_events.videoReady = true;
    m_dataCondition.notify_all();
}

void AVEncoderFFmpeg::onRepeatedVideo()
{
    LOGV_(2);
    std::lock_guard<std::mutex> lock(m_dataMutex);
    // A new picture still waiting is encoded anyway; the repeat adds nothing to it.
    if (m_buffers->currentPicture.empty() || m_events.videoReady)
        return;
    m_events.videoRepeat = true;
    m_dataCondition.notify_all();
}

void AVEncoderFFmpeg::reportSetup(bool ok)
{
    {
        std::lock_guard<std::mutex> lock(m_setupMutex);
        m_setupResult = ok;
    }
    m_setupCondition.notify_all();
}

void AVEncoderFFmpeg::setupRun(Run& run)
{
    VideoSettings settings;
    settings.bitrate = m_videoBitrate;
    settings.allowSliceThreading = m_allowSliceThreading;

    const ScaledSize size = scaledSize(m_videoFormat.width, m_videoFormat.height, m_resolutionFactor);
    run.scaler = std::make_unique<Scaler>(m_videoFormat, size);
    // Video time stamps count from here, before the codecs take their time to open.
    run.origin = std::chrono::steady_clock::now();
    run.video = std::make_unique<H264Encoder>(size, m_videoFormat.fps, settings);
    run.muxer = std::make_unique<MpegTsMuxer>(*m_buffers->muxerOutput);
    run.audio = std::make_unique<Mp3Encoder>(m_audioFormat);
    AVStream* stream = run.muxer->addVideoStream(run.video->context());
    run.video->attachFilter(stream);
    run.muxer->writeHeader();
}

void AVEncoderFFmpeg::encoderThread()
{
    platform::setCurrentThreadName("vl-encoder");
    LOGD_(2) << "Encoder thread started";
    LOGV_(2) << "Going to initialize encoders, sws converter, muxer and filters...";
    struct LastRecord {
        ~LastRecord() { LOGD_(2) << "Encoder thread stopping"; }
    } lastRecord;

    bool failed = false;
    std::string failure;
    {
        Run run;
        bool ok = false;
        try {
            setupRun(run);
            ok = true;
        } catch (const std::exception& e) {
            LOGE_(2) << "Encoder setup failed: " << e.what();
        } catch (...) {
            LOGE_(2) << "Encoder setup failed: unknown exception";
        }
        reportSetup(ok);
        LOGV_(2) << "Setup done";

        if (ok) {
            try {
                for (;;) {
                    bool audioPending = false;
                    bool videoPending = false;
                    bool videoRepeat = false;
                    {
                        std::unique_lock<std::mutex> lock(m_dataMutex);
                        m_dataCondition.wait(lock, [this] { return m_events.any(); });
                        if (m_events.stopRequested)
                            break;
                        audioPending = m_events.audioReady;
                        if (m_events.videoReady) {
                            std::swap(m_buffers->currentPicture, m_buffers->encoderPicture);
                            videoPending = true;
                        } else {
                            videoRepeat = m_events.videoRepeat;
                        }
                        m_events.clear();
                    }
                    if (audioPending)
                        encodeAudio(run);
                    if (videoPending || (videoRepeat && run.scaled))
                        encodeVideo(run, videoPending);
                    pushMuxed();
                }
            } catch (const std::exception& e) {
                failed = true;
                failure = e.what();
            } catch (...) {
                failed = true;
                failure = "unknown exception";
            }
            if (failed) {
                LOGE_(2) << "Exception caught in encoder thread!";
                LOGE_(2) << failure;
            } else {
                // The MP3 codec holds a few frames of look-ahead: a stop hands them on
                // rather than dropping the run's last tenth of a second. Pending input
                // stays unencoded; a restart must not wait for it.
                logExceptions([&] { run.audio->drain([this](const AVPacket* packet) { pushAudio(packet); }); });
            }
        }
    }
    LOGD_(2) << "Encoder thread stopped";

    if (failed && m_failureHandler)
        logExceptions([&] { m_failureHandler(failure); });
}

void AVEncoderFFmpeg::encodeAudio(Run& run)
{
    const uint32_t need = run.audio->frameSamples();
    const uint32_t channels = m_audioFormat.channels;
    for (;;) {
        LOGV_(2) << "Got some audio data";
        {
            std::lock_guard<std::mutex> lock(m_dataMutex);
            const uint32_t have = m_buffers->audioRing->size() / m_audioFormat.bytesPerSample / channels;
            LOGV_(2) << "Have/need frames: " << have << "/" << need;
            if (have < need) {
                LOGV_(2) << "...not enough";
                return;
            }
            LOGV_(2) << "Copy audio (from circular buffer)";
            run.audioFrame.resize(size_t{need} * channels);
            m_buffers->audioRing->read(run.audioFrame.data(), need * channels * sizeof(float));
            LOGV_(2) << "Copied";
        }
        run.audio->encode(run.audioFrame.data(), [this](const AVPacket* packet) { pushAudio(packet); });
    }
}

void AVEncoderFFmpeg::pushAudio(const AVPacket* packet)
{
    pushData(packet->data, static_cast<unsigned>(packet->size), DataType::Audio);
}

void AVEncoderFFmpeg::encodeVideo(Run& run, bool newPicture)
{
    LOGV_(2) << "Got video frame. Perform: sws_scale, encoding, muxing...";
    UtilEx::ScopeIndent indent;
    if (newPicture) {
        LOGV_(2) << "Before sws";
        // Straight into the encoder's frame: no picture of the scaled size in between. A
        // repeat finds the picture still there (making the frame writable keeps it).
        run.scaler->scale(m_buffers->encoderPicture.data(), run.video->writableFrame());
        run.scaled = true;
        LOGV_(2) << "After sws";
    }
    run.lastPts = nextPts(std::chrono::steady_clock::now() - run.origin, m_videoFormat.fps, run.lastPts);
    run.video->encode(run.lastPts, [this, &run](AVPacket* packet) {
        LOGV_(2) << "Muxer: send packet";
        run.muxer->writePacket(packet);
        LOGV_(2) << "Muxer: packet processed";
        // The muxer took the packet as the encoder made it; only the Video chunk gets the
        // long start codes and the closing delimiter.
        LOGV_(2) << "NALU patcher: start";
        const auto& patched = run.patcher.patchAndDelimit(packet->data, static_cast<uint32_t>(packet->size));
        LOGV_(2) << "NALU patcher: end";
        LOGV_(2) << "Push data: start";
        pushData(patched.data(), static_cast<unsigned>(patched.size()), DataType::Video);
        LOGV_(2) << "Push data: end";
    });
    indent.release();
    LOGV_(2) << "Video frame processed";
}

void AVEncoderFFmpeg::pushMuxed()
{
    OutputCollector& output = *m_buffers->muxerOutput;
    if (output.used() == 0)
        return;
    pushData(output.data(), output.used(), DataType::Muxed);
    output.clearData();
}
