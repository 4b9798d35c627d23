#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <utility>

#include <QHostAddress>
#include <QObject>
#include <QString>

#include "av-encoder-interface.h"
#include "streamer-interface.h"

class AudioProviderInterface;
class VideoProviderInterface;

// The media pipeline for one stream target: providers -> encoder -> streamer, switched on
// and off as a whole.
// Threads: the Qt main thread owns the object, every slot, property, start/stop, the
// streamer and the queued TCP sends; the encoder thread runs the data and failure
// handlers and reads only what cannot change while a stream runs; the provider tasks
// ("vs-*") build the providers, and "vs-video" also drops a lost helper's provider before
// it builds the next; the UDP worker and the helper's threads reach the object only
// through queued invocations.
class VeStreamer : public QObject {
    Q_OBJECT
    Q_PROPERTY(bool streamEnabled READ streamEnabled WRITE setStreamEnabled NOTIFY streamEnabledChanged)
    Q_PROPERTY(QString streamTarget READ streamTarget WRITE setStreamTarget NOTIFY streamTargetChanged)
    Q_PROPERTY(int streamPortA READ streamPortA WRITE setStreamPortA NOTIFY streamPortAChanged)
    Q_PROPERTY(int streamPortV READ streamPortV WRITE setStreamPortV NOTIFY streamPortVChanged)
    Q_PROPERTY(int streamPortM READ streamPortM WRITE setStreamPortM NOTIFY streamPortMChanged)
    Q_PROPERTY(bool streamAudio READ streamAudio WRITE setStreamAudio NOTIFY streamAudioChanged)
    Q_PROPERTY(bool streamVideo READ streamVideo WRITE setStreamVideo NOTIFY streamVideoChanged)
    Q_PROPERTY(bool streamMultiplex READ streamMultiplex WRITE setStreamMultiplex NOTIFY streamMultiplexChanged)
    Q_PROPERTY(qint64 streamSent READ streamSent WRITE setStreamSent NOTIFY streamSentChanged)
    Q_PROPERTY(qint64 streamDropped READ streamDropped WRITE setStreamDropped NOTIFY streamDroppedChanged)
    Q_PROPERTY(int streamPktSz READ streamPktSz WRITE setStreamPktSz NOTIFY streamPktSzChanged)
    Q_PROPERTY(int streamRetryCnt READ streamRetryCnt WRITE setStreamRetryCnt NOTIFY streamRetryCntChanged)
    Q_PROPERTY(int videoBitrate READ videoBitrate WRITE setVideoBitrate NOTIFY videoBitrateChanged)
    Q_PROPERTY(int videoResolutionFactor READ videoResolutionFactor WRITE setVideoResolutionFactor NOTIFY
                   videoResolutionFactorChanged)
    Q_PROPERTY(bool allowSliceThreading READ allowSliceThreading WRITE setAllowSliceThreading NOTIFY
                   allowSliceThreadingChanged)
    Q_PROPERTY(bool useTcp READ useTcp WRITE setUseTcp NOTIFY useTcpChanged)

public:
    // TCP chunks copied for the main thread and not yet sent; beyond this a stalled main
    // thread costs chunks (counted as dropped), not memory.
    static constexpr qint64 kMaxQueuedTcpBytes = 32 * 1024 * 1024;

    // What the stream object needs of an encoder beyond AVEncoderInterface: the FFmpeg
    // encoder's resolution and slice settings and its failure reports are its own
    // (non-virtual) members, so a test encoder can only stand in for them behind this.
    class Encoder {
    public:
        virtual ~Encoder() = default;
        virtual AVEncoderInterface& base() = 0;
        virtual int resolutionFactor() const = 0;
        virtual void setResolutionFactor(int percent) = 0;
        virtual bool allowSliceThreading() const = 0;
        virtual void setAllowSliceThreading(bool allow) = 0;
        // While stopped: let go of the memory kept for the next run.
        virtual void releaseBuffers() = 0;
        // Called on the encoder's thread, with the error's text, when a run that started
        // fine ends by an error.
        virtual void setFailureHandler(std::function<void(const std::string& what)> handler) = 0;
    };

    // Adapts any encoder class with these member names (the FFmpeg one, test fakes).
    template <class E>
    class EncoderOf final : public Encoder {
    public:
        AVEncoderInterface& base() override { return m_encoder; }
        E& encoder() { return m_encoder; }
        int resolutionFactor() const override { return m_encoder.resolutionFactor(); }
        void setResolutionFactor(int percent) override { m_encoder.setResolutionFactor(percent); }
        bool allowSliceThreading() const override { return m_encoder.allowSliceThreading(); }
        void setAllowSliceThreading(bool allow) override { m_encoder.setAllowSliceThreading(allow); }
        void releaseBuffers() override { m_encoder.releaseBuffers(); }
        void setFailureHandler(std::function<void(const std::string& what)> handler) override
        {
            m_encoder.setFailureHandler(std::move(handler));
        }

    private:
        E m_encoder;
    };

    // A raw video source (before the frame-rate adapter) and whether it has lost its
    // producer for good (the helper died), so that the next start must build a new one.
    struct VideoSource {
        std::shared_ptr<VideoProviderInterface> provider;
        std::function<bool()> isLost; // empty: never lost
    };

    // Peer check of the TCP listeners; called on the main thread.
    using AllowRule = std::function<bool(const QHostAddress& peer)>;

    // Builders of the pipeline's parts. The provider builders run on tasks of their own
    // and may throw; the encoder and streamer builders run on the main thread.
    struct Factories {
        std::function<std::shared_ptr<AudioProviderInterface>()> audio;
        std::function<VideoSource()> video;
        std::function<std::unique_ptr<Encoder>()> encoder;
        std::function<std::unique_ptr<StreamerInterface>(bool useTcp, AllowRule allow)> streamer;
        // Pause between two attempts to build the video provider.
        std::chrono::milliseconds videoRetryDelay{500};
        // A provider whose build failed is built again by the next start that needs it,
        // but not sooner than this after its last build began.
        std::chrono::milliseconds rebuildInterval{3000};
        // A stop hands the memory that the run's threads freed back to the system this
        // much later, once the stream's queued work has gone.
        std::chrono::milliseconds memoryReturnDelay{1000};
    };

    // The program's pipeline: loopback audio, the screen helper, FFmpeg, UDP/TCP.
    static Factories defaultFactories();
    // The program's streamers: UDP, or TCP listeners that serve only admitted peers.
    static std::unique_ptr<StreamerInterface> makeStreamer(bool useTcp, AllowRule allow);

    explicit VeStreamer(QObject* parent = nullptr);
    explicit VeStreamer(Factories factories, QObject* parent = nullptr);
    ~VeStreamer() override;

    bool streamEnabled() const;
    QString streamTarget() const;
    int streamPortA() const;
    int streamPortV() const;
    int streamPortM() const;
    bool streamAudio() const;
    bool streamVideo() const;
    bool streamMultiplex() const;
    qint64 streamSent() const;
    qint64 streamDropped() const;
    int streamPktSz() const;
    int streamRetryCnt() const;
    int videoBitrate() const;
    int videoResolutionFactor() const;
    bool allowSliceThreading() const;
    bool useTcp() const;

    // The controller admits further media clients (the hosts that hold a control
    // connection); the stream target is always admitted.
    void setExtraAllowRule(AllowRule rule);
    // The extra rule's answer may have changed: media clients that are no longer admitted
    // are disconnected.
    void recheckAllowedPeers();

    // How long a start waits for the providers it needs (10 s in the program).
    void setProviderWaitLimit(std::chrono::milliseconds limit);

signals:
    void videoChanged();
    void streamEnabledChanged(bool streamEnabled);
    void streamTargetChanged(QString streamTarget);
    void streamPortAChanged(int streamPortA);
    void streamPortVChanged(int streamPortV);
    void streamPortMChanged(int streamPortM);
    void streamAudioChanged(bool streamAudio);
    void streamVideoChanged(bool streamVideo);
    void streamMultiplexChanged(bool streamMultiplex);
    void streamSentChanged(qint64 streamSent);
    void streamDroppedChanged(qint64 streamDropped);
    void streamPktSzChanged(int streamPktSz);
    void streamRetryCntChanged(int streamRetryCnt);
    void videoBitrateChanged(int videoBitrate);
    void videoResolutionFactorChanged(int videoResolutionFactor);
    void allowSliceThreadingChanged(bool allowSliceThreading);
    void useTcpChanged(bool useTcp);

public slots:
    void setStreamEnabled(bool value);
    void setStreamTarget(QString value);
    void setStreamPortA(int value);
    void setStreamPortV(int value);
    void setStreamPortM(int value);
    void setStreamAudio(bool value);
    void setStreamVideo(bool value);
    void setStreamMultiplex(bool value);
    void setStreamSent(qint64 value);
    void addStreamSent(qint64 value);
    void setStreamDropped(qint64 value);
    void addStreamDropped(qint64 value);
    void setStreamPktSz(int value);
    void setStreamRetryCnt(int value);
    void setVideoBitrate(int value);
    void setVideoResolutionFactor(int value);
    void setAllowSliceThreading(bool value);
    void setUseTcp(bool value);
    void setUseTcpForce(bool value);

private:
    struct impl_t;
    struct VideoSlot;

    void initImpl(Factories factories);
    impl_t& impl() const;

    VideoSlot createVideoProvider(int retries);
    void launchAudioTask();
    // replaceCurrent: the current slot (a lost helper's) is dropped by the task before it
    // builds anew.
    void launchVideoTask(int retries, bool replaceCurrent = false);
    // Builds a provider again when its last build failed or it was lost, as allowed.
    void refreshAudio();
    void refreshVideo();
    // Starts building a new video provider when the current one is lost.
    void replaceLostVideo();
    bool start();
    void stop();
    int portFor(AVEncoderInterface::DataType type) const;
    bool isAllowedPeer(const QHostAddress& peer) const;
    void onData(const void* data, unsigned size, AVEncoderInterface::DataType type);
    // A report of the video provider built as `generation`, made while the run counter
    // read `run`; on the main thread.
    void onVideoReport(quint64 generation, quint64 run);
    // A lost helper or a failed encoder ends the run `run` only: by the time the main
    // thread gets to it, that run may have been stopped and another one started.
    void queueRunEnd(quint64 run);
    void endRun(quint64 run);

    std::unique_ptr<impl_t> _impl;
};
