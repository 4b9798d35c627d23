/*
 * Builds the Controller's services, wires their signals to its own properties and command
 * handlers, and forwards QML property reads and writes to the beacon, the control server and the
 * streamer. The constructor creates the impl first, since every other method reaches state through
 * impl(). The control server and the streamer call back into the Controller through the rules set
 * here; the destructor stops the user-input server and the control server and drops the control
 * rule before the members go. Setters of forwarded properties catch any exception from the service
 * and re-emit the current value. The vmulti helpers at the end share inputLock with the user-input
 * thread.
 */
#include "controller.h"

#include <array>
#include <cassert>
#include <exception>
#include <utility>

#include <QJsonArray>
#include <QJsonObject>
#include <QtQml/qqml.h>

#include "controller-impl.h"
#include "platform/hid.h"
#include "plog/Log.h"
#include "reaction.h"

Controller::Controller(QObject* parent) : Controller(Services{}, parent) {}

Controller::Controller(Services services, QObject* parent) : QObject(parent)
{
    LOGV;
    // Must come first: every call below goes through impl(), which asserts that the impl exists.
    initImpl(std::move(services));
    // A missing device is not an error here; vmulti stays null, and the mappings command tries
    // again.
    createVmulti();
    // The PC name starts as the beacon's own; setBeaconPcName later changes only this stored copy.
    impl().beaconPcName = QString::fromStdString(impl().beacon.name());
    // The beacon's ring is turned into the ringed signal.
    impl().beacon.setOnRing([this] { ringCallback(); });

    auto& server = impl().server;
    auto& streamer = impl().streamer;
    // Besides the stream target, a TCP media stream serves the hosts of our clients only.
    streamer.setExtraAllowRule([this](const QHostAddress& peer) { return hasControlConnectionFrom(peer); });
    // The control server keeps the holder's connection while another can go.
    server.setControlRule([this](int id) {
        // Looks the connection up by id among the known contexts; an id with no context counts as
        // not holding control.
        const auto& contexts = impl().contexts;
        for (auto it = contexts.cbegin(); it != contexts.cend(); ++it) {
            if (it.key()->id() == id)
                return it->hasControl;
        }
        return false;
    });
    connect(&streamer, &VeStreamer::videoChanged, this, &Controller::onVideoChanged);
    connect(&server, &ControlServer::enabledChanged, this, &Controller::serverEnabledChanged);
    connect(&server, &ControlServer::portChanged, this, &Controller::serverPortChanged);
    connect(&server, &ControlServer::connectionsCntChanged, this, &Controller::connectionsCntChanged);
    connect(&streamer, &VeStreamer::streamEnabledChanged, this, &Controller::streamEnabledChanged);
    connect(&streamer, &VeStreamer::streamTargetChanged, this, &Controller::streamTargetChanged);
    connect(&streamer, &VeStreamer::streamPortAChanged, this, &Controller::streamPortAChanged);
    connect(&streamer, &VeStreamer::streamPortVChanged, this, &Controller::streamPortVChanged);
    connect(&streamer, &VeStreamer::streamPortMChanged, this, &Controller::streamPortMChanged);
    connect(&streamer, &VeStreamer::streamAudioChanged, this, &Controller::streamAudioChanged);
    connect(&streamer, &VeStreamer::streamVideoChanged, this, &Controller::streamVideoChanged);
    connect(&streamer, &VeStreamer::streamMultiplexChanged, this, &Controller::streamMultiplexChanged);
    connect(&streamer, &VeStreamer::streamSentChanged, this, &Controller::streamSentChanged);
    connect(&streamer, &VeStreamer::streamDroppedChanged, this, &Controller::streamDroppedChanged);
    connect(&streamer, &VeStreamer::streamPktSzChanged, this, &Controller::streamPktSzChanged);
    connect(&streamer, &VeStreamer::streamRetryCntChanged, this, &Controller::streamRetryCntChanged);
    connect(&streamer, &VeStreamer::videoBitrateChanged, this, &Controller::videoBitrateChanged);
    connect(&streamer, &VeStreamer::videoResolutionFactorChanged, this, &Controller::videoResolutionFactorChanged);
    connect(&streamer, &VeStreamer::allowSliceThreadingChanged, this, &Controller::allowSliceThreadingChanged);
    connect(&streamer, &VeStreamer::useTcpChanged, this, &Controller::useTcpStreamChanged);
    connect(&server, &ControlServer::useWebSocketsChanged, this, &Controller::useWebSocketChanged);
    connect(&server, &ControlServer::nullTerminationChanged, this, &Controller::useNullTerminationChanged);
    // Connections and disconnections reach the handlers that keep contexts and inputHosts in step
    // with the open connections.
    connect(&server, &ControlServer::handle_connected, this, &Controller::handle_connected);
    connect(&server, &ControlServer::handle_disconnected, this, &Controller::handle_disconnected);
    connect(&server, &ControlServer::handle_getSwVersion, this, &Controller::handle_getSwVersion);
    // Lambdas pick the public overloads, since handle_setStreamSettings and handle_streamStart1
    // also have forms with out-parameters.
    connect(&server, &ControlServer::handle_setStreamSettings, this,
            [this](CSContextPtr ctx, QJsonValue params) { handle_setStreamSettings(std::move(ctx), std::move(params)); });
    connect(&server, &ControlServer::handle_streamStart1, this,
            [this](CSContextPtr ctx) { handle_streamStart1(std::move(ctx)); });
    connect(&server, &ControlServer::handle_streamStart2, this, &Controller::handle_streamStart2);
    connect(&server, &ControlServer::handle_streamStop, this, &Controller::handle_streamStop);
    connect(&server, &ControlServer::handle_overrideControl, this, &Controller::handle_overrideControl);
    connect(&server, &ControlServer::handle_setUserInputMappings, this, &Controller::handle_setUserInputMappings);

    auto& input = impl().userInputServer;
    // The port is set before start, which listens on it.
    input.setPort(impl().userInputPort);
    // The sender's port is dropped; senders are matched by host alone.
    input.setCallback([this](const void* data, size_t size, const QHostAddress& sender, quint16 senderPort) {
        userInputCallback(data, size, sender, senderPort);
    });
    // A second copy of the program, or any other owner of the port, must not keep this one
    // from serving its UI and control connections; it runs without controller input.
    try {
        // If this fails, the rest of the Controller keeps working and onUserInput is never called.
        input.start();
    } catch (const UserInputServer::BindError& e) {
        LOGE << "User input server can't listen on port " << impl().userInputPort << ", controller input is off: "
             << e.reason();
    } catch (const std::exception& e) {
        LOGE << "User input server can't listen on port " << impl().userInputPort << ", controller input is off: "
             << e.what();
    }
}

Controller::~Controller()
{
    LOGV;
    // The user-input thread is stopped first, so no packet reaches onUserInput while members are
    // being destroyed.
    impl().userInputServer.stop();
    impl().server.setEnabled(false);
    // Drops the rule that captures this, so the server cannot call into a Controller that is being
    // destroyed.
    impl().server.setControlRule(nullptr);
    // Not through the forwarding setter: nothing is listening for its re-announcement.
    try {
        // A destructor must not throw, so an exception from the streamer is only logged.
        impl().streamer.setStreamEnabled(false);
    } catch (const std::exception& e) {
        LOGE << "Exception caught: " << e.what();
    }
}

void Controller::initImpl(Services services)
{
    // Called once, from the constructor.
    assert(!_impl);
    _impl = std::make_unique<impl_t>(std::move(services));
}

Controller::impl_t& Controller::impl() const
{
    assert(_impl);
    return *_impl;
}

void Controller::registerQmlType(const char* uri)
{
    // Makes the type creatable from QML as Controller 1.0 in the module uri.
    qmlRegisterType<Controller>(uri, 1, 0, "Controller");
}

LogsModel* Controller::logsModel() const
{
    // Owned by the impl, so the pointer is valid as long as the Controller lives.
    return &impl().logsModel;
}

bool Controller::beaconEnabled() const
{
    return impl().beacon.isActive();
}

int Controller::beaconPort() const
{
    return impl().beacon.port();
}

int Controller::beaconInterval() const
{
    return impl().beacon.interval();
}

QString Controller::beaconPcName() const
{
    return impl().beaconPcName;
}

bool Controller::serverEnabled() const
{
    return impl().server.enabled();
}

int Controller::serverPort() const
{
    return impl().server.port();
}

int Controller::connectionsCnt() const
{
    return impl().server.connectionsCnt();
}

bool Controller::streamEnabled() const
{
    return impl().streamer.streamEnabled();
}

QString Controller::streamTarget() const
{
    return impl().streamer.streamTarget();
}

int Controller::streamPortA() const
{
    return impl().streamer.streamPortA();
}

int Controller::streamPortV() const
{
    return impl().streamer.streamPortV();
}

int Controller::streamPortM() const
{
    return impl().streamer.streamPortM();
}

bool Controller::streamAudio() const
{
    return impl().streamer.streamAudio();
}

bool Controller::streamVideo() const
{
    return impl().streamer.streamVideo();
}

bool Controller::streamMultiplex() const
{
    return impl().streamer.streamMultiplex();
}

qint64 Controller::streamSent() const
{
    return impl().streamer.streamSent();
}

qint64 Controller::streamDropped() const
{
    return impl().streamer.streamDropped();
}

int Controller::streamPktSz() const
{
    return impl().streamer.streamPktSz();
}

int Controller::streamRetryCnt() const
{
    return impl().streamer.streamRetryCnt();
}

int Controller::videoBitrate() const
{
    return impl().streamer.videoBitrate();
}

int Controller::videoResolutionFactor() const
{
    return impl().streamer.videoResolutionFactor();
}

bool Controller::allowSliceThreading() const
{
    return impl().streamer.allowSliceThreading();
}

bool Controller::useWebSocket() const
{
    return impl().server.useWebSockets();
}

bool Controller::useNullTermination() const
{
    return impl().server.nullTermination();
}

bool Controller::useTcpStream() const
{
    return impl().streamer.useTcp();
}

bool Controller::acceptSettingsFromClient() const
{
    return impl().acceptSettingsFromClient;
}

void Controller::beaconRing()
{
    impl().beacon.ring();
}

void Controller::ringCallback()
{
    emit ringed();
}

void Controller::userInputCallback(const void* data, size_t size, const QHostAddress& sender, quint16)
{
    // Runs on the user-input thread; onUserInput does its own locking.
    onUserInput(data, size, sender);
}

void Controller::onSSLog(QString log, bool warn)
{
    // warn marks the line for the logs model.
    impl().logsModel.add(log, warn);
}

void Controller::onSSLog(const plog::Record& record)
{
    // Maps a severity to its letter; indices without a letter stay zero. The table is built once.
    static const std::array<char, plog::verbose + 1> letters = [] {
        std::array<char, plog::verbose + 1> table{};
        table[plog::fatal] = 'F';
        table[plog::error] = 'E';
        table[plog::warning] = 'W';
        table[plog::info] = 'I';
        table[plog::debug] = 'D';
        table[plog::verbose] = 'V';
        return table;
    }();
    const int severity = record.getSeverity();
    // A severity outside the table gives a null QChar instead of reading past the end.
    const QChar letter = severity >= 0 && severity < int(letters.size()) ? QChar(letters[size_t(severity)]) : QChar();
    // plog orders severities from fatal up to verbose, so below info means fatal, error or
    // warning; for example, warning counts as warn and info does not.
    const bool warn = severity < plog::info;
    onSSLog(QStringLiteral("[%1] %2").arg(letter).arg(QString::fromUtf8(record.getMessage())), warn);
}

// Own properties: nothing happens for the value they already have.

void Controller::setBeaconEnabled(bool beaconEnabled)
{
    // Comparing with the beacon's own state means an unchanged value causes no start, no stop and
    // no signal.
    if (beaconEnabled == this->beaconEnabled())
        return;
    if (beaconEnabled)
        impl().beacon.start();
    else
        impl().beacon.stop();
    emit beaconEnabledChanged(beaconEnabled);
}

void Controller::setBeaconPort(int beaconPort)
{
    if (beaconPort == this->beaconPort())
        return;
    impl().beacon.setPort(beaconPort);
    emit beaconPortChanged(beaconPort);
}

void Controller::setBeaconInterval(int beaconInterval)
{
    if (beaconInterval == this->beaconInterval())
        return;
    impl().beacon.setInterval(beaconInterval);
    emit beaconIntervalChanged(beaconInterval);
}

void Controller::setBeaconPcName(QString beaconPcName)
{
    if (beaconPcName == impl().beaconPcName)
        return;
    // Only the stored name changes here; the beacon itself is not called.
    impl().beaconPcName = beaconPcName;
    emit beaconPcNameChanged(impl().beaconPcName);
}

void Controller::setAcceptSettingsFromClient(bool acceptSettingsFromClient)
{
    if (acceptSettingsFromClient == impl().acceptSettingsFromClient)
        return;
    // Read by applySettings the next time settings are applied; the streamer's current values stay
    // as they are.
    impl().acceptSettingsFromClient = acceptSettingsFromClient;
    emit acceptSettingsFromClientChanged(acceptSettingsFromClient);
}

// Forwarded properties: the service applies its own rules and announces the change. A
// refusal must not leave the setter: from QML it would end the process.
template <typename Apply, typename Renotify>
void Controller::forward(Apply&& apply, Renotify&& renotify)
{
    // On success the service emits its own change signal. On failure, renotify re-emits the
    // current value, so a QML binding that already moved goes back to it.
    try {
        apply();
    } catch (const std::exception& e) {
        LOGE << "Exception caught: " << e.what();
        renotify();
    }
}

// Each expansion defines one setter. For example, setStreamPortA(v) calls
// impl().streamer.setStreamPortA(v) and, on an exception, emits streamPortAChanged(streamPortA()).
#define VELMOR_FORWARD(setter, type, service, serviceSetter, getter, notify) \
    void Controller::setter(type value) \
    { \
        forward([&] { impl().service.serviceSetter(value); }, [this] { emit notify(getter()); }); \
    }

// The command handlers use these same setters, so they see a refusal only by reading the value
// back.
VELMOR_FORWARD(setServerEnabled, bool, server, setEnabled, serverEnabled, serverEnabledChanged)
VELMOR_FORWARD(setServerPort, int, server, setPort, serverPort, serverPortChanged)
VELMOR_FORWARD(setStreamEnabled, bool, streamer, setStreamEnabled, streamEnabled, streamEnabledChanged)
VELMOR_FORWARD(setStreamTarget, QString, streamer, setStreamTarget, streamTarget, streamTargetChanged)
VELMOR_FORWARD(setStreamPortA, int, streamer, setStreamPortA, streamPortA, streamPortAChanged)
VELMOR_FORWARD(setStreamPortV, int, streamer, setStreamPortV, streamPortV, streamPortVChanged)
VELMOR_FORWARD(setStreamPortM, int, streamer, setStreamPortM, streamPortM, streamPortMChanged)
VELMOR_FORWARD(setStreamAudio, bool, streamer, setStreamAudio, streamAudio, streamAudioChanged)
VELMOR_FORWARD(setStreamVideo, bool, streamer, setStreamVideo, streamVideo, streamVideoChanged)
VELMOR_FORWARD(setStreamMultiplex, bool, streamer, setStreamMultiplex, streamMultiplex, streamMultiplexChanged)
VELMOR_FORWARD(setStreamSent, qint64, streamer, setStreamSent, streamSent, streamSentChanged)
VELMOR_FORWARD(setStreamDropped, qint64, streamer, setStreamDropped, streamDropped, streamDroppedChanged)
VELMOR_FORWARD(setStreamPktSz, int, streamer, setStreamPktSz, streamPktSz, streamPktSzChanged)
VELMOR_FORWARD(setStreamRetryCnt, int, streamer, setStreamRetryCnt, streamRetryCnt, streamRetryCntChanged)
VELMOR_FORWARD(setVideoBitrate, int, streamer, setVideoBitrate, videoBitrate, videoBitrateChanged)
VELMOR_FORWARD(setVideoResolutionFactor, int, streamer, setVideoResolutionFactor, videoResolutionFactor,
               videoResolutionFactorChanged)
VELMOR_FORWARD(setAllowSliceThreading, bool, streamer, setAllowSliceThreading, allowSliceThreading,
               allowSliceThreadingChanged)
VELMOR_FORWARD(setUseWebSocket, bool, server, setUseWebSockets, useWebSocket, useWebSocketChanged)
VELMOR_FORWARD(setUseNullTermination, bool, server, setNullTermination, useNullTermination, useNullTerminationChanged)
VELMOR_FORWARD(setUseTcpStream, bool, streamer, setUseTcp, useTcpStream, useTcpStreamChanged)

#undef VELMOR_FORWARD

bool Controller::createVmulti()
{
    // Under inputLock, because the user-input thread checks vmulti for each packet.
    std::lock_guard<std::mutex> lock(impl().inputLock);
    // An existing client is kept; this only fills a missing one.
    if (impl().vmulti)
        return true;
    // Without the device the program runs on; set-user-input-mappings tries again.
    try {
        // An injected factory, if there is one, replaces the system backend; a null backend leaves
        // vmulti null.
        auto backend = impl().hidBackend ? impl().hidBackend() : platform::hid::systemHidBackend();
        if (backend)
            impl().vmulti = std::make_unique<VMultiClient>(std::move(backend));
    } catch (...) {
    }
    // True when a device client exists after the attempt; the mappings command ignores the result.
    return impl().vmulti != nullptr;
}

void Controller::releaseInput()
{
    // For callers that do not already hold the lock.
    std::lock_guard<std::mutex> lock(impl().inputLock);
    releaseInputLocked();
}

// The caller must hold inputLock; handle_disconnected calls this inside its own hold of the lock.
void Controller::releaseInputLocked()
{
    if (!impl().vmulti)
        return;
    // Cleared first: after a release, no host's packet counts as the last one until a new reaction
    // is applied.
    impl().lastInputFrom.clear();
    try {
        // An empty Reaction replaces the device's whole state, so every key and button goes up.
        impl().vmulti->applyReaction(IM::Reaction{});
    } catch (const std::exception& e) {
        LOGW << "Exception caught: " << e.what();
    }
}
