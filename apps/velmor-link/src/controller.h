#pragma once

#include <cstddef>
#include <functional>
#include <memory>

#include <QHostAddress>
#include <QJsonValue>
#include <QObject>
#include <QString>

#include "control-server-context.h"
#include "logs-model.h"
#include "params-errors-info.h"
#include "plog/Record.h"
#include "vestreamer.h"

namespace platform::hid {
class HidBackend;
}

// The application object: owns every service of velmor-link (log model, beacon, control
// server, VeStreamer, user-input server, input mapper, vmulti client), offers their
// settings and counters to the UI as properties, keeps the per-client state and the
// control token, and runs the control commands and the controller input.
// Threads: the Qt main thread owns the object and runs every property, slot and command
// handler; only onUserInput runs on the user-input server's thread, and it shares the
// input mapper, the vmulti client and the allowed input hosts with the main thread under
// impl_t::inputLock.
class Controller : public QObject {
    Q_OBJECT
    Q_PROPERTY(LogsModel* logsModel READ logsModel CONSTANT)
    Q_PROPERTY(bool beaconEnabled READ beaconEnabled WRITE setBeaconEnabled NOTIFY beaconEnabledChanged)
    Q_PROPERTY(int beaconPort READ beaconPort WRITE setBeaconPort NOTIFY beaconPortChanged)
    Q_PROPERTY(int beaconInterval READ beaconInterval WRITE setBeaconInterval NOTIFY beaconIntervalChanged)
    Q_PROPERTY(QString beaconPcName READ beaconPcName NOTIFY beaconPcNameChanged)
    Q_PROPERTY(bool serverEnabled READ serverEnabled WRITE setServerEnabled NOTIFY serverEnabledChanged)
    Q_PROPERTY(int serverPort READ serverPort WRITE setServerPort NOTIFY serverPortChanged)
    Q_PROPERTY(int connectionsCnt READ connectionsCnt NOTIFY connectionsCntChanged)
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
    Q_PROPERTY(bool useWebSocket READ useWebSocket WRITE setUseWebSocket NOTIFY useWebSocketChanged)
    Q_PROPERTY(bool useNullTermination READ useNullTermination WRITE setUseNullTermination NOTIFY
                   useNullTerminationChanged)
    Q_PROPERTY(bool useTcpStream READ useTcpStream WRITE setUseTcpStream NOTIFY useTcpStreamChanged)
    Q_PROPERTY(bool acceptSettingsFromClient READ acceptSettingsFromClient WRITE setAcceptSettingsFromClient NOTIFY
                   acceptSettingsFromClientChanged)

public:
    static constexpr int userInputPort = 2002;

    // What the program builds its services from; tests put in their own media pipeline and
    // HID devices.
    struct Services {
        VeStreamer::Factories streamer = VeStreamer::defaultFactories();
        // Asked again at every attempt to create the vmulti client, so that a device that
        // appears later is found by set-user-input-mappings.
        std::function<std::shared_ptr<platform::hid::HidBackend>()> hidBackend;
        int userInputPort = Controller::userInputPort;
    };

    explicit Controller(QObject* parent = nullptr);
    explicit Controller(Services services, QObject* parent = nullptr);
    ~Controller() override;

    static void registerQmlType(const char* uri);

    LogsModel* logsModel() const;
    bool beaconEnabled() const;
    int beaconPort() const;
    int beaconInterval() const;
    QString beaconPcName() const;
    bool serverEnabled() const;
    int serverPort() const;
    int connectionsCnt() const;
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
    bool useWebSocket() const;
    bool useNullTermination() const;
    bool useTcpStream() const;
    bool acceptSettingsFromClient() const;

    // Sends one beacon datagram now; ringed() follows it.
    Q_INVOKABLE void beaconRing();

    // Command handlers, connected to the control server's signals; each answers its request
    // inside the emission that delivered it.
    void handle_connected(CSContextPtr ctx);
    void handle_disconnected(CSContextPtr ctx);
    void handle_getSwVersion(CSContextPtr ctx);
    void handle_setStreamSettings(CSContextPtr ctx, QJsonValue params);
    // The worker: with `out` it reports into *out instead of answering (stream-start-2).
    void handle_setStreamSettings(CSContextPtr ctx, QJsonValue params, ParamsErrorsInfo* out);
    void handle_streamStart1(CSContextPtr ctx);
    // The worker: with `status` it writes "" (started), "CMD_FAIL" or "SS_ER" there instead
    // of answering (stream-start-2).
    void handle_streamStart1(CSContextPtr ctx, QString* status);
    void handle_streamStart2(CSContextPtr ctx, QJsonValue params);
    void handle_streamStop(CSContextPtr ctx);
    void handle_overrideControl(CSContextPtr ctx);
    void handle_setUserInputMappings(CSContextPtr ctx, QJsonValue params);
    // VeStreamer stopped the stream because the screen format changed.
    void onVideoChanged();
    // One controller datagram, on the user-input server's thread; the bytes are lent for the
    // call only.
    void onUserInput(const void* data, size_t size, const QHostAddress& sender);

    // Answers ctx's current request with the error that `info` describes; "details" is
    // always an object.
    void sendError(CSContextPtr ctx, const ParamsErrorsInfo& info);
    // Records (code, key) once; code 0 records nothing.
    static void addWrongParam(ParamsErrorsInfo& info, const QString& key, int code);

signals:
    void ringed();
    void beaconEnabledChanged(bool beaconEnabled);
    void beaconPortChanged(int beaconPort);
    void beaconIntervalChanged(int beaconInterval);
    void beaconPcNameChanged(QString beaconPcName);
    void serverEnabledChanged(bool enabled);
    void serverPortChanged(int port);
    void connectionsCntChanged(int connectionsCnt);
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
    void useWebSocketChanged(bool useWebSocket);
    void useNullTerminationChanged(bool useNullTermination);
    void useTcpStreamChanged(bool useTcpStream);
    void acceptSettingsFromClientChanged(bool acceptSettingsFromClient);

public slots:
    void onSSLog(QString log, bool warn = false);
    void onSSLog(const plog::Record& record);

    // A forwarded setter that its service refuses (a port while serving or streaming, ...)
    // logs the refusal and re-announces the value that stays, so a bound control shows it.
    void setBeaconEnabled(bool beaconEnabled);
    void setBeaconPort(int beaconPort);
    void setBeaconInterval(int beaconInterval);
    void setBeaconPcName(QString beaconPcName);
    void setServerEnabled(bool enabled);
    void setServerPort(int port);
    void setStreamEnabled(bool value);
    void setStreamTarget(QString value);
    void setStreamPortA(int value);
    void setStreamPortV(int value);
    void setStreamPortM(int value);
    void setStreamAudio(bool value);
    void setStreamVideo(bool value);
    void setStreamMultiplex(bool value);
    void setStreamSent(qint64 value);
    void setStreamDropped(qint64 value);
    void setStreamPktSz(int value);
    void setStreamRetryCnt(int value);
    void setVideoBitrate(int value);
    void setVideoResolutionFactor(int value);
    void setAllowSliceThreading(bool value);
    void setUseWebSocket(bool useWebSocket);
    void setUseNullTermination(bool useNullTermination);
    void setUseTcpStream(bool useTcpStream);
    void setAcceptSettingsFromClient(bool acceptSettingsFromClient);

public:
    struct impl_t;

    // The record, for the handler files and tests that look at the services.
    impl_t& impl() const;

private:
    void initImpl(Services services);

    // Pushes ctx's stored stream settings into VeStreamer; the stream must be off.
    void applySettings(CSContextPtr ctx);
    // Whether some client's control connection comes from `host`: such hosts may watch the
    // TCP media streams.
    bool hasControlConnectionFrom(const QHostAddress& host) const;

    // Creates the vmulti client when there is none; false (and nothing logged) when the
    // device is missing. Takes the input lock.
    bool createVmulti();
    // Releases every key and button through the vmulti client, if there is one. Takes the
    // input lock.
    void releaseInput();
    // The same with the input lock already held by the caller.
    void releaseInputLocked();

    void ringCallback();
    void userInputCallback(const void* data, size_t size, const QHostAddress& sender, quint16 senderPort);

    template <typename Apply, typename Renotify>
    void forward(Apply&& apply, Renotify&& renotify);

    std::unique_ptr<impl_t> _impl;
};
