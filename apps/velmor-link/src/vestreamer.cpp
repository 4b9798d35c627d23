#include "vestreamer.h"

#include <atomic>
#include <cassert>
#include <future>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <QMetaObject>
#include <QTimer>

#include "audio-provider-interface.h"
#include "audio-provider-null.h"
#include "platform/memory.h"
#include "platform/process-self.h"
#include "plog/Log.h"
#include "streamer-interface.h"
#include "video-provider-fpsadapter.h"
#include "video-provider-interface.h"
#include "video-provider-null.h"

namespace {

constexpr float kStreamFps = 45.0f;
constexpr int kVideoRetries = 5;

using SteadyClock = std::chrono::steady_clock;

// The run counter is odd while a run is on.
bool isRun(quint64 run)
{
    return run % 2 == 1;
}

// True when the build behind `future` has ended with an exception.
template <class T>
bool buildFailed(const std::shared_future<T>& future)
{
    if (future.wait_for(std::chrono::seconds(0)) != std::future_status::ready)
        return false;
    try {
        future.get();
        return false;
    } catch (...) {
        return true;
    }
}

template <class T>
T waitReady(const std::shared_future<T>& future, std::chrono::steady_clock::time_point deadline)
{
    if (future.wait_until(deadline) != std::future_status::ready)
        throw std::runtime_error(
            "Error: Media provider not ready in time. Failed condition:status == std::future_status::ready");
    return future.get();
}

} // namespace

// The adapted provider that the encoder gets and the raw one underneath, which reports
// format changes and loss.
struct VeStreamer::VideoSlot {
    std::shared_ptr<VideoProviderInterface> adapted;
    VideoSource source;
    // Tells this slot's reports from those of a provider that has been replaced since.
    quint64 generation = 0;
};

struct VeStreamer::impl_t {
    Factories factories;

    bool streamEnabled = false;
    QString streamTarget = QStringLiteral("127.0.0.1");
    int streamPortA = 5001;
    int streamPortV = 5002;
    int streamPortM = 5003;
    bool streamAudio = true;
    bool streamVideo = true;
    bool streamMultiplex = false;
    qint64 streamSent = 0;
    qint64 streamDropped = 0;

    std::chrono::milliseconds providerWaitLimit{10000};
    // Set by the destructor so that a provider task stops retrying.
    std::atomic<bool> closing{false};

    std::shared_future<std::shared_ptr<AudioProviderInterface>> audio;
    std::shared_future<VideoSlot> video;
    // When the last build of each began; main thread only.
    SteadyClock::time_point audioLaunched;
    SteadyClock::time_point videoLaunched;
    std::shared_future<std::shared_ptr<AudioProviderInterface>> audioNull;
    std::shared_future<std::shared_ptr<VideoProviderInterface>> videoNull;

    AllowRule extraAllowRule;
    std::unique_ptr<StreamerInterface> streamer;
    bool useTcp = false;

    // Counts start and stop (odd while a run is on), so that a queued TCP send or a stop
    // report of an earlier run is recognised.
    std::atomic<quint64> run{0};
    // Counts the video providers built, from the provider tasks.
    std::atomic<quint64> videoGeneration{0};
    // streamTarget as the streamers take it, made once per start for the encoder thread.
    std::string runTarget;
    std::atomic<qint64> queuedTcpBytes{0};

    std::unique_ptr<Encoder> encoder;

    // Hands back what a run's threads freed, once a stop has settled (and at most once
    // per delay, however many stops come in a burst).
    QTimer memoryReturn;
};

VeStreamer::VeStreamer(Factories factories, QObject* parent) : QObject(parent)
{
    initImpl(std::move(factories));
    setUseTcpForce(false);

    launchAudioTask();
    launchVideoTask(kVideoRetries);
    impl().audioNull = std::async(std::launch::async, [] {
                           platform::setCurrentThreadName("vs-audio-null");
                           return std::shared_ptr<AudioProviderInterface>(std::make_shared<AudioProviderNull>());
                       }).share();
    impl().videoNull = std::async(std::launch::async, [] {
                           platform::setCurrentThreadName("vs-video-null");
                           return std::shared_ptr<VideoProviderInterface>(std::make_shared<VideoProviderNull>());
                       }).share();

    impl().encoder->base().setDataHandler(
        [this](const void* data, unsigned size, AVEncoderInterface::DataType type) { onData(data, size, type); });
    impl().encoder->setFailureHandler([this](const std::string& what) {
        LOGE << "Encoder failed, stopping the stream: " << what;
        queueRunEnd(impl().run.load());
    });

    impl().memoryReturn.setSingleShot(true);
    connect(&impl().memoryReturn, &QTimer::timeout, this, [] { platform::returnFreedMemory(); });
}

VeStreamer::~VeStreamer()
{
    impl().closing = true;
    // Each task ends on its own: the helper's handshake and the sound server's connect
    // are bounded, and a retrying video task sees `closing`.
    impl().audio.wait();
    impl().video.wait();
    impl().audioNull.wait();
    impl().videoNull.wait();
    // The record then goes in reverse field order: the encoder (joins its thread) before
    // the streamer (joins its worker), the providers last.
}

void VeStreamer::initImpl(Factories factories)
{
    assert(!_impl);
    _impl = std::make_unique<impl_t>();
    _impl->factories = std::move(factories);
    _impl->encoder = _impl->factories.encoder();
}

VeStreamer::impl_t& VeStreamer::impl() const
{
    assert(_impl);
    return *_impl;
}

void VeStreamer::launchAudioTask()
{
    impl().audioLaunched = SteadyClock::now();
    impl().audio = std::async(std::launch::async, [this] {
                       platform::setCurrentThreadName("vs-audio");
                       return impl().factories.audio();
                   }).share();
}

void VeStreamer::launchVideoTask(int retries, bool replaceCurrent)
{
    // Moved out, so that the task holds the last reference to the old slot.
    std::shared_future<VideoSlot> replaced;
    if (replaceCurrent)
        replaced = std::move(impl().video);
    impl().videoLaunched = SteadyClock::now();
    impl().video = std::async(std::launch::async, [this, retries, replaced = std::move(replaced)]() mutable {
                       platform::setCurrentThreadName("vs-video");
                       if (replaced.valid()) {
                           // The old helper goes before the new one binds the same ports,
                           // and here rather than on the main thread, which the joins of its
                           // threads would hold up. What its threads freed goes back with it.
                           replaced = {};
                           platform::returnFreedMemory();
                       }
                       return createVideoProvider(retries);
                   }).share();
}

void VeStreamer::refreshAudio()
{
    // A sound server that was not up when the provider was first built may be now.
    if (buildFailed(impl().audio)
        && SteadyClock::now() - impl().audioLaunched >= impl().factories.rebuildInterval) {
        LOGW << "Audio provider failed to initialize before, trying again";
        launchAudioTask();
    }
}

void VeStreamer::refreshVideo()
{
    if (buildFailed(impl().video)) {
        // One attempt per start: the device waits for this one's answer.
        if (SteadyClock::now() - impl().videoLaunched >= impl().factories.rebuildInterval) {
            LOGW << "Video provider failed to initialize before, trying again";
            launchVideoTask(0);
        }
        return;
    }
    // Lost without a report (it did not answer "start"): replaced now, for this start.
    replaceLostVideo();
}

void VeStreamer::replaceLostVideo()
{
    if (impl().video.wait_for(std::chrono::seconds(0)) != std::future_status::ready || buildFailed(impl().video))
        return;
    // A helper that died cannot come back; the next stream needs a new one.
    const VideoSlot& slot = impl().video.get();
    if (slot.source.isLost && slot.source.isLost()) {
        LOGW << "Video provider lost, creating a new one";
        launchVideoTask(kVideoRetries, true);
    }
}

VeStreamer::VideoSlot VeStreamer::createVideoProvider(int retries)
{
    for (;;) {
        try {
            VideoSlot slot;
            slot.source = impl().factories.video();
            if (!slot.source.provider)
                throw std::runtime_error("Condition \"source.provider\" failed!");
            // A lost helper reports through the same handler as a format change.
            slot.generation = ++impl().videoGeneration;
            // A lost helper reports through the same handler as a format change; which
            // one it was is asked on the main thread, where the slot owns the provider.
            slot.source.provider->setFormatChangedHandler([this, generation = slot.generation] {
                const quint64 run = impl().run.load();
                QMetaObject::invokeMethod(
                    this, [this, generation, run] { onVideoReport(generation, run); }, Qt::QueuedConnection);
            });
            auto adapter = std::make_shared<VideoProviderFPSAdapter>();
            adapter->setProvider(slot.source.provider);
            adapter->setFps(kStreamFps);
            slot.adapted = std::move(adapter);
            return slot;
        } catch (const std::exception& e) {
            LOGE << "Exception caught: " << e.what();
            if (retries <= 0 || impl().closing) {
                LOGE << "All retries failed";
                throw;
            }
            LOGW << "Retrying to initialize video provider... Retry limit: " << retries;
            std::this_thread::sleep_for(impl().factories.videoRetryDelay);
            --retries;
        }
    }
}

int VeStreamer::portFor(AVEncoderInterface::DataType type) const
{
    switch (type) {
    case AVEncoderInterface::DataType::Audio:
        return impl().streamAudio ? impl().streamPortA : -1;
    case AVEncoderInterface::DataType::Video:
        return impl().streamVideo ? impl().streamPortV : -1;
    case AVEncoderInterface::DataType::Muxed:
        return impl().streamMultiplex ? impl().streamPortM : -1;
    }
    throw std::runtime_error("Condition \"false\" failed!");
}

bool VeStreamer::start()
{
    assert(impl().audio.valid());
    assert(impl().audioNull.valid());
    assert(impl().video.valid());
    assert(impl().videoNull.valid());

    const auto deadline = std::chrono::steady_clock::now() + impl().providerWaitLimit;
    std::shared_ptr<AudioProviderInterface> audio;
    std::shared_ptr<VideoProviderInterface> video;
    try {
        LOGV << "Getting audio provider...";
        if (impl().streamAudio) {
            refreshAudio();
            audio = waitReady(impl().audio, deadline);
        } else {
            audio = waitReady(impl().audioNull, deadline);
        }
        LOGV << "Getting video provider...";
        if (impl().streamVideo || impl().streamMultiplex) {
            if (impl().video.wait_until(deadline) == std::future_status::ready)
                refreshVideo();
            video = waitReady(impl().video, deadline).adapted;
        } else {
            video = waitReady(impl().videoNull, deadline);
        }
    } catch (const std::exception& e) {
        LOGE << "Some media providers failed to initialize!";
        LOGE << e.what();
        return false;
    }

    LOGV << "Assigning providers...";
    try {
        // First, so that the stop below (which counts too) leaves the count even.
        ++impl().run;
        impl().encoder->base().setAudioProvider(audio);
        impl().encoder->base().setVideoProvider(video);

        LOGV << "Start encoder";
        std::vector<int> ports;
        for (auto type : {AVEncoderInterface::DataType::Audio, AVEncoderInterface::DataType::Video,
                          AVEncoderInterface::DataType::Muxed}) {
            const int port = portFor(type);
            if (port > 0)
                ports.push_back(port);
        }
        impl().runTarget = impl().streamTarget.toStdString();
        impl().streamer->start(ports);
        impl().encoder->base().start();
    } catch (const std::exception& e) {
        LOGE << "FFmpeg or Streamer start error!";
        LOGE << e.what();
        // Undo everything, so that a later start does not trip over our own leftovers.
        stop();
        return false;
    }
    LOGV << "Start sequence done";
    return true;
}

void VeStreamer::stop()
{
    try {
        impl().encoder->base().stop();
        impl().encoder->base().setAudioProvider({});
        impl().encoder->base().setVideoProvider({});
        // An idle program holds no frames; a start soon after makes them again in a few
        // milliseconds.
        impl().encoder->releaseBuffers();
    } catch (const std::exception& e) {
        LOGE << "Exception caught: " << e.what();
    }
    // Sends of this run still queued for the main thread are dropped from here on.
    ++impl().run;
    try {
        impl().streamer->close();
    } catch (const std::exception& e) {
        LOGE << "Exception caught: " << e.what();
    }
    if (!impl().memoryReturn.isActive())
        impl().memoryReturn.start(impl().factories.memoryReturnDelay);
}

void VeStreamer::onData(const void* data, unsigned size, AVEncoderInterface::DataType type)
{
    const int port = portFor(type);
    if (port <= 0)
        return;
    // The streamer cannot be swapped while the encoder runs (setUseTcpForce refuses).
    if (!impl().useTcp) {
        impl().streamer->send(data, size, impl().runTarget.c_str(), port);
        return;
    }
    if (impl().queuedTcpBytes.load() + size > kMaxQueuedTcpBytes) {
        QMetaObject::invokeMethod(this, [this, size] { addStreamDropped(size); }, Qt::QueuedConnection);
        return;
    }
    impl().queuedTcpBytes += size;
    const auto* bytes = static_cast<const char*>(data);
    QMetaObject::invokeMethod(
        this,
        [this, chunk = std::vector<char>(bytes, bytes + size), port, run = impl().run.load()] {
            impl().queuedTcpBytes -= static_cast<qint64>(chunk.size());
            if (run != impl().run.load())
                return;
            impl().streamer->send(chunk.data(), static_cast<unsigned>(chunk.size()), impl().runTarget.c_str(), port);
        },
        Qt::QueuedConnection);
}

void VeStreamer::onVideoReport(quint64 generation, quint64 run)
{
    if (impl().video.wait_for(std::chrono::seconds(0)) != std::future_status::ready || buildFailed(impl().video))
        return; // a new provider is on its way: the reporter was replaced
    const VideoSlot& slot = impl().video.get();
    if (slot.generation != generation)
        return; // a replaced provider: the stream no longer uses it
    if (slot.source.isLost && slot.source.isLost()) {
        endRun(run);
        // Built from now on, so that the device's next start finds it ready instead of
        // holding the main thread (and every other device) while screen-host comes up.
        replaceLostVideo();
        return;
    }
    // A format change stops whatever runs.
    setStreamEnabled(false);
    emit videoChanged();
}

void VeStreamer::queueRunEnd(quint64 run)
{
    QMetaObject::invokeMethod(this, [this, run] { endRun(run); }, Qt::QueuedConnection);
}

void VeStreamer::endRun(quint64 run)
{
    // The main thread has stopped that run already (and maybe started another), or none
    // was on: nothing of this report concerns the stream now.
    if (run != impl().run.load() || !isRun(run))
        return;
    setStreamEnabled(false);
    emit videoChanged();
}

// --- properties -----------------------------------------------------------------

bool VeStreamer::streamEnabled() const { return impl().streamEnabled; }
QString VeStreamer::streamTarget() const { return impl().streamTarget; }
int VeStreamer::streamPortA() const { return impl().streamPortA; }
int VeStreamer::streamPortV() const { return impl().streamPortV; }
int VeStreamer::streamPortM() const { return impl().streamPortM; }
bool VeStreamer::streamAudio() const { return impl().streamAudio; }
bool VeStreamer::streamVideo() const { return impl().streamVideo; }
bool VeStreamer::streamMultiplex() const { return impl().streamMultiplex; }
qint64 VeStreamer::streamSent() const { return impl().streamSent; }
qint64 VeStreamer::streamDropped() const { return impl().streamDropped; }
int VeStreamer::streamPktSz() const { return impl().streamer->packetSize(); }
int VeStreamer::streamRetryCnt() const { return impl().streamer->retryCount(); }
int VeStreamer::videoBitrate() const { return impl().encoder->base().videoBitrate(); }
int VeStreamer::videoResolutionFactor() const { return impl().encoder->resolutionFactor(); }
bool VeStreamer::allowSliceThreading() const { return impl().encoder->allowSliceThreading(); }
bool VeStreamer::useTcp() const { return impl().useTcp; }

void VeStreamer::setExtraAllowRule(AllowRule rule)
{
    impl().extraAllowRule = std::move(rule);
}

void VeStreamer::recheckAllowedPeers()
{
    if (impl().streamer)
        impl().streamer->recheckPeers();
}

bool VeStreamer::isAllowedPeer(const QHostAddress& peer) const
{
    const QHostAddress target(impl().streamTarget);
    if (!target.isNull() && peer.isEqual(target, QHostAddress::TolerantConversion))
        return true;
    return impl().extraAllowRule && impl().extraAllowRule(peer);
}

void VeStreamer::setProviderWaitLimit(std::chrono::milliseconds limit)
{
    impl().providerWaitLimit = limit;
}

void VeStreamer::setStreamEnabled(bool value)
{
    if (value == impl().streamEnabled)
        return;
    if (value) {
        if (!start())
            return;
    } else {
        stop();
    }
    impl().streamEnabled = value;
    emit streamEnabledChanged(value);
}

namespace {

// Target, ports and stream choices are read by the encoder thread without a lock, so
// they only change while no stream runs.
template <class T, class Signal>
void setGuarded(VeStreamer* self, bool streaming, T& field, const T& value, Signal signal)
{
    if (field == value)
        return;
    if (streaming)
        throw std::runtime_error("Condition \"!impl().streamEnabled\" failed!");
    field = value;
    emit(self->*signal)(value);
}

} // namespace

void VeStreamer::setStreamTarget(QString value)
{
    setGuarded(this, impl().streamEnabled, impl().streamTarget, value, &VeStreamer::streamTargetChanged);
}

void VeStreamer::setStreamPortA(int value)
{
    setGuarded(this, impl().streamEnabled, impl().streamPortA, value, &VeStreamer::streamPortAChanged);
}

void VeStreamer::setStreamPortV(int value)
{
    setGuarded(this, impl().streamEnabled, impl().streamPortV, value, &VeStreamer::streamPortVChanged);
}

void VeStreamer::setStreamPortM(int value)
{
    setGuarded(this, impl().streamEnabled, impl().streamPortM, value, &VeStreamer::streamPortMChanged);
}

void VeStreamer::setStreamAudio(bool value)
{
    setGuarded(this, impl().streamEnabled, impl().streamAudio, value, &VeStreamer::streamAudioChanged);
}

void VeStreamer::setStreamVideo(bool value)
{
    setGuarded(this, impl().streamEnabled, impl().streamVideo, value, &VeStreamer::streamVideoChanged);
}

void VeStreamer::setStreamMultiplex(bool value)
{
    setGuarded(this, impl().streamEnabled, impl().streamMultiplex, value, &VeStreamer::streamMultiplexChanged);
}

void VeStreamer::setStreamSent(qint64 value)
{
    if (value == impl().streamSent)
        return;
    impl().streamSent = value;
    emit streamSentChanged(value);
}

void VeStreamer::addStreamSent(qint64 value)
{
    impl().streamSent += value;
    emit streamSentChanged(impl().streamSent);
}

void VeStreamer::setStreamDropped(qint64 value)
{
    if (value == impl().streamDropped)
        return;
    impl().streamDropped = value;
    emit streamDroppedChanged(value);
}

void VeStreamer::addStreamDropped(qint64 value)
{
    impl().streamDropped += value;
    emit streamDroppedChanged(impl().streamDropped);
}

void VeStreamer::setStreamPktSz(int value)
{
    if (value == impl().streamer->packetSize())
        return;
    impl().streamer->setPacketSize(value);
    emit streamPktSzChanged(value);
}

void VeStreamer::setStreamRetryCnt(int value)
{
    if (value == impl().streamer->retryCount())
        return;
    impl().streamer->setRetryCount(value);
    emit streamRetryCntChanged(value);
}

namespace {

// The encoder restarts itself when a setting changes while it runs; a restart that
// fails leaves a stream that sends nothing, so it ends the stream like any encoder failure.
template <class Apply>
bool applyEncoderSetting(Apply apply)
{
    try {
        apply();
        return true;
    } catch (const std::exception& e) {
        LOGE << "Exception caught: " << e.what();
        return false;
    }
}

} // namespace

void VeStreamer::setVideoBitrate(int value)
{
    auto& encoder = impl().encoder->base();
    if (value == encoder.videoBitrate())
        return;
    if (!applyEncoderSetting([&] { encoder.setVideoBitrate(value); }))
        queueRunEnd(impl().run.load());
    emit videoBitrateChanged(encoder.videoBitrate());
}

void VeStreamer::setVideoResolutionFactor(int value)
{
    auto& encoder = *impl().encoder;
    if (value == encoder.resolutionFactor())
        return;
    if (!applyEncoderSetting([&] { encoder.setResolutionFactor(value); }))
        queueRunEnd(impl().run.load());
    emit videoResolutionFactorChanged(encoder.resolutionFactor());
}

void VeStreamer::setAllowSliceThreading(bool value)
{
    auto& encoder = *impl().encoder;
    if (value == encoder.allowSliceThreading())
        return;
    if (!applyEncoderSetting([&] { encoder.setAllowSliceThreading(value); }))
        queueRunEnd(impl().run.load());
    emit allowSliceThreadingChanged(encoder.allowSliceThreading());
}

void VeStreamer::setUseTcp(bool value)
{
    if (value == impl().useTcp)
        return;
    const bool wasEnabled = impl().streamEnabled;
    setStreamEnabled(false);
    setUseTcpForce(value);
    setStreamEnabled(wasEnabled);
    emit useTcpChanged(impl().useTcp);
    emit streamRetryCntChanged(streamRetryCnt());
    emit streamPktSzChanged(streamPktSz());
}

void VeStreamer::setUseTcpForce(bool value)
{
    // The encoder thread sends through the current streamer while a stream runs.
    if (impl().streamEnabled)
        throw std::runtime_error("Condition \"!impl().streamEnabled\" failed!");
    auto streamer = impl().factories.streamer(value, [this](const QHostAddress& peer) { return isAllowedPeer(peer); });
    streamer->setStatsHandler([this](int sent, int dropped) {
        QMetaObject::invokeMethod(
            this,
            [this, sent, dropped] {
                addStreamSent(sent);
                addStreamDropped(dropped);
            },
            Qt::QueuedConnection);
    });
    impl().streamer = std::move(streamer);
    impl().useTcp = value;
}
